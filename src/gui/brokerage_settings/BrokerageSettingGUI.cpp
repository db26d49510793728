/*
 * Edits one shared brokerage model in a tabbed dialog: broker and credentials, Telegram, and help
 * texts. The chosen broker key selects a hint, and the hint drives the labels, placeholders,
 * masking, help link and login button. Fields are filled from the model once, while the tabs are
 * built, and go back into it only in a save, which restores the earlier values if a step fails.
 * The Telegram test sends on a worker and hands its result back to the dialog. Colours are
 * remembered as theme tokens, so a theme change can style everything again. If construction fails,
 * a small error page replaces the dialog and the widget pointers become null, which the later
 * methods test for.
 */
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "config.h"
#include "gui/gui_logging.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

#include "Utils/http_client.h"
#include "Utils/notifier.h"
#include "Utils/redact.h"
#include "broker/BrokerFactory.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/noren/shoonya_login.h"
#include "broker/noren/shoonya_login_helper.h"
#include "db/config_crud.h"
#include "gui/brokerage_settings/dialog_parts.h"
#include "gui/contrast.h"
#include "gui/popups/popup_kit.h"
#include "gui/prompter.h"

namespace kestrelvane {
namespace {

// Built on first use and then kept, so the name is looked up once.
const Logger& brokerage_setting_gui_log() {
  static const Logger logger = get_logger("gui.brokerage_settings.settings_dialog");
  return logger;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

QString host_of(const std::string& url) {
  const QString host = QUrl(q(url)).host();
  return host.isEmpty() ? q(url) : host;
}

const QString SAMPLE_CALLBACK = "e.g. https://127.0.0.1/callback";
// Used to build the button and to put it back after a failed save, so both show the same label.
const QString SAVE_TEXT = "💾 Save Settings";
const QString TELEGRAM_FAILED = "Telegram Test Failed ❌";
// The label the button returns to after a test, after a worker that did not start, and in
// cleanup().
const QString TELEGRAM_TEXT = "📱 Test Telegram";
const QString TELEGRAM_TESTING = "📱 Testing...";
const QString MISSING_CLIENT_ID = "Please enter Client ID / API Key first.";

// The redirect field holds a TOTP secret or a password for these.
bool masks_redirect(const QString& key) { return third_input_is_secret(key); }

}  // namespace

// The order of the entries in the broker box. Its first key is also what the box shows when the
// stored key is not in the list.
const std::vector<QString>& BROKER_ORDER() {
  static const std::vector<QString> order = {"fyers",   "zerodha",   "dhan",     "angelone",
                                             "upstox", "shoonya", "aliceblue", "flattrade"};
  return order;
}

// Pairs each key with the text shown for it. A key without a display name stands in for its own
// name, so "dhan" would read "dhan  (dhan)" rather than drop out of the box.
std::vector<std::pair<QString, QString>> BROKER_DISPLAY_OPTIONS() {
  std::vector<std::pair<QString, QString>> options;
  const auto& names = BrokerType::DISPLAY_NAMES();
  for (const QString& key : BROKER_ORDER()) {
    const auto it = names.find(key.toStdString());
    const QString name = it == names.end() ? key : q(it->second);
    options.emplace_back(key, name + "  (" + key + ")");
  }
  return options;
}

// Builds the table anew on each call, so the portal and documentation addresses are asked for when
// a dialog opens. The initialisers are positional: client ID, secret, third input, redirect note,
// login note, help address, disabled flag. A new field in BrokerHint has to be added in the same
// place here.
std::map<QString, BrokerHint> BROKER_HINTS() {
  const QString fyers_portal = host_of(broker_host("fyers", "portal", "https://myapi.fyers.in"));
  const QString kite_console = host_of(broker_host("zerodha", "portal", "https://developers.kite.trade"));
  const QString dhan_portal = host_of(broker_host("dhan", "portal", "https://web.dhan.co"));
  const QString smartapi = host_of(broker_host("angelone", "portal", "https://smartapi.angelbroking.com"));
  auto docs = [](const char* key, const char* url) { return q(broker_host(key, "docs", url)); };

  std::map<QString, BrokerHint> hints;
  // This entry must exist: _update_hints() falls back to it with at(), which throws for a missing
  // key.
  hints["fyers"] = {{"Client ID / App ID", "e.g. XY12345-100"},
                    {"App Secret", "From " + fyers_portal},
                    {"Redirect URI", SAMPLE_CALLBACK},
                    "Must match exactly the redirect URI registered for your app on " + fyers_portal + ".",
                    "OAuth browser login required daily. Click 'Open Login URL' after saving.",
                    docs("fyers", "https://myapi.fyers.in/docsv3"),
                    false};
  hints["zerodha"] = {{"API Key", "From " + kite_console},
                      {"API Secret", "From " + kite_console},
                      {"Redirect URL", SAMPLE_CALLBACK},
                      "Must match redirect URL registered in Kite developer console",
                      "OAuth browser login required daily. Token expires end-of-day.",
                      docs("zerodha", "https://kite.trade/docs/connect/v3/"),
                      false};
  // The one entry whose last value is true: the third input is emptied and disabled, since a
  // static token needs no redirect.
  hints["dhan"] = {{"Client ID", "Your Dhan client ID"},
                   {"Access Token", "Static token from " + dhan_portal + " portal"},
                   {"Not required", "Leave blank for Dhan"},
                   "Dhan uses a static access token — no OAuth redirect needed.",
                   "Static token. No daily login required — just update when token expires.",
                   docs("dhan", "https://dhanhq.co/docs/v2/"),
                   true};
  // The third input holds a TOTP seed here, so third_input_is_secret() names this key and the
  // field is masked.
  hints["angelone"] = {{"Client Code", "Your Angel One login ID (e.g. A123456)"},
                       {"API Key", "From SmartAPI developer portal"},
                       {"TOTP Secret", "Base32 TOTP secret from QR code scan"},
                       "The TOTP secret comes from " + smartapi +
                           " (Enable TOTP): scan its QR code with an authenticator app and store the secret here.",
                       "TOTP-based. No browser needed. Call broker.login(password='MPIN') at startup.",
                       docs("angelone", "https://smartapi.angelbroking.com/docs"),
                       false};
  hints["upstox"] = {{"API Key", "From Upstox developer console"},
                     {"API Secret", "From Upstox developer console"},
                     {"Redirect URI", SAMPLE_CALLBACK},
                     "Must match redirect URI registered in Upstox developer console",
                     "OAuth browser login required daily. Token expires end-of-day.",
                     docs("upstox", "https://upstox.com/developer/api-documentation"),
                     false};
  hints["shoonya"] = {{"User ID | Client ID", "e.g. FA12345|FA12345_U  (pipe-separated)"},
                      {"Client Secret", "The secret code shown with your Client ID on trade.shoonya.com"},
                      {"Redirect URI", SAMPLE_CALLBACK},
                      "Must match the redirect URL registered for your API key on trade.shoonya.com.",
                      "OAuth browser login each day. Click 'Open Login URL' after saving.",
                      docs("shoonya", "https://shoonya.com/api-documentation"),
                      false};
  // A second entry for the same broker, reached through hint_key() and not through the broker box.
  // It turns the secret into a password and the third input into a TOTP seed, while the broker key
  // in the model stays "shoonya".
  hints[SHOONYA_QUICKAUTH_HINT] = {{"User ID | Vendor Code", "e.g. FA12345|FA12345_U  (pipe-separated)"},
                                   {"Password", "Your Shoonya login password (plain text)"},
                                   {"TOTP Secret", "Base32 TOTP secret for auto-TOTP generation"},
                                   "Store TOTP base32 secret here. Obtain from Shoonya app → TOTP setup.",
                                   "TOTP-based login (QuickAuth, Shoonya's older login). Log in each morning "
                                   "before market open.",
                                   docs("shoonya", "https://shoonya.com/api-documentation"),
                                   false};
  // The third input carries a password between its pipes, so this key is masked as well.
  hints["aliceblue"] = {{"App ID", "From Alice Blue developer console"},
                        {"API Secret", "From Alice Blue developer console"},
                        {"username|password|YOB", "e.g. AB12345|secretcode|1990"},
                        "Store as pipe-separated: username|password|YearOfBirth. YOB used as 2FA answer.",
                        "Fully automated login. Call broker.login() at startup each day.",
                        docs("aliceblue", "https://v2api.aliceblueonline.com"),
                        false};
  hints["flattrade"] = {{"User ID | API Key", "e.g. FL12345|demoauth  (pipe-separated)"},
                        {"API Secret", "From Flattrade Pi → Create New API Key"},
                        {"Redirect URI", SAMPLE_CALLBACK},
                        "Must match redirect URI registered in Flattrade Pi API settings.",
                        "OAuth token from browser. Call broker.set_session(token=...) after redirect. Zero brokerage!",
                        docs("flattrade", "https://pi.flattrade.in/docs"),
                        false};
  return hints;
}

// --- construction -------------------------------------------------------------------

BrokerageSettingDialog::BrokerageSettingDialog(std::shared_ptr<BrokerageSetting> broker_setting, QWidget* parent,
                                               std::chrono::milliseconds telegram_limit)
    : ThemedDialog(parent, "BROKERAGE SETTINGS", "BS", QSize(800, 700), true),
      setting_(std::move(broker_setting)),
      telegram_limit_(telegram_limit) {
  // Registers the pointer type with Qt's meta-type system, which a signal argument needs to travel
  // through a queued connection or a QVariant. It comes before anything that can fail.
  qRegisterMetaType<std::shared_ptr<BrokerageSetting>>();
  try {
    // A null model takes the same way as any other failure: the catch below turns the dialog into
    // the error page instead of letting the constructor throw.
    if (!setting_) throw std::runtime_error("no brokerage settings model");
    // The order matters from here on. The hints and the working key must be set before _build_ui()
    // preselects the broker, the widgets must exist before the two updates write to them, and the
    // theme comes last so that it finds the filled label lists.
    hints_ = BROKER_HINTS();
    broker_key_ = q(setting_->broker_type());
    if (broker_key_.isEmpty()) broker_key_ = "fyers";
    setModal(true);
    _build_ui();
    _update_hints();
    _update_token_status();
    apply_theme();
  } catch (const std::exception& e) {
    brokerage_setting_gui_log().critical("[BrokerageSettingGUI.__init__] Failed to initialize settings dialog: {}", e.what());
    _build_error_ui();
  }
}

BrokerageSettingDialog::~BrokerageSettingDialog() = default;

// Can follow a half-finished _build_ui(), so it removes whatever was built and then clears the
// pointers and lists to it. Later calls such as _save(), _update_hints() and
// _update_token_status() see the nulls and return; a pointer left standing here would refer to a
// deleted widget.
void BrokerageSettingDialog::_build_error_ui() {
  failed_ = true;
  for (QObject* child : children())
    if (child->isWidgetType()) delete child;
  // A widget holds one layout at a time: with the old one still in place Qt would refuse the new
  // one below.
  delete layout();
  tabs = nullptr;
  broker_combo = nullptr;
  login_flow_combo = nullptr;
  login_flow_label = nullptr;
  auth_note = client_id_label = secret_key_label = redirect_label = redirect_note = token_status = help_link =
      history_label = status_label = nullptr;
  client_id_entry = secret_key_entry = redirect_entry = bot_token_entry = chat_id_entry = nullptr;
  telegram_button = login_button = test_button = save_button = cancel_button = nullptr;
  // With no card, apply_theme() stops after the base class's part and leaves the error page alone.
  card_ = nullptr;
  card_titles_.clear();
  dim_labels_.clear();
  form_labels_.clear();
  neutral_buttons_.clear();
  error_entries_.clear();

  auto* outer = new QVBoxLayout(this);
  auto* card = new ModernCard(this, true);
  auto* inner = new QVBoxLayout(card);
  auto* text = new QLabel("❌ Failed to initialize settings dialog.\nPlease check the logs.", card);
  text->setAlignment(Qt::AlignCenter);
  inner->addWidget(text);
  auto* close = create_modern_button("Close", false, {}, card);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  inner->addWidget(close, 0, Qt::AlignCenter);
  outer->addWidget(card);
  setMinimumSize(400, 200);
}

// Stacks title bar, tabs, status line and buttons in one card. The tabs are built in place by
// their own methods, which read the model, so the model must be set by now.
void BrokerageSettingDialog::_build_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 20);
  card_ = new ModernCard(this, true);
  outer->addWidget(card_);
  auto* root = new QVBoxLayout(card_);
  root->setContentsMargins(0, 0, 0, 12);
  // The title bar's close action takes the same way out as Cancel.
  root->addWidget(build_title_bar({}, {}, [this] { reject(); }));
  root->addWidget(make_separator(card_));

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 8, 16, 0);
  root->addLayout(body);
  tabs = new QTabWidget(card_);
  tabs->addTab(_build_broker_tab(), "🏦  Broker");
  tabs->addTab(_build_telegram_tab(), "📱  Telegram");
  tabs->addTab(_build_info_tab(), "ℹ️  Information");
  body->addWidget(tabs, 1);

  status_label = new QLabel(card_);
  status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Failure messages are shown here, and plain text keeps any markup in them from being
  // interpreted.
  status_label->setTextFormat(Qt::PlainText);
  status_label->setWordWrap(true);
  body->addWidget(status_label);

  auto* buttons = new QHBoxLayout;
  login_button = create_modern_button("🌐 Open Login URL", false, {}, card_);
  test_button = create_modern_button("🔌 Test Connection", false, {}, card_);
  save_button = create_modern_button(SAVE_TEXT, true, {}, card_);
  cancel_button = create_modern_button("Cancel", false, {}, card_);
  // These three share one look in apply_theme(); the save and Telegram buttons are styled apart.
  neutral_buttons_ = {login_button, test_button, cancel_button};
  buttons->addWidget(login_button);
  buttons->addWidget(test_button);
  buttons->addStretch();
  buttons->addWidget(save_button);
  buttons->addWidget(cancel_button);
  body->addLayout(buttons);
  // Enter in a field saves.
  save_button->setDefault(true);
  connect(login_button, &QPushButton::clicked, this, &BrokerageSettingDialog::_open_login_url);
  connect(test_button, &QPushButton::clicked, this, &BrokerageSettingDialog::_test_connection);
  connect(save_button, &QPushButton::clicked, this, &BrokerageSettingDialog::_save);
  connect(cancel_button, &QPushButton::clicked, this, &BrokerageSettingDialog::reject);
}

// Creates the widgets that _update_hints() and _update_token_status() fill later; the hint labels
// start empty. Signals are connected after the initial selections, so building the page triggers
// no update.
QWidget* BrokerageSettingDialog::_build_broker_tab() {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);

  auto* select = new ModernCard(page);
  auto* c1 = new QVBoxLayout(select);
  auto* t1 = new QLabel("🏦 Select Broker", select);
  card_titles_.push_back(t1);
  c1->addWidget(t1);
  broker_combo = new QComboBox(select);
  for (const auto& [key, text] : BROKER_DISPLAY_OPTIONS()) broker_combo->addItem(text, key);
  // A stored key that is not in the box gives -1, and the first entry is shown. broker_key_ keeps
  // the stored value, and a save without a new choice writes that value back.
  const int index = broker_combo->findData(broker_key_);
  broker_combo->setCurrentIndex(index >= 0 ? index : 0);
  c1->addWidget(broker_combo);
  auto* flow_row = new QHBoxLayout;
  login_flow_label = new QLabel("Shoonya Login:", select);
  form_labels_.push_back(login_flow_label);
  login_flow_combo = new QComboBox(select);
  // The item data, not the visible text, is what hint_key() compares, so the labels can be
  // reworded freely.
  login_flow_combo->addItem("OAuth — browser login (published by Shoonya)", QString(SHOONYA_OAUTH.data()));
  login_flow_combo->addItem("QuickAuth — password + TOTP (older)", QString(SHOONYA_QUICKAUTH.data()));
  // Relies on the order of the two items above: 0 is OAuth, 1 is QuickAuth.
  login_flow_combo->setCurrentIndex(shoonya_login() == ShoonyaLogin::QuickAuth ? 1 : 0);
  flow_row->addWidget(login_flow_label);
  flow_row->addWidget(login_flow_combo, 1);
  c1->addLayout(flow_row);
  col->addWidget(select);
  // Only the hints depend on the login kind. The choice itself is stored by _save().
  connect(login_flow_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { _update_hints(); });
  // Connected after the preselection, so an unknown stored key stays the working key.
  connect(broker_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &BrokerageSettingDialog::_on_broker_changed);

  auth_note = wrapped({}, page);
  dim_labels_.push_back(auth_note);
  col->addWidget(auth_note);

  auto* creds = new ModernCard(page);
  auto* c2 = new QVBoxLayout(creds);
  auto* t2 = new QLabel("🔑 Credentials", creds);
  card_titles_.push_back(t2);
  c2->addWidget(t2);
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  client_id_label = new QLabel(creds);
  secret_key_label = new QLabel(creds);
  redirect_label = new QLabel(creds);
  client_id_entry = new QLineEdit(q(setting_->client_id()), creds);
  secret_key_entry = new QLineEdit(q(setting_->secret_key()), creds);
  // Masked for each broker, whereas the masking of the third input follows the hint.
  secret_key_entry->setEchoMode(QLineEdit::Password);
  redirect_entry = new QLineEdit(q(setting_->redirect_uri()), creds);
  form->addRow(client_id_label, client_id_entry);
  form->addRow(secret_key_label, secret_key_entry);
  form->addRow(redirect_label, redirect_entry);
  form_labels_ = {client_id_label, secret_key_label, redirect_label};
  c2->addLayout(form);
  col->addWidget(creds);
  // textEdited fires for the user's typing and not for setText() or clear(), so the red border
  // goes once the user starts to correct the field.
  for (QLineEdit* entry : {client_id_entry, secret_key_entry, redirect_entry})
    connect(entry, &QLineEdit::textEdited, this, [this, entry] { _style_entry(entry, false); });

  redirect_note = wrapped({}, page);
  dim_labels_.push_back(redirect_note);
  col->addWidget(redirect_note);

  auto* token_card = new ModernCard(page);
  auto* c3 = new QHBoxLayout(token_card);
  auto* icon = new QLabel("🔑", token_card);
  c3->addWidget(icon, 0, Qt::AlignTop);
  token_status = wrapped({}, token_card);
  c3->addWidget(token_status, 1);
  col->addWidget(token_card);

  auto* docs = new ModernCard(page);
  auto* c4 = new QVBoxLayout(docs);
  help_link = new QLabel("📖  API Documentation", docs);
  help_link->setCursor(Qt::PointingHandCursor);
  // A QLabel has no clicked signal; eventFilter() watches for the mouse release instead.
  help_link->installEventFilter(this);
  help_link->setObjectName("helpLink");
  c4->addWidget(help_link);
  c4->addWidget(make_separator(docs));
  history_label = new QLabel(docs);
  c4->addWidget(history_label);
  col->addWidget(docs);
  col->addStretch();
  return scrollable(page);
}

// The two fields are filled from the model and written back by the same save as the broker fields.
// Testing uses the text typed here, saved or not.
QWidget* BrokerageSettingDialog::_build_telegram_tab() {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);

  auto* card = new ModernCard(page);
  auto* c1 = new QVBoxLayout(card);
  auto* t1 = new QLabel("📱 Telegram Notifications", card);
  card_titles_.push_back(t1);
  c1->addWidget(t1);
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  bot_token_entry = new QLineEdit(q(setting_->telegram_bot_token()), card);
  // The token is enough to control the bot, so it is masked; the chat ID stays readable.
  bot_token_entry->setEchoMode(QLineEdit::Password);
  bot_token_entry->setPlaceholderText("Enter your bot token");
  chat_id_entry = new QLineEdit(q(setting_->telegram_chat_id()), card);
  chat_id_entry->setPlaceholderText("Enter your chat ID");
  auto* bot_label = new QLabel("Bot Token:", card);
  auto* chat_label = new QLabel("Chat ID:", card);
  form_labels_.push_back(bot_label);
  form_labels_.push_back(chat_label);
  auto* bot_hint = new QLabel("From @BotFather on Telegram", card);
  auto* chat_hint = new QLabel("Get by messaging @userinfobot", card);
  dim_labels_.push_back(bot_hint);
  dim_labels_.push_back(chat_hint);
  form->addRow(bot_label, bot_token_entry);
  form->addRow(QString(), bot_hint);
  form->addRow(chat_label, chat_id_entry);
  form->addRow(QString(), chat_hint);
  c1->addLayout(form);
  telegram_button = create_modern_button(TELEGRAM_TEXT, false, {}, card);
  c1->addWidget(telegram_button, 0, Qt::AlignCenter);
  connect(telegram_button, &QPushButton::clicked, this, &BrokerageSettingDialog::_test_telegram);
  col->addWidget(card);

  auto* about = new ModernCard(page);
  auto* c2 = new QVBoxLayout(about);
  auto* t2 = new QLabel("📘 About Telegram Integration:", about);
  card_titles_.push_back(t2);
  c2->addWidget(t2);
  auto* text = wrapped(
      "• Create a bot with @BotFather on Telegram and copy the bot token it gives you.\n"
      "• Send any message to @userinfobot to learn your chat ID (groups use a negative number).\n"
      "• Trade alerts, errors and status updates are sent to this chat.\n"
      "• Leave both fields empty to turn Telegram notifications off.",
      about);
  dim_labels_.push_back(text);
  c2->addWidget(text);
  col->addWidget(about);
  col->addStretch();
  return scrollable(page);
}

// Fixed help texts, each pair becoming one card. Nothing here depends on the chosen broker, so
// _update_hints() leaves this page alone.
QWidget* BrokerageSettingDialog::_build_info_tab() {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  const std::pair<QString, QString> cards[] = {
      {"🏦 Broker Selection",
       "• Fyers, Zerodha, Upstox, Flattrade and Shoonya log in through the browser (OAuth) and need a redirect URI.\n"
       "• Dhan uses a static access token.\n"
       "• Angel One logs in with a TOTP secret; so does Shoonya when its older QuickAuth login is chosen.\n"
       "• Alice Blue and Flattrade use a combined, pipe-separated credential format."},
      {"🔑 Credentials",
       "• Client ID / API Key: the identifier of your app or account at the broker.\n"
       "• Secret Key: the app secret, API secret, access token or password, depending on the broker.\n"
       "• Redirect URI: the callback address registered with the broker (or the broker's TOTP secret or "
       "combined login, where noted).\n"
       "All credentials are stored encrypted in the local database."},
      {"📊 Historical Data Support",
       "✅ Brokers marked ✅ deliver historical OHLC data for backtesting and indicators.\n"
       "⚠️ Brokers marked ⚠️ need an external data source for backtesting."},
      {"🔐 Token Management",
       "• OAuth tokens usually expire at the end of the trading day.\n"
       "• Static tokens last longer but must be renewed by hand.\n"
       "• TOTP secrets generate the one-time codes of each login.\n"
       "• \"Open Login URL\" serves the OAuth brokers."},
      {"📱 Telegram Notifications",
       "Sent to your chat: trade entry and exit alerts, errors, daily P&L summaries and connection status."},
  };
  for (const auto& [title, text] : cards) {
    auto* card = new ModernCard(page);
    auto* c = new QVBoxLayout(card);
    auto* t = new QLabel(title, card);
    // Kept in the shared lists so that apply_theme() colours these labels together with those of
    // the other tabs.
    card_titles_.push_back(t);
    c->addWidget(t);
    auto* body = wrapped(text, card);
    dim_labels_.push_back(body);
    c->addWidget(body);
    col->addWidget(card);
  }
  col->addStretch();
  return scrollable(page);
}

// --- hints and token status -----------------------------------------------------------

void BrokerageSettingDialog::_on_broker_changed(int index) {
  // A combo box reports -1 when nothing is selected; taking that entry's data would empty the
  // working key.
  if (index < 0) return;
  broker_key_ = broker_combo->itemData(index).toString();
  _update_hints();
}

// Gives the key into the hint table, which differs from the broker key in one case: "shoonya" with
// QuickAuth selected gives "shoonya:quickauth". "dhan" stays "dhan", whatever the hidden login box
// holds.
QString BrokerageSettingDialog::hint_key() const {
  const bool quickauth = broker_key_ == "shoonya" && login_flow_combo &&
                         login_flow_combo->currentData().toString() == QString(SHOONYA_QUICKAUTH.data());
  return quickauth ? SHOONYA_QUICKAUTH_HINT : broker_key_;
}

// Brings the broker tab in line with the working key and the login choice. Runs once after
// building and again whenever either box changes. What the user typed is kept, except in a third
// input that the broker does not use.
void BrokerageSettingDialog::_update_hints() {
  if (!client_id_entry) return;
  const bool shoonya = broker_key_ == "shoonya";
  if (login_flow_combo) {
    // The login choice means something for one broker only, so the row is hidden for the others.
    login_flow_label->setVisible(shoonya);
    login_flow_combo->setVisible(shoonya);
  }
  // An unknown stored key borrows the fyers texts, while broker_key_ itself is left as it is.
  const bool known = hints_.count(hint_key()) > 0;
  const QString key = known ? hint_key() : QString("fyers");
  const BrokerHint& hint = hints_.at(key);
  client_id_label->setText(hint.client_id.first + ":");
  secret_key_label->setText(hint.secret_key.first + ":");
  redirect_label->setText(hint.redirect_uri.first + ":");
  client_id_entry->setPlaceholderText(hint.client_id.second);
  secret_key_entry->setPlaceholderText(hint.secret_key.second);
  redirect_entry->setPlaceholderText(hint.redirect_uri.second);
  if (hint.redirect_disabled) {
    // Emptied as well as disabled, because _save() reads the field even when it is disabled: the
    // stored redirect then becomes empty too.
    redirect_entry->clear();
    redirect_entry->setEnabled(false);
  } else {
    redirect_entry->setEnabled(true);
  }
  // Set on each update in both directions, so going from a TOTP broker to an OAuth one makes the
  // redirect address readable again.
  redirect_entry->setEchoMode(masks_redirect(key) ? QLineEdit::Password : QLineEdit::Normal);
  auth_note->setText("ℹ️ " + hint.auth_note);
  redirect_note->setText("ℹ️ " + hint.redirect_note);
  help_url_ = hint.help_url;
  help_link->setToolTip(help_url_);
  // Asks with the plain broker key, because "shoonya:quickauth" is a key of the hint table and not
  // a broker type. An unknown broker is asked for as "fyers", to match the hints shown.
  if (BrokerType::supports_history(known ? broker_key_.toStdString() : key.toStdString())) {
    history_label->setText("✅ Historical OHLC data supported");
    // The token name is kept rather than the colour, so that apply_theme() can look it up again in
    // a new theme.
    history_colour_ = "GREEN";
  } else {
    history_label->setText("⚠️ Historical data NOT available — use external data source");
    history_colour_ = "ORANGE";
  }
  history_label->setStyleSheet(QString("color: %1;").arg(q(_c()->get(history_colour_.toStdString()))));
  // For Shoonya the selected login decides, as one broker type has two login kinds. The others go
  // by the broker's declared method, so the button is off for a static token or a TOTP login.
  const bool oauth = shoonya ? key != SHOONYA_QUICKAUTH_HINT : BrokerType::get_auth_method(key.toStdString()) == "oauth";
  login_button->setEnabled(oauth);
}

// Writes one of four texts: valid with an expiry, valid without one, none, or unknown. read_failed
// is set by _save() when the token could not be read again. It is thrown here so that it ends in
// the same warning and text as a model that throws.
void BrokerageSettingDialog::_update_token_status(bool read_failed) {
  if (!token_status) return;
  QString text;
  try {
    if (read_failed) throw std::runtime_error("the token record could not be read");
    if (setting_->has_valid_token()) {
      const auto expiry = setting_->token_expiry();
      text = expiry ? "✅ Valid Token\nExpires: " + q(*expiry) : QString("✅ Valid Token\nNo expiry information");
    } else {
      text = "❌ No Valid Token\nPlease complete login to start trading";
    }
  } catch (const std::exception& e) {
    brokerage_setting_gui_log().warning("[BrokerageSettingGUI._update_token_status] {}", e.what());
    text = "⚠️ Unknown Token Status";
  }
  token_status->setText(text);
}

// --- buttons ---------------------------------------------------------------------------

void BrokerageSettingDialog::_open_login_url() {
  // Read from the field and not from the model, so the address can be opened before saving.
  const QString client_id = client_id_entry->text().trimmed();
  if (client_id.isEmpty()) {
    warning(this, "Missing", MISSING_CLIENT_ID);
    return;
  }
  // Stops an unknown stored key, for which the page shows only borrowed hints, before a helper is
  // asked for.
  if (!hints_.count(broker_key_)) {
    information(this, "Info",
                "No browser login URL for " + broker_key_ + ".\nUse the broker's native authentication method.");
    return;
  }
  // The login helper builds the address the login popup expects, from the values as Save would store them.
  std::unique_ptr<BrokerLoginHelper> helper;
  if (broker_key_ == "shoonya")  // the login chosen here, saved or not
    helper = std::make_unique<ShoonyaLoginHelper>(
        client_id.toStdString(), secret_key_entry->text().trimmed().toStdString(),
        redirect_entry->text().trimmed().toStdString(), std::map<std::string, std::string>{},
        hint_key() == SHOONYA_QUICKAUTH_HINT ? ShoonyaLogin::QuickAuth : ShoonyaLogin::OAuth);
  else
    helper = BrokerLoginHelper::for_broker(broker_key_.toStdString(), client_id.toStdString(),
                                           secret_key_entry->text().trimmed().toStdString(),
                                           redirect_entry->text().trimmed().toStdString());
  // A missing helper, a helper without a browser login and an empty address all end in the same
  // message below.
  const std::string url = helper && helper->has_login_url() ? helper->generate_login_url() : std::string();
  // The helper is needed for the address alone, so it is cleaned up before any box opens.
  if (helper) helper->cleanup();
  if (url.empty()) {
    information(this, "Info",
                "No browser login URL for " + broker_key_ + ".\nUse the broker's native authentication method.");
    return;
  }
  // Strict parsing takes the address as it is and gives an invalid URL for a malformed one; the
  // tolerant default would quietly alter it.
  QDesktopServices::openUrl(QUrl(q(url), QUrl::StrictMode));
  information(this, "Login URL Opened",
              "Please complete the login in your browser.\n\nAfter successful login, you'll be redirected with a "
              "code.\nSome brokers require you to paste this code back into the app.");
}

void BrokerageSettingDialog::_open_help() {
  if (!help_url_.isEmpty()) QDesktopServices::openUrl(QUrl(help_url_));
}

void BrokerageSettingDialog::_test_connection() {
  try {
    if (client_id_entry->text().trimmed().isEmpty()) {
      warning(this, "Missing", MISSING_CLIENT_ID);
      return;
    }
    information(this, "Test Connection",
                "Connection test initiated.\n\nThis would verify:\n• API credentials are valid\n• Network "
                "connectivity to broker\n• Token validity (if exists)");
  } catch (const std::exception& e) {
    critical(this, "Connection Failed", q(e.what()));
  }
}

void BrokerageSettingDialog::_telegram_failed(const QString& text) { critical(this, TELEGRAM_FAILED, text); }

// Checks the input, then sends one message on the worker. The button is disabled and
// telegram_testing_ is set for as long as the send is out. Both are put back by the posted step,
// or right here when the worker did not start.
void BrokerageSettingDialog::_test_telegram() {
  if (telegram_testing_) return;
  // Read before the worker starts, because widgets belong to the GUI thread; the worker gets
  // copies.
  const QString bot_token = bot_token_entry->text().trimmed();
  const QString chat_id = chat_id_entry->text().trimmed();
  if (bot_token.isEmpty() || chat_id.isEmpty()) {
    warning(this, "Missing Credentials", "Please enter both Bot Token and Chat ID before testing.");
    return;
  }
  // Only the Bot API's own token shape goes into the request path.
  static const QRegularExpression token_shape("^[0-9]+:[A-Za-z0-9_-]+$");
  // Digits, a colon, then letters, digits, "_" or "-". "12:ab-c" passes; "12:ab/c" fails, since a
  // slash would change the path, and so does "bot12:ab", as the "bot" prefix is added when the
  // request is built.
  if (!token_shape.match(bot_token).hasMatch()) {
    _telegram_failed("The bot token is not a valid Telegram bot token.");
    return;
  }
  // The send waits up to its limit: on a worker, the button saying so.
  telegram_testing_ = true;
  telegram_button->setEnabled(false);
  telegram_button->setText(TELEGRAM_TESTING);
  // Everything the send needs is captured by value, the time limit included, so the worker's own
  // part reads no member of the dialog.
  const bool started = telegram_worker_.start([this, token = bot_token.toStdString(), chat = chat_id.toStdString(),
                                               limit = telegram_limit_](const PopupWorker::Post& post) {
    // The outcome travels as a reply plus an error text. An exception is turned into that text,
    // and the posted step runs on both ways and can put the button back.
    HttpResponse reply;
    std::string error;
    try {
      // The address can be set in the configuration. A value that is not a string, or is empty,
      // gives way to the default, and trailing slashes are dropped because the path added below
      // begins with one.
      Json base_value = config_crud().get(TELEGRAM_API_BASE_KEY, Json(std::string(TELEGRAM_API_BASE_DEFAULT)));
      std::string base = base_value.is_string() && !base_value.get<std::string>().empty()
                             ? base_value.get<std::string>()
                             : std::string(TELEGRAM_API_BASE_DEFAULT);
      while (!base.empty() && base.back() == '/') base.pop_back();
      Json body = Json::object();
      body["chat_id"] = chat;
      body["text"] =
          "✅ *Kestrelvane Test Message*\nTelegram integration is working correctly.\nYou will receive trade alerts "
          "here.";
      body["parse_mode"] = "Markdown";
      body["disable_web_page_preview"] = true;
      const HttpClient client;
      reply = client.post_json(base + "/bot" + token + "/sendMessage", body, {}, limit);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Touches the widgets only in the posted step and not in the worker's own part.
    post([this, token, reply = std::move(reply), error = std::move(error)] {
      // The flag and the button go back first, because _telegram_answer() opens a modal box and
      // returns when the user closes it. The signal follows after that, with the result.
      telegram_testing_ = false;
      // Null once the error page has replaced the dialog.
      if (telegram_button) {
        telegram_button->setText(TELEGRAM_TEXT);
        telegram_button->setEnabled(true);
      }
      emit telegram_test_finished(_telegram_answer(token, reply, error));
    });
  });
  // No posted step will come in this case, so the button has to be put back here.
  if (!started) {
    telegram_testing_ = false;
    telegram_button->setText(TELEGRAM_TEXT);
    telegram_button->setEnabled(true);
  }
}

// Turns the outcome into one box and one result, true only for HTTP 200. The tests run from the
// outside in: an exception in the worker, a timeout, a failed connection, any other transport
// failure, and only then the status. The status means something only once a reply has arrived.
bool BrokerageSettingDialog::_telegram_answer(const std::string& token, const HttpResponse& reply,
                                              const std::string& error) {
  // The token is part of the request address, so an error text or a reply may repeat it. Texts
  // from outside pass through clean() before they are shown or logged.
  const std::vector<std::string> secrets = {token};
  auto clean = [&](const std::string& text) { return q(redact(text, secrets)); };
  try {
    if (!error.empty()) throw std::runtime_error(error);
    if (reply.timed_out()) {
      _telegram_failed("Request timed out. Check your internet connection.");
      return false;
    }
    // The link failed, not the token: say how.
    if (reply.connection_failed()) {
      _telegram_failed("Connection error:\n" + q(failure_words(reply)) + "\n\n" + clean(reply.error));
      return false;
    }
    // Thrown to reach the common catch below, which cleans, logs and shows the text.
    if (!reply.transport_ok()) throw std::runtime_error(failure_words(reply) + ": " + reply.error);
    if (reply.status == 200) {
      brokerage_setting_gui_log().info("[_test_telegram] Test message sent OK");
      information(this, "Telegram Test Passed ✅",
                  "A test message was sent successfully to your Telegram chat.\nCheck your Telegram app to confirm.");
      return true;
    }
    const auto answer = reply.json();
    // An answer that is not JSON did not come in the Bot API's form, so its body is not shown: a
    // 502 gives "HTTP 502: the reply is not JSON".
    if (!answer) throw std::runtime_error("HTTP " + std::to_string(reply.status) + ": the reply is not JSON");
    // The raw body is what remains to show when the JSON is no object or has no description.
    std::string description = reply.body;
    if (answer->is_object() && answer->contains("description")) {
      const Json& d = (*answer)["description"];
      // A description that is not a string is shown as its JSON text, so the number 5 reads "5".
      description = d.is_string() ? d.get<std::string>() : d.dump();
    }
    const QString shown = clean(description);
    brokerage_setting_gui_log().warning("[_test_telegram] HTTP {}: {}", reply.status, shown.toStdString());
    _telegram_failed("Telegram returned an error:\n\n" + shown +
                     "\n\nCommon causes:\n• Bot Token is wrong or revoked\n• Chat ID is incorrect (use a negative "
                     "number for groups)\n• Bot was never started — send /start to your bot first");
  } catch (const std::exception& e) {
    const QString text = clean(e.what());
    brokerage_setting_gui_log().error("[_test_telegram] Unexpected error: {}", text.toStdString());
    _telegram_failed(text);
  }
  return false;
}

// --- save ---------------------------------------------------------------------------------

void BrokerageSettingDialog::_save() {
  // Leaves when a save is already running, after cleanup() has dropped the model, or when the
  // error page has removed the button.
  if (_save_in_progress || !setting_ || !save_button) return;
  if (broker_key_.trimmed().isEmpty()) {
    critical(this, "Error", "Please select a broker.");
    return;
  }
  const QString client_id = client_id_entry->text().trimmed();
  const QString secret_key = secret_key_entry->text().trimmed();
  // The client ID is the one field that must be filled; an empty secret is accepted. The check
  // comes before operation_started, so a refused input sends no signal.
  if (client_id.isEmpty()) {
    _style_entry(client_id_entry, true);
    critical(this, "Error", "Client ID / API Key cannot be empty.");
    return;
  }
  emit operation_started();
  // Set together with the disabled button. The flag also lets closeEvent() log a close in the
  // middle of a save.
  _save_in_progress = true;
  save_button->setEnabled(false);
  save_button->setText("⏳ Saving...");
  _set_status({}, {});

  struct Values {
    std::string key, client_id, secret_key, redirect, bot, chat;
  };
  // Taken before the model is touched, so that the catch can put these values back. The order of
  // the initialisers must follow the members of Values.
  const Values before{setting_->broker_type(),      setting_->client_id(),          setting_->secret_key(),
                      setting_->redirect_uri(),     setting_->telegram_bot_token(), setting_->telegram_chat_id()};
  // Used in both directions: once with the new values and, after a failure, with the earlier ones.
  // A new field has to be added here, in Values and in both initialisers.
  auto put = [this](const Values& v) {
    setting_->set_broker_type(v.key);
    setting_->set_client_id(v.client_id);
    setting_->set_secret_key(v.secret_key);
    setting_->set_redirect_uri(v.redirect);
    setting_->set_telegram_bot_token(v.bot);
    setting_->set_telegram_chat_id(v.chat);
  };
  const std::string key = broker_key_.toStdString();
  try {
    const Values now{key, client_id.toStdString(), secret_key.toStdString(),
                     redirect_entry->text().trimmed().toStdString(), bot_token_entry->text().trimmed().toStdString(),
                     chat_id_entry->text().trimmed().toStdString()};
    // save() stores what the model holds, so the model must be changed first. Other holders of the
    // shared model see the new values from here on.
    put(now);
    if (!setting_->save()) throw std::runtime_error("Failed to save to database");
    // A bot token and chat ID given here are meant to send: the switch the
    // setup wizard leaves off without them follows.
    if (!now.bot.empty() && !now.chat.empty() && (now.bot != before.bot || now.chat != before.chat) &&
        !Config().set("telegram_enabled", true))
      throw std::runtime_error("Failed to switch Telegram notifications on");
    // Written only while Shoonya is selected, so saving another broker leaves the stored login
    // choice as it was.
    if (key == "shoonya" &&
        !set_shoonya_login(hint_key() == SHOONYA_QUICKAUTH_HINT ? ShoonyaLogin::QuickAuth : ShoonyaLogin::OAuth))
      throw std::runtime_error("Failed to save the Shoonya login choice");
    brokerage_setting_gui_log().info("Brokerage settings saved for {}", setting_->broker_type());
    _set_status("✓ Settings saved successfully!", "GREEN");
    save_button->setText("✓ Saved!");
    // Remembered, so a theme change during the short wait before closing keeps the green button.
    save_look_ = "saved";
    _style_save_button(save_look_);
    // Reads the token record again, so the status matches what was just saved. A failed read shows
    // "Unknown Token Status" and does not turn the save into a failure.
    _update_token_status(!setting_->reload_token());
    emit settings_saved(setting_);
    emit operation_finished();
    _save_in_progress = false;
    // The delay leaves the success text visible for a moment. The save button stays disabled
    // meanwhile, so a second click cannot save again. With the dialog as context object, the timer
    // does nothing if the dialog is destroyed first.
    QTimer::singleShot(ACCEPT_DELAY_MS, this, [this] { accept(); });
  } catch (const std::exception& e) {
    // The caller's model holds only what is stored.
    put(before);
    const QString error = q(e.what());
    brokerage_setting_gui_log().error("Failed to save settings: {}", e.what());
    _set_status("✗ Save failed: " + error, "RED");
    // The form is made usable and operation_finished is sent before the box below opens, because
    // that box blocks until it is closed.
    save_button->setEnabled(true);
    save_button->setText(SAVE_TEXT);
    save_look_ = "normal";
    _style_save_button(save_look_);
    _save_in_progress = false;
    emit operation_finished();
    critical(this, "Save Error", "Could not save settings:\n" + error);
  }
}

// --- closing ------------------------------------------------------------------------------

void BrokerageSettingDialog::cleanup() {
  // Runs its body once, however often it is called.
  if (cleaned_) return;
  cleaned_ = true;
  brokerage_setting_gui_log().info("[BrokerageSettingGUI] Starting cleanup");
  // A Telegram test still out answers no closed window.
  telegram_worker_.release();
  // The step that would reset the flag and the button may no longer run after the release, so it
  // is done here.
  telegram_testing_ = false;
  if (telegram_button) {
    telegram_button->setText(TELEGRAM_TEXT);
    telegram_button->setEnabled(true);
  }
  // Gives up this dialog's share of the model; other holders keep theirs. From here on _save()
  // returns at its first test.
  setting_.reset();
  brokerage_setting_gui_log().info("[BrokerageSettingGUI] Cleanup completed");
}

// Closing is not refused during a save, only logged. The cleanup comes before the base class
// handles the event.
void BrokerageSettingDialog::closeEvent(QCloseEvent* event) {
  if (_save_in_progress) brokerage_setting_gui_log().warning("Closing while save in progress");
  cleanup();
  event->accept();
  ThemedDialog::closeEvent(event);
}

// --- looks ----------------------------------------------------------------------------------

void BrokerageSettingDialog::_set_status(const QString& text, const QString& colour_token) {
  if (!status_label) return;
  status_label->setText(text);
  status_colour_ = colour_token;
  status_label->setStyleSheet(colour_token.isEmpty()
                                  ? QString()
                                  : QString("color: %1; font-weight: bold;").arg(q(_c()->get(colour_token.toStdString()))));
}

void BrokerageSettingDialog::_style_entry(QLineEdit* entry, bool error) {
  if (!entry) return;
  // Removed first in either case, so an entry marked twice still stands in the list once.
  std::erase(error_entries_, entry);
  if (error) {
    error_entries_.push_back(entry);
    entry->setStyleSheet(QString("QLineEdit { border: %1px solid %2; }")
                             .arg(std::max(1, _sp()->get("SEPARATOR", 1)))
                             .arg(q(_c()->get("RED"))));
  } else {
    entry->setStyleSheet({});
  }
}

// "saved" gives the green look; any other value gives the normal blue one.
void BrokerageSettingDialog::_style_save_button(const QString& look) {
  if (!save_button) return;
  const auto c = _c();
  auto col = [&](const char* name) { return q(c->get(name)); };
  const bool saved = look == "saved";
  // White, shaded where it must be to read on the fill (the dark theme's blue is a light one).
  auto white_on = [&](const char* name) { return readable_on(QColor(Qt::white), QColor(col(name))).name(); };
  const char* rest = saved ? "GREEN" : "BLUE";
  const char* hover = saved ? "GREEN" : "BLUE_DARK";
  // The button stays disabled after a successful save, so the disabled rule has to be green as
  // well, or "Saved!" would appear greyed out. The arguments fill %1 to %6 in one call: fill,
  // hover fill, disabled fill, disabled text, text, hover text.
  save_button->setStyleSheet(
      QString("QPushButton { background: %1; color: %5; border: none; border-radius: 6px; padding: 8px 16px; "
              "font-weight: bold; } QPushButton:hover { background: %2; color: %6; } QPushButton:disabled "
              "{ background: %3; color: %4; }")
          .arg(col(rest), col(hover), saved ? col("GREEN") : col("BG_PANEL"),
               saved ? white_on("GREEN") : col("TEXT_DISABLED"), white_on(rest), white_on(hover)));
}

bool BrokerageSettingDialog::eventFilter(QObject* watched, QEvent* event) {
  // Acts on the release, as a button would, and returns true so that the label does not handle the
  // event too. Everything else goes to the base class.
  if (watched == help_link && event->type() == QEvent::MouseButtonRelease) {
    _open_help();
    return true;
  }
  return ThemedDialog::eventFilter(watched, event);
}

// Styles the whole dialog again from the current theme. Besides colours it restores state: the
// history colour, the status line, the look of the save button and the fields marked as wrong.
void BrokerageSettingDialog::apply_theme(const QString& unused) {
  ThemedDialog::apply_theme(unused);
  // There is no card before _build_ui() has run or on the error page, and so nothing to style.
  if (!card_) return;
  const auto c = _c();
  auto col = [&](const char* name) { return q(c->get(name)); };
  // Set on the dialog, this reaches the widgets inside it; the more specific styles set on single
  // widgets below take precedence over it.
  setStyleSheet(QString("QLineEdit, QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                        "padding: 6px; } QLineEdit:focus, QLineEdit:hover, QComboBox:focus, QComboBox:hover "
                        "{ border: 1px solid %4; } QLineEdit:disabled { color: %5; } QComboBox QAbstractItemView "
                        "{ background: %1; color: %2; selection-background-color: %6; } QLabel { color: %2; }")
                    .arg(col("BG_INPUT"), col("TEXT_MAIN"), col("BORDER"), col("BORDER_FOCUS"), col("TEXT_DISABLED"),
                         col("BG_SELECTED")) +
                make_scrollbar_ss());
  if (tabs) apply_tab_style(tabs, "BLUE");
  for (QLabel* t : card_titles_) t->setStyleSheet(QString("color: %1; font-weight: bold;").arg(col("TEXT_MAIN")));
  for (QLabel* d : dim_labels_) d->setStyleSheet(QString("color: %1;").arg(col("TEXT_DIM")));
  for (QLabel* l : form_labels_) l->setStyleSheet(QString("color: %1;").arg(col("TEXT_MAIN")));
  if (help_link)
    help_link->setStyleSheet(QString("color: %1; text-decoration: underline;").arg(col("BLUE")));
  if (history_label && !history_colour_.isEmpty())
    history_label->setStyleSheet(QString("color: %1;").arg(q(c->get(history_colour_.toStdString()))));
  if (status_label) _set_status(status_label->text(), status_colour_);
  // One string for the three neutral buttons. The border colour, %3, also serves as the hover
  // fill.
  const QString neutral =
      QString("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 8px 14px; } "
              "QPushButton:hover { background: %3; border: 1px solid %4; } QPushButton:disabled { background: %5; "
              "color: %6; }")
          .arg(col("BG_HOVER"), col("TEXT_MAIN"), col("BORDER"), col("BORDER_FOCUS"), col("BG_PANEL"),
               col("TEXT_DISABLED"));
  for (QPushButton* b : neutral_buttons_)
    if (b) b->setStyleSheet(neutral);
  // Rests on the dark blue and turns to the lighter one on hover, the reverse of the save button.
  // Each fill gets its own readable text colour.
  if (telegram_button)
    telegram_button->setStyleSheet(
        QString("QPushButton { background: %1; color: %5; border: none; border-radius: 6px; padding: 8px 16px; } "
                "QPushButton:hover { background: %2; color: %6; } QPushButton:disabled { background: %3; color: %4; }")
            .arg(col("BLUE_DARK"), col("BLUE"), col("BG_PANEL"), col("TEXT_DISABLED"),
                 readable_on(QColor(Qt::white), QColor(col("BLUE_DARK"))).name(),
                 readable_on(QColor(Qt::white), QColor(col("BLUE"))).name()));
  _style_save_button(save_look_);
  // Walks over a copy, because _style_entry() removes the entry from error_entries_ and adds it
  // again, which would invalidate the iterators of a loop over the list itself.
  for (QLineEdit* e : std::vector<QLineEdit*>(error_entries_)) _style_entry(e, true);
}

}  // namespace kestrelvane
