/*
 * Runs the setup wizard from building its pages to storing what they hold. Finish goes through
 * accept(), which reads the widgets once into config; the four savers then work from config alone,
 * so their keys must match those that _collect_config() writes. A failure travels as an empty map
 * or a false return, and in both cases the wizard stays open. cleanup() is the other way out: it
 * drops the page pointers and empties config, after which Finish can no longer collect anything.
 */
#include "gui/wizard/OnboardingWizard.h"
#include "gui/gui_logging.h"

#include <QAbstractButton>
#include <QCloseEvent>

#include <algorithm>
#include <stdexcept>

#include "Utils/OptionUtils.h"
#include "Utils/time_utils.h"
#include "broker/brokerage_setting.h"
#include "config.h"
#include "gui/live_trading_confirmation.h"
#include "gui/prompter.h"
#include "gui/screen_fit.h"
#include "gui/theme_manager.h"
#include "gui/wheel_guard.h"
#include "gui/wizard/wizard_styles.h"
#include "settings/daily_trade_setting.h"
#include "settings/onboarding.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/trading_mode_setting.h"

namespace kestrelvane {
namespace {

// The logger is built at the first call, so it does not depend on the order in which static
// objects of different files are constructed.
const Logger& onboarding_wizard_log() {
  static const Logger logger = get_logger("gui.wizard.onboarding");
  return logger;
}

// Gives UTF-8, the form in which the map and the settings models take their text.
std::string s(const QString& text) { return text.toStdString(); }

// Turns a page or widget that was not built, or is already gone, into an exception naming it.
// _collect_config() relies on this: one missing input fails the whole collection instead of
// leaving a gap in the map. The raw pointer returned is good only while Qt keeps the widget alive.
template <typename T>
T* need(const QPointer<T>& p, const char* what) {
  if (!p) throw std::runtime_error(std::string("missing ") + what);
  return p.data();
}

}  // namespace

// An exception in here ends the set-up but not the object: pages not reached stay null, and a
// later Finish stops at the first need() that meets one.
OnboardingWizard::OnboardingWizard(QWidget* parent, OnboardingWizardOptions options) : QWizard(parent) {
  // The name matches the type as the onboarding_completed signal spells it, which Qt needs to
  // carry the map through a queued connection.
  qRegisterMetaType<Json>("kestrelvane::Json");
  try {
    // Both handles are kept so that cleanup() can cut the connections while the wizard still
    // exists; the context object alone would end them only when it is destroyed.
    theme_conn_ = connect(&theme_manager(), &ThemeManager::theme_changed, this, [this] { apply_theme(); });
    density_conn_ = connect(&theme_manager(), &ThemeManager::density_changed, this, [this] { apply_theme(); });

    setWindowTitle("✨ First-Time Setup Wizard");
    setMinimumSize(900, 750);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    keep_on_screen(this);
    // No page exists yet, so what counts here is the mark left on the window: each value box looks
    // up its parents for that mark when it is shown.
    guard_wheel(this);
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::HaveHelpButton, false);
    setOption(QWizard::HaveCustomButton1, false);
    setButtonText(QWizard::NextButton, "Next →");
    setButtonText(QWizard::BackButton, "← Back");
    setButtonText(QWizard::FinishButton, "✨ Finish");
    setButtonText(QWizard::CancelButton, "Cancel");
    if (QAbstractButton* b = button(QWizard::CancelButton)) b->setObjectName("cancelButton");
    if (QAbstractButton* b = button(QWizard::BackButton)) b->setObjectName("backButton");

    apply_theme();

    // The name is compared by its characters with fail_page, so "RiskManagementPage" there makes
    // that one page fail, while the empty default matches none. The lambda refers to options by
    // reference and must not outlive the constructor.
    auto page_options = [&](const char* name) {
      return WizardPageOptions{options.relabel_delay_ms, options.fail_page == name};
    };
    // Each page starts without a parent and passes to the wizard in addPage(), which also takes
    // over the fields the page registered while it was built. The order of these calls gives the
    // ascending page ids that Next follows.
    disclaimer_page = new DisclaimerPage(nullptr, page_options("DisclaimerPage"));
    addPage(disclaimer_page);
    welcome_page = new WelcomePage(nullptr, page_options("WelcomePage"));
    addPage(welcome_page);
    broker_page = new BrokerConfigPage(nullptr, page_options("BrokerConfigPage"));
    addPage(broker_page);
    preferences_page = new TradingPreferencesPage(nullptr, page_options("TradingPreferencesPage"));
    addPage(preferences_page);
    risk_page = new RiskManagementPage(nullptr, page_options("RiskManagementPage"));
    addPage(risk_page);
    // A page that failed to build has null inputs, hence the test. The connection reports only
    // later changes of the index; the choice already in the list reaches the risk page through its
    // initializePage().
    if (preferences_page->derivative_combo && risk_page->max_options)
      connect(preferences_page->derivative_combo, &QComboBox::currentTextChanged, risk_page,
              &RiskManagementPage::set_index);
    notification_page = new NotificationPage(nullptr, page_options("NotificationPage"));
    addPage(notification_page);
    completion_page = new CompletionPage(nullptr, page_options("CompletionPage"));
    addPage(completion_page);
    config = Json::object();
    onboarding_wizard_log().info("[OnboardingWizard.__init__] Initialized successfully");
  } catch (const std::exception& e) {
    onboarding_wizard_log().critical("[OnboardingWizard.__init__] Failed: {}", e.what());
  }
}

// Cuts the theme connections before the members go, so that no theme signal can reach a
// half-destroyed wizard. After cleanup() they are already cut, and disconnecting a second time
// does nothing.
OnboardingWizard::~OnboardingWizard() {
  QObject::disconnect(theme_conn_);
  QObject::disconnect(density_conn_);
}

// With a null parent the returned pointer is the sole owner; a Qt parent would delete the wizard a
// second time.
std::unique_ptr<OnboardingWizard> make_onboarding_wizard(OnboardingWizardOptions options) {
  return std::make_unique<OnboardingWizard>(nullptr, std::move(options));
}

// A missing page or button counts as not live, which skips the consent question but cannot store
// anything: _collect_config() needs the same button and comes back empty without it.
bool OnboardingWizard::live_selected() const {
  return preferences_page && preferences_page->mode_live && preferences_page->mode_live->isChecked();
}

// --- Finish ------------------------------------------------------------------------------

void OnboardingWizard::accept() {
  // The order matters: consent comes before anything is read or stored, the first-run record is
  // written only after all four groups are saved, and the signal goes out before the dialog
  // closes. Each early return leaves the wizard open with its inputs as they were, so the user can
  // press Finish again.
  try {
    // LIVE needs the same consent here as in the trading-mode dialog.
    if (live_selected() && !confirm_live_trading(this)) {
      onboarding_wizard_log().info("[OnboardingWizard.accept] Live trading not confirmed; nothing saved");
      return;
    }
    config = _collect_config();
    // There is no rollback: groups stored before the failing one stay stored, and the next Finish
    // writes all of them again.
    if (!_save_to_database()) {
      critical(this, "Save Failed", "Failed to save settings to database. Please check the logs.");
      return;
    }
    _mark_completed();
    emit onboarding_completed(config);
    onboarding_wizard_log().info("[OnboardingWizard.accept] Onboarding completed successfully");
    QWizard::accept();
  } catch (const std::exception& e) {
    onboarding_wizard_log().error("[OnboardingWizard.accept] Failed to complete onboarding: {}", e.what());
    critical(this, "Error", QString("Failed to complete setup: ") + e.what());
  }
}

// The four groups are built as locals and moved into the map at the end, so an exception on the
// way gives an empty object and never half a setup.
Json OnboardingWizard::_collect_config() {
  try {
    BrokerConfigPage* b = need(broker_page, "broker page");
    TradingPreferencesPage* p = need(preferences_page, "preferences page");
    RiskManagementPage* r = need(risk_page, "risk page");
    NotificationPage* n = need(notification_page, "notification page");

    Json broker = Json::object();
    // The item's data is the broker key, such as "dhan"; the visible text is only for display.
    broker["broker_type"] = s(need(b->broker_combo, "broker_combo")->currentData().toString());
    broker["client_id"] = s(need(b->client_id, "client_id")->text());
    broker["secret_key"] = s(need(b->secret_key, "secret_key")->text());
    // The field is disabled for a broker that needs no third credential. With "dhan" chosen the
    // map gets an empty string here, whatever the field might hold.
    QLineEdit* redirect = need(b->redirect_uri, "redirect_uri");
    broker["redirect_uri"] = redirect->isEnabled() ? s(redirect->text()) : std::string();
    broker["save_credentials"] = need(b->save_creds, "save_creds")->isChecked();
    broker["telegram_bot_token"] = s(need(n->bot_token, "bot_token")->text());
    broker["telegram_chat_id"] = s(need(n->chat_id, "chat_id")->text());
    // Ticked without a token or a chat ID it could not send: it stays off, and the last page said so.
    broker["enable_telegram"] =
        telegram_outcome(need(n->enable_telegram, "enable_telegram")->isChecked(), n->bot_token->text(),
                         n->chat_id->text())
            .enabled;

    Json trading = Json::object();
    trading["mode"] = need(p->mode_live, "mode_live")->isChecked() ? "live" : "paper";
    const std::string derivative = s(need(p->derivative_combo, "derivative_combo")->currentText());
    trading["derivative"] = derivative;
    // Lot size and exchange are worked out from the index name, not read back from the page's
    // read-only fields, which show the results of the same two functions.
    trading["lot_size"] = OptionUtils::get_lot_size(derivative, 0);
    trading["exchange"] = OptionUtils::exchange_of(derivative);
    trading["week"] = need(p->week, "week")->value();
    trading["call_lookback"] = need(p->call_lookback, "call_lookback")->value();
    trading["put_lookback"] = need(p->put_lookback, "put_lookback")->value();
    trading["sideway_zone_trade"] = need(p->sideway_check, "sideway_check")->isChecked();

    Json risk = Json::object();
    risk["capital_reserve"] = need(r->capital_reserve, "capital_reserve")->value();
    risk["max_options"] = need(r->max_options, "max_options")->value();
    const std::string profit_type = s(need(r->profit_type, "profit_type")->currentText());
    risk["profit_type"] = profit_type;
    risk["tp_percentage"] = need(r->tp_percentage, "tp_percentage")->value();
    risk["sl_percentage"] = need(r->sl_percentage, "sl_percentage")->value();
    // The four trailing figures count only for TRAILING. With STOP chosen and 3.00 % still
    // standing in the hidden First Profit box, the map gets 0.0, and
    // _save_profit_stoploss_settings() passes over it.
    const bool trailing = profit_type == "TRAILING";
    risk["trailing_first"] = trailing ? need(r->trailing_first, "trailing_first")->value() : 0.0;
    risk["max_profit"] = trailing ? need(r->max_profit, "max_profit")->value() : 0.0;
    risk["profit_step"] = trailing ? need(r->profit_step, "profit_step")->value() : 0.0;
    risk["loss_step"] = trailing ? need(r->loss_step, "loss_step")->value() : 0.0;

    Json notifications = Json::object();
    notifications["notify_trade_open"] = need(n->notify_trade_open, "notify_trade_open")->isChecked();
    notifications["notify_trade_close"] = need(n->notify_trade_close, "notify_trade_close")->isChecked();
    notifications["notify_risk_breach"] = need(n->notify_risk_breach, "notify_risk_breach")->isChecked();
    notifications["notify_connection"] = need(n->notify_connection, "notify_connection")->isChecked();

    Json map = Json::object();
    map["broker"] = std::move(broker);
    map["trading"] = std::move(trading);
    map["risk"] = std::move(risk);
    map["notifications"] = std::move(notifications);
    // The two flags differ when their page is missing: setup then counts as quick, but the
    // disclaimer as not acknowledged. Neither case stops the collection.
    map["quick_setup"] = welcome_page ? welcome_page->isQuickSetup() : true;
    map["disclaimer_acknowledged"] =
        disclaimer_page && disclaimer_page->acknowledge_check && disclaimer_page->acknowledge_check->isChecked();
    map["completed_at"] = ist_iso_micro(ist_now());
    return map;
  } catch (const std::exception& e) {
    onboarding_wizard_log().error("[OnboardingWizard._collect_config] Failed: {}", e.what());
    return Json::object();
  }
}

// An empty map is how a failed _collect_config() shows itself here. The savers run in a fixed
// order and stop at the first false. They do not catch anything themselves: a missing key or a
// wrong type throws out of them and becomes false in this method.
bool OnboardingWizard::_save_to_database() {
  if (!config.is_object() || config.empty()) {
    onboarding_wizard_log().error("[OnboardingWizard._save_to_database] No config to save");
    return false;
  }
  try {
    if (!_save_broker_settings()) return false;
    if (!_save_trading_mode_settings()) return false;
    if (!_save_daily_trade_settings()) return false;
    if (!_save_profit_stoploss_settings()) return false;
    onboarding_wizard_log().info("[OnboardingWizard._save_to_database] All settings saved to database successfully");
    return true;
  } catch (const std::exception& e) {
    onboarding_wizard_log().error("[OnboardingWizard._save_to_database] Failed to save settings: {}", e.what());
    return false;
  }
}

bool OnboardingWizard::_save_broker_settings() {
  // This refers into config itself, so config must not be replaced while a saver runs.
  const Json& b = config.at("broker");
  BrokerageSetting model;
  model.set_broker_type(b.at("broker_type").get<std::string>());
  model.set_client_id(b.at("client_id").get<std::string>());
  // Nothing secret is kept against the user's choice; the start-up broker
  // gate asks for it in the brokerage dialog.
  const bool keep = b.at("save_credentials").get<bool>();
  // Unticked, both the secret and the third credential are stored as empty strings, which also
  // overwrites values set earlier on the model. The client ID and the Telegram entries are stored
  // either way.
  model.set_secret_key(keep ? b.at("secret_key").get<std::string>() : std::string());
  model.set_redirect_uri(keep ? b.at("redirect_uri").get<std::string>() : std::string());
  model.set_telegram_bot_token(b.at("telegram_bot_token").get<std::string>());
  model.set_telegram_chat_id(b.at("telegram_chat_id").get<std::string>());
  if (!model.save()) return false;
  // The notifier reads this switch.
  Config settings;
  // The switch goes to a different store than the model above. If it cannot be written, the saver
  // reports failure although the brokerage group is already stored.
  if (!settings.set("telegram_enabled", b.at("enable_telegram").get<bool>())) return false;
  onboarding_wizard_log().info("[OnboardingWizard._save_broker_settings] Broker settings saved for {}", model.broker_type());
  return true;
}

// Only the exact text "live" gives LIVE; anything else falls to PAPER. The permission flag follows
// the same test, so the two cannot disagree. Balance, slippage and delay are not asked for in the
// wizard and get the fixed figures below.
bool OnboardingWizard::_save_trading_mode_settings() {
  const bool live = config.at("trading").at("mode") == "live";
  TradingModeSetting model;
  model.set_mode(live ? TradingMode::LIVE : TradingMode::PAPER);
  model.set_allow_live_trading(live);
  model.set_confirm_live_trades(true);
  model.set_paper_balance(100000.0);
  model.set_simulate_slippage(true);
  model.set_slippage_percent(0.05);
  model.set_simulate_delay(true);
  model.set_delay_ms(500);
  if (!model.save()) return false;
  onboarding_wizard_log().info("[OnboardingWizard._save_trading_mode_settings] Trading mode settings saved: {}",
             trading_mode_text(model.mode()));
  return true;
}

bool OnboardingWizard::_save_daily_trade_settings() {
  // This group draws on two parts of the map: index, week and lookbacks from "trading", capital
  // reserve and option units from "risk".
  const Json& t = config.at("trading");
  const Json& r = config.at("risk");
  const std::string derivative = t.at("derivative").get<std::string>();
  const long long lot = OptionUtils::get_lot_size(derivative, t.at("lot_size").get<long long>());
  DailyTradeSetting model;
  model.set_derivative(derivative);
  model.set_lot_size(lot);
  // Where the index's options trade, whatever the page held.
  model.set_exchange(OptionUtils::exchange_of(derivative));
  model.set_week(t.at("week"));
  model.set_call_lookback(t.at("call_lookback"));
  model.set_put_lookback(t.at("put_lookback"));
  model.set_sideway_zone_trade(t.at("sideway_zone_trade"));
  model.set_capital_reserve(r.at("capital_reserve"));
  // Option units on the page as in the model.
  model.set_max_num_of_option(r.at("max_options"));
  if (!model.save()) return false;
  onboarding_wizard_log().info("[OnboardingWizard._save_daily_trade_settings] Daily trade settings saved for {}", derivative);
  return true;
}

bool OnboardingWizard::_save_profit_stoploss_settings() {
  const Json& r = config.at("risk");
  ProfitStoplossSetting model;
  model.set_profit_type(r.at("profit_type"));
  model.set_tp_percentage(r.at("tp_percentage"));
  model.set_stoploss_percentage(r.at("sl_percentage"));
  // For the other profit types the map holds 0.0 in these four places. Writing them would replace
  // the model's own trailing figures with zeros, so they are left alone.
  if (r.at("profit_type") == "TRAILING") {
    model.set_trailing_first_profit(r.at("trailing_first"));
    model.set_max_profit(r.at("max_profit"));
    model.set_profit_step(r.at("profit_step"));
    model.set_loss_step(r.at("loss_step"));
  }
  if (!model.save()) return false;
  onboarding_wizard_log().info("[OnboardingWizard._save_profit_stoploss_settings] Profit/Stoploss settings saved: TP={}%, SL={}%",
             py_float(model.tp_percentage()), py_float(model.stoploss_percentage()));
  return true;
}

void OnboardingWizard::_mark_completed() {
  // A failure is logged and goes no further, because the settings are already stored by now;
  // accept() carries on and closes the wizard.
  try {
    if (write_onboarding_record(onboarding_record(false))) {
      onboarding_wizard_log().info("[OnboardingWizard._mark_completed] Onboarding marked as completed in database");
    }
  } catch (const std::exception& e) {
    onboarding_wizard_log().error("[OnboardingWizard._mark_completed] Failed to mark onboarding completed: {}", e.what());
  }
}

// --- theme, close, cleanup ---------------------------------------------------------------

void OnboardingWizard::apply_theme(const QString&) {
  // Once cleanup() has begun, a theme change is no longer worth a restyle. The pages listen to the
  // theme manager themselves, so only the wizard's own sheet is set here.
  if (closing_) return;
  try {
    setStyleSheet(wizard_styles::wizard());
    onboarding_wizard_log().debug("[OnboardingWizard.apply_theme] Applied theme");
  } catch (const std::exception& e) {
    onboarding_wizard_log().error("[OnboardingWizard.apply_theme] Failed: {}", e.what());
  }
}

void OnboardingWizard::closeEvent(QCloseEvent* event) {
  // Cleanup failures are held back here so that they cannot stop the window from closing or escape
  // into Qt's event loop.
  try {
    cleanup();
  } catch (const std::exception& e) {
    onboarding_wizard_log().error("[OnboardingWizard.closeEvent] Failed: {}", e.what());
  }
  QWizard::closeEvent(event);
  // The base class may ignore the event if the dialog is still visible; accepting it afterwards
  // lets the window close in that case too.
  event->accept();
}

void OnboardingWizard::cleanup() {
  // closing_ makes a second call harmless and is set before the pages are touched, so a theme
  // signal arriving meanwhile does nothing. The pages are not deleted: they remain children of the
  // wizard and go with it.
  if (closing_) return;
  try {
    onboarding_wizard_log().info("[OnboardingWizard.cleanup] Starting cleanup");
    closing_ = true;
    // The element type is spelled out because the seven pointers have different page types. Each
    // page has its own try, so one that fails does not keep the rest from being cleaned.
    for (WizardPageBase* page : std::initializer_list<WizardPageBase*>{
             disclaimer_page, welcome_page, broker_page, preferences_page, risk_page, notification_page,
             completion_page}) {
      if (!page) continue;
      try {
        page->cleanup();
      } catch (const std::exception& e) {
        onboarding_wizard_log().warning("[OnboardingWizard.cleanup] Error cleaning up page: {}", e.what());
      }
    }
    QObject::disconnect(theme_conn_);
    QObject::disconnect(density_conn_);
    disclaimer_page = nullptr;
    welcome_page = nullptr;
    broker_page = nullptr;
    preferences_page = nullptr;
    risk_page = nullptr;
    notification_page = nullptr;
    completion_page = nullptr;
    // The map carries the credentials, so it is emptied as soon as the wizard closes and not only
    // when it is destroyed.
    config = Json::object();
    onboarding_wizard_log().info("[OnboardingWizard.cleanup] Cleanup completed");
  } catch (const std::exception& e) {
    onboarding_wizard_log().error("[OnboardingWizard.cleanup] Error: {}", e.what());
  }
}

}  // namespace kestrelvane
