// The first-run setup wizard against a real database in a temporary folder:
// what Finish stores and in which order, the first-run record, the broker
// hints, live consent, the save box, the Telegram switch, navigation, refused
// writes and the theme re-apply.
#include "gui/wizard/OnboardingWizard.h"
#include "gui/gui_logging.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

#include "broker/brokerage_setting.h"
#include "config.h"
#include "db/connector.h"
#include "db/kv_crud.h"
#include "gui/contrast.h"
#include "gui/prompter.h"
#include "gui/theme_manager.h"
#include "settings/daily_trade_setting.h"
#include "settings/onboarding.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/trading_mode_setting.h"
#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"
#include "support/gui/wheel.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

// Runs the wizard on an installed database, with scripted answers in place of message boxes and a
// clock fixed at 10:00. Most tests fill the pages' inputs directly and call accept(), as Finish
// does, then read the stored keys back.
class WizardTest : public test::InstalledStorageTest {
 protected:
  void SetUp() override {
    InstalledStorageTest::SetUp();
    set_prompter(prompts);
  }
  void TearDown() override {
    // The scripted prompter is taken out before the storage is torn down, so it does not stay
    // installed for the next test.
    set_prompter(nullptr);
    InstalledStorageTest::TearDown();
  }

  // The first option is the delay before the broker page labels its fields; with 0 the short wait
  // below is enough. The second names a page to leave empty, and an empty name leaves none out.
  std::unique_ptr<OnboardingWizard> wizard(OnboardingWizardOptions options = {0, ""}) {
    auto w = make_onboarding_wizard(options);
    QTest::qWait(1);  // the broker page's first relabelling
    return w;
  }
  static void choose_broker(OnboardingWizard& w, const QString& key) {
    // Looks the broker up by its key, not by its visible label. An unknown key gives index -1,
    // which clears the selection instead of failing.
    w.broker_page->broker_combo->setCurrentIndex(w.broker_page->broker_combo->findData(key));
  }
  static Json stored(const std::string& key) { return kv().get(key); }
  // Opens a connection of its own. A trigger made through it belongs to the database file and
  // therefore also acts on the wizard's writes.
  void sql(const std::string& script) { Connection::open(db_path())->executescript(script); }
  QStringList box_titles() const {
    QStringList out;
    for (const auto& b : prompts->shown) out << b.title;
    return out;
  }

  test::SettingsSandbox sandbox;
  test::ScopedFakeClock clock{test::ist_instant(2025, 3, 17, 10, 0, 0)};
  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
};

// --- Finish ------------------------------------------------------------------------------

TEST_F(WizardTest, FinishWithTheDefaultsStoresFourGroupsInOrderAndTheRecord) {
  // Checked first, so that the opposite answer at the end is known to come from Finish.
  ASSERT_TRUE(is_first_time());
  auto w = wizard();
  w->broker_page->client_id->setText("XY12345-100");
  w->broker_page->secret_key->setText("app-secret-value");
  w->broker_page->redirect_uri->setText("https://127.0.0.1/callback");
  QSignalSpy completed(w.get(), &OnboardingWizard::onboarding_completed);
  QSignalSpy accepted(w.get(), &QDialog::accepted);

  // Starts after the wizard is built, so the captured lines are those of Finish.
  test::LogCapture logs;
  w->accept();

  ASSERT_EQ(accepted.count(), 1);
  ASSERT_EQ(completed.count(), 1);
  const Json map = completed.at(0).at(0).value<Json>();
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  // The keys are compared in sequence, so the map has to keep the order in which its groups were
  // added.
  EXPECT_EQ(keys, (std::vector<std::string>{"broker", "trading", "risk", "notifications", "quick_setup",
                                            "disclaimer_acknowledged", "completed_at"}));
  EXPECT_EQ(map["completed_at"], "2025-03-17T10:00:00.000000+05:30");
  EXPECT_EQ(map["trading"]["mode"], "paper");
  EXPECT_EQ(map["trading"]["lot_size"], 65);
  // The default profit type is not trailing, so the map carries 0 here whatever the input shows.
  EXPECT_EQ(map["risk"]["max_profit"], 0.0);

  // The four steps in their order.
  const std::vector<std::string> lines = logs.messages(LogLevel::Info);
  // Gives the position of the first line that contains the text, or -1 if there is none.
  auto at = [&](const std::string& part) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  };
  const int broker = at("[OnboardingWizard._save_broker_settings] Broker settings saved for fyers");
  const int mode = at("[OnboardingWizard._save_trading_mode_settings] Trading mode settings saved: Paper");
  const int daily = at("[OnboardingWizard._save_daily_trade_settings] Daily trade settings saved for NIFTY");
  const int profit = at("[OnboardingWizard._save_profit_stoploss_settings] Profit/Stoploss settings saved: "
                        "TP=15.0%, SL=7.0%");
  // Testing only the first position is enough: a later step missing from the log would be -1 and
  // break the rising chain below.
  ASSERT_GE(broker, 0);
  EXPECT_LT(broker, mode);
  EXPECT_LT(mode, daily);
  EXPECT_LT(daily, profit);
  EXPECT_LT(profit, at("[OnboardingWizard._mark_completed] Onboarding marked as completed in database"));

  // Compared as text, so the names, order and types of the record's fields are all fixed, as is
  // the clock's time with its +05:30 offset.
  EXPECT_EQ(stored(std::string(ONBOARDING_COMPLETED_KEY)).dump(),
            R"({"completed":true,"timestamp":"2025-03-17T10:00:00.000000+05:30","version":"2.0.0",)"
            R"("disclaimer_acknowledged":true})");
  EXPECT_FALSE(is_first_time());
  EXPECT_EQ(stored("brokerage:client_id"), "XY12345-100");
  EXPECT_EQ(py_str(stored("brokerage:secret_key")), "app-secret-value");
  EXPECT_EQ(stored("trading_mode:mode"), "Paper");
  EXPECT_EQ(stored("trading_mode:allow_live_trading"), false);
  EXPECT_EQ(stored("daily_trade:derivative"), "NIFTY");
  EXPECT_EQ(stored("daily_trade:capital_reserve"), 500000);
  EXPECT_EQ(stored("daily_trade:max_num_of_option"), 650);  // ten lots of 65
  EXPECT_EQ(stored("telegram_enabled"), false);  // not ticked by default
  // The secret was stored a moment ago; it must not have been written to the log on the way.
  EXPECT_FALSE(logs.all_text().find("app-secret-value") != std::string::npos);

  // The next start reads every group without a complaint.
  test::reset_all_singletons();
  // The singletons were reset just before, so the settings below are read from the database and
  // not from values still in memory. The capture opens after the reset and sees only what their
  // loading says.
  test::LogCapture next_start(LogLevel::Warning);
  Config config;
  BrokerageSetting brokerage;
  TradingModeSetting trading_mode;
  DailyTradeSetting daily_trade;
  ProfitStoplossSetting profit_stoploss;
  EXPECT_TRUE(next_start.messages(LogLevel::Warning).empty()) << next_start.all_text();
  EXPECT_EQ(daily_trade.lot_size(), 65);
}

TEST_F(WizardTest, DerivativesStoreTheirLotSizesAndProfitTypesTheirTrailingValues) {
  const std::pair<const char*, long long> lots[] = {
      {"NIFTY", 65}, {"BANKNIFTY", 30}, {"FINNIFTY", 60}, {"MIDCPNIFTY", 120}, {"SENSEX", 20}};
  // Each round is a new wizard on the same database, so a later Finish has to replace the lot size
  // stored by the one before.
  for (const auto& [name, lot] : lots) {
    SCOPED_TRACE(name);
    auto w = wizard();
    w->preferences_page->derivative_combo->setCurrentText(name);
    // The display follows the choice at once, before anything is saved: BANKNIFTY reads "30
    // units".
    EXPECT_EQ(w->preferences_page->lot_size_display->text(), QString("%1 units").arg(lot));
    w->accept();
    EXPECT_EQ(stored("daily_trade:lot_size"), lot);
    EXPECT_EQ(stored("daily_trade:derivative"), name);
  }

  struct Case {
    const char* type;
    // All rows type the same 4.5, 40, 1.5 and 2.5. Only TRAILING stores them; STOP and FIXED leave
    // the model's defaults of 3, 30, 2 and 2 in the database.
    std::vector<double> stored_trailing;  // first, max, profit step, loss step
  };
  const Case cases[] = {
      {"STOP", {3.0, 30.0, 2.0, 2.0}},
      {"FIXED", {3.0, 30.0, 2.0, 2.0}},
      {"TRAILING", {4.5, 40.0, 1.5, 2.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Reset the group to the model defaults, as on a first run.
    ProfitStoplossSetting fresh;
    fresh.from_dict(ProfitStoplossSetting::DEFAULTS);
    ASSERT_TRUE(fresh.save());
    auto w = wizard();
    RiskManagementPage& r = *w->risk_page;
    r.profit_type->setCurrentText(c.type);
    r.trailing_first->setValue(4.5);
    r.max_profit->setValue(40.0);
    r.profit_step->setValue(1.5);
    r.loss_step->setValue(2.5);
    QSignalSpy completed(w.get(), &OnboardingWizard::onboarding_completed);
    w->accept();
    ASSERT_EQ(completed.count(), 1);
    const Json risk = completed.at(0).at(0).value<Json>()["risk"];
    const bool trailing = std::string(c.type) == "TRAILING";
    // For STOP and FIXED the map says 0 while the database keeps 3.0, so a zero in the map must
    // not be taken for the stored value.
    EXPECT_EQ(risk["trailing_first"], trailing ? 4.5 : 0.0);
    EXPECT_EQ(risk["loss_step"], trailing ? 2.5 : 0.0);
    EXPECT_EQ(stored("profit_stoploss:profit_type"), c.type);
    EXPECT_EQ(stored("profit_stoploss:trailing_first_profit"), c.stored_trailing[0]);
    EXPECT_EQ(stored("profit_stoploss:max_profit"), c.stored_trailing[1]);
    EXPECT_EQ(stored("profit_stoploss:profit_step"), c.stored_trailing[2]);
    EXPECT_EQ(stored("profit_stoploss:loss_step"), c.stored_trailing[3]);
  }
}

// --- broker hints ------------------------------------------------------------------------

TEST_F(WizardTest, BrokerHintsFollowTheChosenBroker) {
  // The delay of 100 leaves time to see the page before its first labelling; the fixture's
  // wizard() would already have let it happen.
  auto w = make_onboarding_wizard({100, ""});  // no event processed yet
  BrokerConfigPage& b = *w->broker_page;
  EXPECT_TRUE(b.field_note->text().isEmpty());
  // Waiting runs the event loop, which the delayed labelling needs in order to happen at all.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.field_note->text().isEmpty(); }, 10000));
  EXPECT_EQ(b.broker_combo->currentText(), "Fyers  (fyers)");
  EXPECT_EQ(b.client_id_label->text(), "Client ID / App ID:");
  EXPECT_EQ(b.secret_key_label->text(), "App Secret:");
  EXPECT_EQ(b.redirect_label->text(), "Redirect URI:");
  EXPECT_TRUE(b.field_note->text().startsWith("ℹ️ Redirect URI must match exactly what's registered on "));
  EXPECT_EQ(b.broker_note->text(), "ℹ️ OAuth browser login required daily. Click 'Open Login URL' after saving.");

  // The redirect input doubles as the broker's third credential. Where that is a secret, as with
  // aliceblue and angelone, its echo mode must hide it; where it is an address it stays readable.
  struct Case {
    const char* key;
    const char* third_label;
    const char* third_placeholder;
    bool enabled;
    QLineEdit::EchoMode echo;
  };
  const Case cases[] = {
      {"dhan", "Not required:", "Leave blank for Dhan", false, QLineEdit::Normal},
      {"zerodha", "Redirect URL:", "e.g. https://127.0.0.1/callback", true, QLineEdit::Normal},
      {"aliceblue", "username|password|YOB:", "e.g. AB12345|secretcode|1990", true, QLineEdit::Password},
      {"angelone", "TOTP Secret:", "Base32 TOTP secret from QR code scan", true, QLineEdit::Password},
      {"shoonya", "Redirect URI:", "e.g. https://127.0.0.1/callback", true, QLineEdit::Normal},
      {"flattrade", "Redirect URI:", "e.g. https://127.0.0.1/callback", true, QLineEdit::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Typed again in every round, because the dhan row empties the input.
    b.redirect_uri->setText("typed-before");
    choose_broker(*w, c.key);
    EXPECT_EQ(b.redirect_label->text(), c.third_label);
    EXPECT_EQ(b.redirect_uri->placeholderText(), c.third_placeholder);
    EXPECT_EQ(b.redirect_uri->isEnabled(), c.enabled);
    // A disabled input is also emptied, while a switch between brokers that use it keeps what was
    // typed.
    EXPECT_EQ(b.redirect_uri->text(), c.enabled ? "typed-before" : "");
    EXPECT_EQ(b.redirect_uri->echoMode(), c.echo);
    EXPECT_EQ(b.secret_key->echoMode(), QLineEdit::Password);
  }
  // After Dhan another broker enables the input again, still empty.
  choose_broker(*w, "dhan");
  choose_broker(*w, "upstox");
  EXPECT_TRUE(b.redirect_uri->isEnabled());
  EXPECT_TRUE(b.redirect_uri->text().isEmpty());

  // Dhan stores an empty redirect whatever was typed.
  b.redirect_uri->setText("https://127.0.0.1/callback");
  choose_broker(*w, "dhan");
  b.client_id->setText("1000000001");
  w->accept();
  EXPECT_EQ(stored("brokerage:broker_type"), "dhan");
  EXPECT_EQ(py_str(stored("brokerage:redirect_uri")), "");
}

// --- consent and secrets -----------------------------------------------------------------

TEST_F(WizardTest, LiveNeedsAYesAndThenStoresLiveAllowed) {
  auto w = wizard();
  // The wizard has to be on screen, or the later check that it stayed open would fail for the
  // wrong reason.
  w->show();
  w->preferences_page->mode_live->setChecked(true);
  QSignalSpy accepted(w.get(), &QDialog::accepted);
  // The whole store is compared as text, so a refused consent may not change even one key.
  const std::string before = kv().all().dump();

  // The scripted reply to the consent question; the first Finish is told no.
  prompts->answers = {false};
  w->accept();
  EXPECT_EQ(prompts->asked, std::vector<QString>{"Confirm Live Trading"});
  EXPECT_EQ(accepted.count(), 0);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(kv().all().dump(), before);
  EXPECT_TRUE(is_first_time());

  // The same wizard is finished again, so a refusal must leave it usable with its inputs intact.
  prompts->answers = {true};
  w->accept();
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(stored("trading_mode:mode"), "Live");
  // Follows the chosen mode: the default Finish stores Paper with this flag false.
  EXPECT_EQ(stored("trading_mode:allow_live_trading"), true);
  EXPECT_EQ(stored("trading_mode:confirm_live_trades"), true);
  EXPECT_EQ(stored("trading_mode:paper_balance"), 100000.0);
  EXPECT_EQ(stored("trading_mode:simulate_slippage"), true);
  EXPECT_EQ(stored("trading_mode:slippage_percent"), 0.05);
  EXPECT_EQ(stored("trading_mode:simulate_delay"), true);
  EXPECT_EQ(stored("trading_mode:delay_ms"), 500);
}

TEST_F(WizardTest, UntickedBoxesKeepSecretsOutAndSwitchTelegramOff) {
  auto w = wizard();
  choose_broker(*w, "angelone");
  w->broker_page->client_id->setText("A123456");
  w->broker_page->secret_key->setText("angel-api-key-0042");
  w->broker_page->redirect_uri->setText("JBFHX9CSUMMI2IFV");
  w->broker_page->save_creds->setChecked(false);
  w->notification_page->bot_token->setText("123456:AAH-sample_bot-token");
  w->notification_page->chat_id->setText("-1001234567");
  w->notification_page->enable_telegram->setChecked(false);
  QSignalSpy completed(w.get(), &OnboardingWizard::onboarding_completed);

  test::LogCapture logs;
  w->accept();

  ASSERT_EQ(completed.count(), 1);
  const Json broker = completed.at(0).at(0).value<Json>()["broker"];
  EXPECT_EQ(broker["secret_key"], "angel-api-key-0042");  // the map still carries them
  EXPECT_EQ(broker["save_credentials"], false);
  // The unticked box holds back only the secret and the redirect value, which may itself be a
  // secret; the client ID is stored all the same.
  EXPECT_EQ(stored("brokerage:client_id"), "A123456");
  EXPECT_EQ(py_str(stored("brokerage:secret_key")), "");
  EXPECT_EQ(py_str(stored("brokerage:redirect_uri")), "");
  EXPECT_EQ(stored("telegram_enabled"), false);
  // Switching Telegram off stores the switch as false but does not discard the token and the chat
  // ID.
  EXPECT_EQ(py_str(stored("telegram_bot_token")), "123456:AAH-sample_bot-token");
  EXPECT_EQ(py_str(stored("telegram_chat_id")), "-1001234567");
  // The bot token is searched for by its part after the colon, so a log line that shows only that
  // part is caught too.
  for (const char* secret : {"angel-api-key-0042", "JBFHX9CSUMMI2IFV", "AAH-sample_bot-token"})
    EXPECT_EQ(logs.all_text().find(secret), std::string::npos) << secret;
}

// Telegram starts unticked, its fields waiting for the tick. Ticked without a
// bot token or a chat ID it cannot send: it is stored off, and the last page
// says what was left off and why.
TEST_F(WizardTest, TelegramIsOnOnlyWithATokenAndAChatAndTheLastPageSaysWhatWasLeftOff) {
  {
    auto w = wizard();
    NotificationPage& n = *w->notification_page;
    EXPECT_FALSE(n.enable_telegram->isChecked());
    EXPECT_FALSE(n.bot_token->isEnabled());
    EXPECT_FALSE(n.chat_id->isEnabled());
  }
  // The tick alone decides nothing: a row is stored on only with the tick, a token and a chat ID
  // together. A chat ID of two spaces counts as none, and without the tick the last page stays
  // silent even when both are missing.
  const struct {
    bool ticked;
    const char* token;
    const char* chat;
    bool stored_on;
    const char* note;  // what the last page says, "" for nothing shown
  } cases[] = {
      {false, "", "", false, ""},
      {false, "123456:AAH-token", "-1001", false, ""},
      {true, "123456:AAH-token", "-1001", true, ""},
      {true, "", "", false, "no bot token and no chat ID were given"},
      {true, "", "-1001", false, "no bot token was given"},
      {true, "123456:AAH-token", "  ", false, "no chat ID was given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ticked ? "ticked" : "unticked") + " token '" + c.token + "' chat '" + c.chat + "'");
    auto w = wizard();
    w->broker_page->client_id->setText("XY12345-100");
    w->notification_page->enable_telegram->setChecked(c.ticked);
    w->notification_page->bot_token->setText(c.token);
    w->notification_page->chat_id->setText(c.chat);
    // A QWizard that was never shown has no current page; restart() puts it on the first one so
    // that next() can walk on.
    w->restart();
    w->disclaimer_page->acknowledge_check->setChecked(true);
    while (w->currentPage() != w->completion_page.data()) {
      const QWizardPage* before = w->currentPage();
      w->next();
      // A page that refuses to be left keeps currentPage unchanged, which would make this loop
      // endless.
      ASSERT_NE(w->currentPage(), before) << "the wizard did not move on";
    }
    QLabel* left_off = w->completion_page->left_off;
    ASSERT_NE(left_off, nullptr);
    // Looks at the first character only: an empty note means that the label must be hidden.
    if (*c.note) {
      EXPECT_FALSE(left_off->isHidden());
      EXPECT_TRUE(left_off->text().startsWith("📱 Telegram notifications were left off: " + QString(c.note) + "."))
          << left_off->text().toStdString();
    } else {
      EXPECT_TRUE(left_off->isHidden()) << left_off->text().toStdString();
    }
    w->accept();
    EXPECT_EQ(stored("telegram_enabled"), c.stored_on);
  }
}

// --- navigation --------------------------------------------------------------------------

TEST_F(WizardTest, PagesFollowTheirInputs) {
  auto w = wizard();
  // Showing the wizard also puts it on its first page.
  w->show();
  QAbstractButton* next = w->button(QWizard::NextButton);
  EXPECT_EQ(w->currentPage(), w->disclaimer_page.data());
  EXPECT_FALSE(next->isEnabled());
  w->disclaimer_page->acknowledge_check->setChecked(true);
  EXPECT_TRUE(next->isEnabled());
  // Unticked again to see that Next follows the box both ways and does not stay enabled after the
  // first tick.
  w->disclaimer_page->acknowledge_check->setChecked(false);
  EXPECT_FALSE(next->isEnabled());
  w->disclaimer_page->acknowledge_check->setChecked(true);

  // Disclaimer titles: four red, two yellow, five rules between them.
  const std::string red = (*theme_manager().palette())["RED_BRIGHT"];
  const std::string yellow = (*theme_manager().palette())["YELLOW_BRIGHT"];
  ASSERT_EQ(w->disclaimer_page->section_titles.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(w->disclaimer_page->section_titles[i]->styleSheet().contains(QString::fromStdString(i < 4 ? red : yellow)))
        << i;
  EXPECT_EQ(w->disclaimer_page->rule_count, 5);

  TradingPreferencesPage& p = *w->preferences_page;
  // This page is not the current one, so isVisible would be false either way. isHidden tells
  // whether the label itself was hidden, here and for the trailing group below.
  EXPECT_TRUE(p.live_warning->isHidden());
  p.mode_live->setChecked(true);
  EXPECT_FALSE(p.live_warning->isHidden());
  p.mode_paper->setChecked(true);
  EXPECT_TRUE(p.live_warning->isHidden());

  RiskManagementPage& r = *w->risk_page;
  // TRAILING comes twice, so the group has to return after being hidden, and both other types have
  // to hide it.
  for (const auto& [type, shown] : std::vector<std::pair<QString, bool>>{
           {"TRAILING", true}, {"STOP", false}, {"TRAILING", true}, {"FIXED", false}}) {
    r.profit_type->setCurrentText(type);
    EXPECT_EQ(!r.trailing_group->isHidden(), shown) << type.toStdString();
  }

  NotificationPage& n = *w->notification_page;
  n.bot_token->setText("kept-token");
  n.chat_id->setText("kept-chat");
  n.enable_telegram->setChecked(false);
  const std::vector<QWidget*> six = {n.bot_token, n.chat_id, n.notify_trade_open, n.notify_trade_close,
                                     n.notify_risk_breach, n.notify_connection};
  for (QWidget* widget : six) EXPECT_FALSE(widget->isEnabled());
  // Disabling the inputs must not clear them, so that ticking the box again brings back what was
  // typed.
  EXPECT_EQ(n.bot_token->text(), "kept-token");
  EXPECT_EQ(n.chat_id->text(), "kept-chat");
  n.enable_telegram->setChecked(true);
  for (QWidget* widget : six) EXPECT_TRUE(widget->isEnabled());

  // Back from the risk page resets its registered fields.
  for (int i = 0; i < 4; ++i) w->next();
  // Four steps forward from the disclaimer end here.
  ASSERT_EQ(w->currentPage(), w->risk_page.data());
  r.capital_reserve->setValue(20000);
  r.max_options->setValue(3);
  r.profit_type->setCurrentText("TRAILING");
  r.tp_percentage->setValue(22.0);
  // Going back makes QWizard clean up the page being left, which by default resets its registered
  // fields to what they held before the page was entered. The 20000 typed above returns to 500000
  // and the 3 to 650.
  w->back();
  EXPECT_EQ(w->currentPage(), w->preferences_page.data());
  EXPECT_EQ(r.capital_reserve->value(), 500000);
  EXPECT_EQ(r.max_options->value(), 650);  // ten lots of NIFTY, in units
  EXPECT_EQ(r.profit_type->currentText(), "STOP");
  EXPECT_DOUBLE_EQ(r.tp_percentage->value(), 15.0);
  // The reset of the profit type to STOP has to hide the group as well, just as a choice by hand
  // does.
  EXPECT_TRUE(r.trailing_group->isHidden());
}

// The warning's heading reads on every shade of the red fading behind it: on
// both of its ends, in both themes.
TEST_F(WizardTest, TheRiskWarningReadsAcrossItsFade) {
  // Captures the two end colours of the gradient. It expects six lower-case hex digits, so a
  // colour written another way fails at the match and not in the contrast check.
  static const QRegularExpression ends(R"(stop:0 (#[0-9a-f]{6}), stop:1 (#[0-9a-f]{6}))");
  // Tied to the start of the style, so that a background colour further on is not taken for the
  // text colour.
  static const QRegularExpression text(R"(^color: (#[0-9a-f]{6});)");
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    // Set before the wizard is made, so that it is built in this theme.
    theme_manager().set_theme(theme);
    auto w = wizard();
    const auto* header = w->disclaimer_page->findChild<QFrame*>("warningHeader");
    ASSERT_NE(header, nullptr);
    const auto fade = ends.match(header->styleSheet());
    ASSERT_TRUE(fade.hasMatch());
    const QLabel* heading = nullptr;
    for (const QLabel* label : header->findChildren<QLabel*>())
      if (label->text() == "RISK WARNING") heading = label;
    ASSERT_NE(heading, nullptr);
    const auto colour = text.match(heading->styleSheet());
    ASSERT_TRUE(colour.hasMatch());
    // The numbers are the capture groups of the gradient pattern: 1 is the start of the fade, 2
    // its end.
    for (const int end : {1, 2})
      EXPECT_GE(contrast_ratio(QColor(colour.captured(1)), QColor(fade.captured(end))), kReadableContrast) << end;
  }
}

// --- failures ----------------------------------------------------------------------------

TEST_F(WizardTest, ARefusedDailyTradeWriteKeepsTheWizardOpenAndWritesNoRecord) {
  // The trigger makes the database itself refuse every inserted daily_trade key, while the other
  // groups can still be written. This stops Finish at its third step.
  sql("CREATE TRIGGER refuse_daily BEFORE INSERT ON app_kv WHEN NEW.key LIKE 'daily_trade:%' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  auto w = wizard();
  w->show();
  w->broker_page->client_id->setText("first-try");
  w->preferences_page->mode_paper->setChecked(true);
  QSignalSpy completed(w.get(), &OnboardingWizard::onboarding_completed);
  test::LogCapture logs;
  w->accept();

  EXPECT_EQ(box_titles(), QStringList{"Save Failed"});
  EXPECT_EQ(prompts->shown[0].text, "Failed to save settings to database. Please check the logs.");
  EXPECT_EQ(completed.count(), 0);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(is_first_time());
  // The steps are not undone together: the broker and mode groups written before the refusal stay
  // stored.
  EXPECT_EQ(stored("brokerage:client_id"), "first-try");
  EXPECT_EQ(stored("trading_mode:mode"), "Paper");
  // The step after the refused one must not have run.
  EXPECT_FALSE(logs.contains("Profit/Stoploss settings saved"));

  // A second Finish repeats every step.
  sql("DROP TRIGGER refuse_daily;");
  w->broker_page->client_id->setText("second-try");
  w->accept();
  EXPECT_EQ(completed.count(), 1);
  // The capture spans both attempts, so a count of two shows that the second did not skip the step
  // that had already worked.
  EXPECT_EQ(logs.count("Broker settings saved for fyers"), 2u);
  EXPECT_EQ(stored("brokerage:client_id"), "second-try");
  EXPECT_FALSE(is_first_time());
}

TEST_F(WizardTest, ARefusedRecordWriteStillAccepts) {
  // Refuses only the first-run record; the settings groups are stored as usual.
  sql("CREATE TRIGGER refuse_record BEFORE INSERT ON app_kv WHEN NEW.key = 'onboarding_completed' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  auto w = wizard();
  QSignalSpy accepted(w.get(), &QDialog::accepted);
  w->accept();
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_TRUE(prompts->shown.empty());
  // A lost record does not hold the user back or raise a box, but the next start still counts as
  // the first.
  EXPECT_TRUE(is_first_time());
}

TEST_F(WizardTest, AnEmptyPageMakesFinishFail) {
  const std::string before = kv().all().dump();
  // The risk page is left without widgets, so its input pointers stay null and the settings cannot
  // be collected.
  auto w = wizard({0, "RiskManagementPage"});
  EXPECT_EQ(w->risk_page->capital_reserve, nullptr);
  EXPECT_TRUE(w->risk_page->findChildren<QWidget*>().isEmpty());
  test::LogCapture logs;
  w->accept();
  EXPECT_EQ(box_titles(), QStringList{"Save Failed"});
  EXPECT_TRUE(logs.contains("[OnboardingWizard._collect_config] Failed: "));
  // The failed collection leaves nothing to save, so Finish ends before its first write and the
  // store stays as it was.
  EXPECT_TRUE(logs.contains("[OnboardingWizard._save_to_database] No config to save"));
  EXPECT_EQ(kv().all().dump(), before);
  EXPECT_TRUE(is_first_time());
}

TEST_F(WizardTest, CancelEscapeAndCloseStoreNothing) {
  const auto before = kv().all().dump();
  // The three ways out in turn: the Cancel button, the Escape key and closing the window.
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    auto w = wizard();
    w->show();
    w->disclaimer_page->acknowledge_check->setChecked(true);
    w->broker_page->client_id->setText("never-stored");
    QSignalSpy rejected(w.get(), &QDialog::rejected);
    if (how == 0) w->button(QWizard::CancelButton)->click();
    if (how == 1) QTest::keyClick(w.get(), Qt::Key_Escape);
    if (how == 2) {
      w->close();
      EXPECT_TRUE(w->closing());
    }
    // Exactly one signal per way, so that a close is not reported twice.
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_FALSE(w->isVisible());
  }
  EXPECT_EQ(kv().all().dump(), before);
  EXPECT_TRUE(is_first_time());
}

// --- theme -------------------------------------------------------------------------------

TEST_F(WizardTest, AThemeSwitchRestylesTheListedInputsOnly) {
  auto w = wizard();
  // Sets a known start, so that the move to light below is a real change.
  theme_manager().set_theme("dark");
  // These two frames are not among the restyled widgets; their styles are kept to show that the
  // switch passes them by.
  const QString frame_before = w->risk_page->trailing_group->styleSheet();
  const QString note_before = w->broker_page->findChild<QFrame*>("framedStrip")->styleSheet();
  theme_manager().set_theme("light");
  // The palette is read after the switch, so this is the light theme's colour.
  const QString light_input = QString::fromStdString((*theme_manager().palette())["BG_HOVER"]);
  EXPECT_TRUE(w->broker_page->client_id->styleSheet().contains(light_input));
  EXPECT_TRUE(w->risk_page->tp_percentage->styleSheet().contains(light_input));
  EXPECT_TRUE(w->notification_page->bot_token->styleSheet().contains(light_input));
  EXPECT_TRUE(w->styleSheet().contains(QString::fromStdString((*theme_manager().palette())["BG_MAIN"])));
  EXPECT_EQ(w->risk_page->trailing_group->styleSheet(), frame_before);
  EXPECT_EQ(w->broker_page->findChild<QFrame*>("framedStrip")->styleSheet(), note_before);

  // After cleanup() the wizard no longer follows theme changes, although the object is still
  // alive.
  w->cleanup();
  const QString after_cleanup = w->styleSheet();
  theme_manager().set_theme("dark");
  EXPECT_EQ(w->styleSheet(), after_cleanup);
}

TEST_F(WizardTest, TheWheelOverAnUnchosenBoxChangesNoSetting) {
  auto w = wizard();
  w->show();
  // Makes sure that boxes were found at all; without any, the empty list below would prove
  // nothing.
  EXPECT_GE(test::value_boxes(w.get()).size(), 8);
  EXPECT_EQ(test::boxes_the_wheel_changes(w.get()), QStringList());
}

}  // namespace
}  // namespace kestrelvane
