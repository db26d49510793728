/*
 * Logs a user in to a broker from a modal dialog: it shows the login URL, takes the pasted code
 * and any extra secret, and trades them for an access token. BrokerLoginHelper supplies the URL,
 * labels and exchange, and its auth_method() decides which fields exist and how input is checked.
 * _start_exchange starts a TokenExchangeWorker, whose signals bring progress and the result back
 * to the GUI thread, where _on_exchange_complete saves the token. helper_ is shared with the
 * worker and must exist before _build_ui runs. Leaving during an exchange hands the thread to
 * thread_keeper().
 */
#include "gui/brokerage_settings/Brokerloginpopup.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "broker/BrokerLoginHelper.h"
#include "broker/brokerage_setting.h"
#include "Utils/notifier.h"
#include "gui/gui_logging.h"
#include "gui/brokerage_settings/dialog_parts.h"
#include "gui/contrast.h"
#include "gui/prompter.h"
#include "gui/thread_keeper.h"

namespace kestrelvane {
namespace {

// The logger is made on the first call. Both the GUI thread and the worker's run() come here,
// which C++ allows because a local static is initialised under a lock.
const Logger& broker_login_popup_log() {
  static const Logger logger = get_logger("gui.brokerage_settings.login_popup");
  return logger;
}

QString login_q(const std::string& s) { return QString::fromStdString(s); }

// Every holder of the helper shares it; the last one to let go runs its cleanup.
std::shared_ptr<BrokerLoginHelper> shared_helper(std::unique_ptr<BrokerLoginHelper> helper) {
  // The custom deleter ties cleanup() to the last release, so a worker that outlives the popup
  // still has a usable helper. The cleanup therefore runs on whichever thread drops the last
  // share.
  return std::shared_ptr<BrokerLoginHelper>(helper.release(), [](BrokerLoginHelper* h) {
    h->cleanup();
    delete h;
  });
}

// The value of the first known code key present in a form-encoded text.
std::optional<QString> code_in_pairs(const QString& pairs) {
  // The order here is the priority, whatever the order in the text: "token=abc&auth_code=xyz"
  // gives xyz, because auth_code is looked for first.
  static const char* const KEYS[] = {"auth_code", "code", "request_token", "token", "authorization_code"};
  QString form = pairs;
  // QUrlQuery leaves a plus sign as it is, while form encoding uses it for a space. Replacing it
  // before the decoding keeps an encoded plus intact: "a+b" becomes "a b", but "a%2Bb" becomes
  // "a+b".
  form.replace('+', ' ');
  const QUrlQuery query(form);
  const auto items = query.queryItems(QUrl::FullyDecoded);
  for (const char* key : KEYS)
    for (const auto& [name, value] : items)
      if (name == key && !value.isEmpty()) return value;
  return std::nullopt;
}

}  // namespace

// --- worker ---------------------------------------------------------------------

TokenExchangeWorker::TokenExchangeWorker(std::shared_ptr<BrokerLoginHelper> helper, QString code,
                                         std::optional<QString> password, QObject* parent)
    : QThread(parent), helper_(std::move(helper)), code_(std::move(code)), password_(std::move(password)) {}

// Runs on the worker thread and touches no widget; all it learns goes out through signals.
// run_finished carries either a token with an empty error, or an empty token with the reason, and
// the popup tells the two apart by the error text. Standard exceptions are turned into a failure
// report here, since one escaping run() would end the program.
void TokenExchangeWorker::run() {
  if (!helper_) {
    emit run_finished({}, "Login helper is not initialized");
    return;
  }
  try {
    emit progress(30, "Authenticating…");
    std::optional<std::string> password;
    // An unset password means the broker has no such field, while an empty one means the field was
    // left blank. The optional keeps the two apart on the way to the helper.
    if (password_) password = password_->toStdString();
    const auto token = helper_->exchange_code_for_token(code_.toStdString(), password);
    emit progress(100, "Done");
    if (token) {
      emit run_finished(login_q(*token), {});
    } else {
      // No token and no exception means the helper declined the login. Its own reason is
      // preferred, and the general sentence stands in when it gave none, so the popup still sees a
      // non-empty error.
      const std::string reason = helper_->last_error();
      emit run_finished({}, reason.empty()
                                ? QString("Authentication failed — please check your credentials and try again.")
                                : login_q(reason));
    }
  } catch (const std::exception& e) {
    broker_login_popup_log().error("[TokenExchangeWorker.run] {}", e.what());
    emit run_finished({}, login_q(e.what()));
  }
}

// --- popup ------------------------------------------------------------------------

BrokerLoginPopup::BrokerLoginPopup(QWidget* parent, std::shared_ptr<BrokerageSetting> brokerage_setting,
                                   const QString& reason, std::shared_ptr<Notifier> notifier)
    : ThemedDialog(parent, "BROKER LOGIN", "BL",
                   reason.trimmed().isEmpty() ? QSize(800, 700) : QSize(800, 750), true),
      setting_(std::move(brokerage_setting)),
      notifier_(std::move(notifier)),
      reason_(reason.trimmed()) {
  // The steps below depend on each other: the helper first, because the tabs read it without a
  // null check; then the widgets; then the URL, which is written into them; and last the theme,
  // which styles what exists. A standard exception from any step replaces the window's content
  // with the error card instead of leaving the constructor.
  try {
    std::string key, client_id, secret_key, redirect_uri;
    if (setting_) {
      key = setting_->broker_type();
      client_id = setting_->client_id();
      secret_key = setting_->secret_key();
      redirect_uri = setting_->redirect_uri();
    }
    // Reached with an empty key both when there is no setting and when the setting names no
    // broker.
    if (key.empty()) key = "fyers";
    helper_ = shared_helper(BrokerLoginHelper::for_broker(key, client_id, secret_key, redirect_uri));
    setModal(true);
    _build_ui();
    connect(this, &BrokerLoginPopup::error_occurred, this, &BrokerLoginPopup::_on_error);
    // Only the status word is logged; the message text is left out.
    connect(this, &BrokerLoginPopup::token_refreshed, this,
            [](const QString&, const QString& status) { broker_login_popup_log().info("Token refresh notification: {}", status.toStdString()); });
    _generate_login_url();
    apply_theme();
    broker_login_popup_log().info("BrokerLoginPopup initialized for {} (auth: {})", display_name().toStdString(),
               method().toStdString());
  } catch (const std::exception& e) {
    broker_login_popup_log().critical("[BrokerLoginPopup.__init__] Failed to initialize login dialog: {}", e.what());
    _build_error_ui();
  }
}

// Covers a popup destroyed without being closed. After an earlier reject() or cleanup()
// token_worker is already null, so the second release does nothing.
BrokerLoginPopup::~BrokerLoginPopup() { _release_worker(); }

// The fallback names here and in method() serve the time when helper_ is null, such as after
// cleanup() or when the helper could not be created.
QString BrokerLoginPopup::display_name() const { return helper_ ? login_q(helper_->broker_display_name()) : "Broker"; }
QString BrokerLoginPopup::method() const { return helper_ ? login_q(helper_->auth_method()) : "oauth"; }

// Replaces whatever the constructor had built so far with a short failure card. Setting failed_
// also makes _start_exchange refuse to run.
void BrokerLoginPopup::_build_error_ui() {
  failed_ = true;
  for (QObject* child : children())
    if (child->isWidgetType()) delete child;
  // A widget accepts a new layout only when it has none, so the old one has to go before the
  // card's layout is installed.
  delete layout();
  auto* outer = new QVBoxLayout(this);
  auto* card = new ModernCard(this, true);
  auto* inner = new QVBoxLayout(card);
  auto* text = new QLabel("❌ Failed to initialize login dialog.\nPlease check the logs.", card);
  text->setAlignment(Qt::AlignCenter);
  inner->addWidget(text);
  auto* close = create_modern_button("Close", false, {}, card);
  // The slot is virtual, so naming QDialog::reject still runs this class's own reject().
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  inner->addWidget(close, 0, Qt::AlignCenter);
  outer->addWidget(card);
  setMinimumSize(400, 200);
  // These pointers referred to the child widgets of the old window. Nulling them keeps the "if
  // (widget)" tests elsewhere truthful, and a null card_ makes apply_theme stop after the base
  // class's part. A widget member added to this class belongs in this list too.
  code_entry = password_entry = nullptr;
  url_box = nullptr;
  copy_button = open_button = clear_button = login_button = cancel_button = nullptr;
  notify_check = nullptr;
  telegram_status = status_label = nullptr;
  progress_bar = nullptr;
  tabs = nullptr;
  banner = nullptr;
  card_ = nullptr;
  banner_title_ = banner_reason_ = nullptr;
  step_headers_.clear();
  hints_.clear();
  card_titles_.clear();
}

// Builds the window from top to bottom: title bar, optional banner, tabs, progress, status and
// buttons. It needs helper_ to be set, because the login and information tabs call it directly.
void BrokerLoginPopup::_build_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 20);
  card_ = new ModernCard(this, true);
  outer->addWidget(card_);
  auto* root = new QVBoxLayout(card_);
  root->setContentsMargins(0, 0, 0, 12);
  root->addWidget(build_title_bar({}, {}, [this] { reject(); }));
  root->addWidget(make_separator(card_));

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 8, 16, 0);
  root->addLayout(body);
  // The banner exists only when the caller gave a reason that is not blank. The constructor tests
  // the same trimmed text to start the window 50 pixels taller, at 750 instead of 700, so both
  // tests should change together.
  if (!reason_.isEmpty()) {
    banner = new QFrame(card_);
    banner->setObjectName("sessionBanner");
    auto* row = new QHBoxLayout(banner);
    row->addWidget(new QLabel("⚠️", banner), 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    banner_title_ = new QLabel("Session expired — re-login required", banner);
    banner_reason_ = wrapped(reason_, banner);
    lines->addWidget(banner_title_);
    lines->addWidget(banner_reason_);
    row->addLayout(lines, 1);
    body->addWidget(banner);
  }
  tabs = new QTabWidget(card_);
  tabs->addTab(_build_login_tab(), "🔑 Login");
  tabs->addTab(_build_notifications_tab(), "📱 Notifications");
  tabs->addTab(_build_info_tab(), "ℹ️ Information");
  body->addWidget(tabs, 1);

  progress_bar = new QProgressBar(card_);
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  // Hidden until _start_exchange shows it; _reset_ui hides it again after a failure.
  progress_bar->setVisible(false);
  body->addWidget(progress_bar);
  status_label = new QLabel(card_);
  status_label->setAlignment(Qt::AlignCenter);
  // The status can carry words from the broker or from an exception, so it is shown as plain text
  // and any markup in it is not rendered.
  status_label->setTextFormat(Qt::PlainText);
  status_label->setWordWrap(true);
  body->addWidget(status_label);

  auto* buttons = new QHBoxLayout;
  clear_button = create_modern_button("✖ Clear", false, {}, card_);
  login_button = create_modern_button("🔒 Complete Login", true, {}, card_);
  cancel_button = create_modern_button("✕ Cancel", false, {}, card_, true);
  buttons->addWidget(clear_button);
  buttons->addWidget(login_button);
  buttons->addStretch();
  buttons->addWidget(cancel_button);
  body->addLayout(buttons);
  connect(clear_button, &QPushButton::clicked, this, &BrokerLoginPopup::_clear_inputs);
  connect(login_button, &QPushButton::clicked, this, &BrokerLoginPopup::_start_exchange);
  connect(cancel_button, &QPushButton::clicked, this, &BrokerLoginPopup::reject);
  // As the dialog's default button it also answers the Enter key, so a code can be pasted and sent
  // without the mouse.
  login_button->setDefault(true);
}

// Builds the two-step page from the helper's answers. Which widgets exist depends on the broker,
// so the rest of the class tests url_box, code_entry, password_entry and the URL buttons before
// using them.
QWidget* BrokerLoginPopup::_build_login_tab() {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  const bool has_url = helper_->has_login_url();

  auto* step1 = new ModernCard(page);
  auto* c1 = new QVBoxLayout(step1);
  auto* h1 = new QLabel("Step 1: Generate Login URL", step1);
  step_headers_ << h1;
  c1->addWidget(h1);
  auto* hint1 = wrapped(login_q(helper_->step1_hint()), step1);
  hints_ << hint1;
  c1->addWidget(hint1);
  // A broker without a login URL gets the hint alone. _generate_login_url asks the same question
  // and returns early, so login_url stays unset as well.
  if (has_url) {
    auto* row = new QHBoxLayout;
    url_box = new QTextEdit(step1);
    url_box->setReadOnly(true);
    url_box->setAcceptRichText(false);
    url_box->setMaximumHeight(2 * 36);
    copy_button = create_modern_button("📋 Copy", false, {}, step1);
    copy_button->setMaximumWidth(80);
    row->addWidget(url_box, 1);
    row->addWidget(copy_button, 0, Qt::AlignTop);
    c1->addLayout(row);
    open_button = create_modern_button("🌐 Open in Browser", false, {}, step1);
    c1->addWidget(open_button, 0, Qt::AlignRight);
    connect(copy_button, &QPushButton::clicked, this, &BrokerLoginPopup::_copy_url);
    connect(open_button, &QPushButton::clicked, this, &BrokerLoginPopup::_open_in_browser);
  }
  col->addWidget(step1);

  auto* step2 = new ModernCard(page);
  auto* c2 = new QVBoxLayout(step2);
  auto* h2 = new QLabel("Step 2: Complete Authentication", step2);
  step_headers_ << h2;
  c2->addWidget(h2);
  auto* hint2 = wrapped(login_q(helper_->step2_hint()), step2);
  hints_ << hint2;
  c2->addWidget(hint2);
  // The "password" method has no code to paste, so the field is left out and _start_exchange then
  // works with an empty entry.
  if (method() != "password") {
    auto* label = new QLabel(login_q(helper_->code_entry_placeholder()), step2);
    label->setObjectName("codeEntryLabel");
    c2->addWidget(label);
    code_entry = new QLineEdit(step2);
    code_entry->setPlaceholderText("Paste code or redirect URL here");
    // With the "static" method the pasted text is the access token itself, so it is masked; codes
    // of the other methods stay readable.
    if (method() == "static") code_entry->setEchoMode(QLineEdit::Password);
    c2->addWidget(code_entry);
  }
  // Asked separately from the method, so a broker may show the code field, this one, or both.
  if (helper_->needs_password_field()) {
    auto* label = new QLabel(login_q(helper_->password_field_label()), step2);
    label->setObjectName("passwordLabel");
    c2->addWidget(label);
    password_entry = new QLineEdit(step2);
    password_entry->setEchoMode(QLineEdit::Password);
    password_entry->setPlaceholderText(login_q(helper_->password_field_placeholder()));
    c2->addWidget(password_entry);
  }
  col->addWidget(step2);
  col->addStretch();
  return scrollable(page);
}

// Shows whether Telegram is set up and offers the tick that governs this popup's own messages. The
// state is read once here; a later change of the setting is not reflected in an open popup.
QWidget* BrokerLoginPopup::_build_notifications_tab() {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  const bool configured = setting_ && setting_->is_telegram_configured();

  auto* settings = new ModernCard(page);
  auto* c1 = new QVBoxLayout(settings);
  auto* t1 = new QLabel("📱 Notification Settings", settings);
  card_titles_ << t1;
  c1->addWidget(t1);
  notify_check = new QCheckBox("Send Telegram notification on token expiry", settings);
  // Starts ticked only when Telegram is configured. The tick is read when an exchange ends and
  // covers the success message as well as the failure one.
  notify_check->setChecked(configured);
  c1->addWidget(notify_check);
  auto* hint = wrapped(
      "When enabled, you'll receive a Telegram notification whenever your token expires and needs renewal.", settings);
  hints_ << hint;
  c1->addWidget(hint);
  col->addWidget(settings);

  auto* status = new ModernCard(page);
  auto* c2 = new QVBoxLayout(status);
  auto* t2 = new QLabel("📊 Current Status", status);
  card_titles_ << t2;
  c2->addWidget(t2);
  // The missing setting is tested first, since configured is false in that case too and would
  // otherwise give the less exact text.
  telegram_status = new QLabel(!setting_    ? "⚠️ Telegram settings not available"
                               : configured ? "✅ Telegram notifications configured"
                                            : "⚠️ Telegram not configured",
                               status);
  // Stored on the label so that apply_theme can choose green or orange at each theme change, even
  // after cleanup() has let go of setting_.
  telegram_status->setProperty("ok", configured);
  c2->addWidget(telegram_status);
  col->addWidget(status);

  auto* about = new ModernCard(page);
  auto* c3 = new QVBoxLayout(about);
  auto* t3 = new QLabel("📘 About Token Expiry Notifications", about);
  card_titles_ << t3;
  c3->addWidget(t3);
  c3->addWidget(wrapped("• " + display_name() + " access tokens expire periodically.\n"
                        "• You will get an alert as soon as your token expires.\n"
                        "• Configure Telegram under Settings → Brokerage Settings.\n"
                        "• The alert tells you when a new login is needed.",
                        about));
  col->addWidget(about);
  col->addStretch();
  return scrollable(page);
}

// Builds one card for each title and text pair. The texts come partly from the helper, so the
// steps described here agree with those on the login tab.
QWidget* BrokerLoginPopup::_build_info_tab() {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  QString issues =
      "• Wrong Client ID or Secret Key: check them in Settings → Brokerage Settings.\n"
      "• Most tokens expire at midnight: log in each morning before the market opens.";
  // Only these three methods add hints of their own; others, such as "static", show just the two
  // general lines above.
  const QString m = method();
  if (m == "oauth")
    issues += "\n• Auth codes are valid for about 60 seconds: paste them promptly.\n"
              "• The Redirect URI must match the one registered with the broker exactly.";
  else if (m == "totp")
    issues += "\n• Your device clock must be synchronised for TOTP codes to work.\n"
              "• The TOTP secret (base32) stored in the Redirect URI field must be correct.";
  else if (m == "password")
    issues += "\n• The year of birth stored in the Redirect URI field must match the registered one.";
  const std::pair<QString, QString> cards[] = {
      {"🔐 What is this dialog?",
       display_name() + " needs authentication before orders can be placed.\nThis dialog walks you through the "
                        "login steps.\nAuthentication method: " + m.toUpper()},
      {login_q(helper_->step1_title()), login_q(helper_->step1_hint())},
      {login_q(helper_->step2_title()), login_q(helper_->step2_hint())},
      {"🔑 What happens after I click 'Complete Login'?",
       "Your credentials are used to obtain an access token on a background thread.\nThe token is stored in the "
       "database and used for all later broker calls.\nIf the login fails, check your credentials and try again.\n"
       "Tokens usually expire at the end of the trading day."},
      {"📱 Token Expiry Notifications",
       "See the Notifications tab to be alerted on Telegram when your token expires."},
      {"⚠️ Common Issues", issues},
      {"📋 Credentials used",
       "The Client ID, Secret Key and Redirect URI come from your brokerage settings.\nChange them under Settings → "
       "Brokerage Settings."},
  };
  for (const auto& [title, text] : cards) {
    auto* card = new ModernCard(page);
    auto* c = new QVBoxLayout(card);
    auto* t = new QLabel(title, card);
    t->setObjectName("infoTitle");
    // Registered so that apply_theme colours these titles together with those of the notifications
    // tab.
    card_titles_ << t;
    c->addWidget(t);
    auto* b = wrapped(text, card);
    b->setObjectName("infoBody");
    c->addWidget(b);
    col->addWidget(card);
  }
  col->addStretch();
  return scrollable(page);
}

// The null test matters on the error card, which has no status label.
void BrokerLoginPopup::_set_status(const QString& text) {
  if (status_label) status_label->setText(text);
}

// Fills login_url and the box for brokers that have a login address. Failures are caught here and
// shown in the status line, so a bad URL leaves the dialog usable instead of bringing up the
// constructor's error card.
void BrokerLoginPopup::_generate_login_url() {
  if (!helper_ || !helper_->has_login_url()) return;
  try {
    const std::string url = helper_->generate_login_url();
    // login_url stays unset on this path, which is what makes Copy and Open answer with a message
    // instead of acting on an empty address.
    if (url.empty()) {
      _set_status("⚠️ Could not generate login URL — check credentials in Settings");
      return;
    }
    // Copy and Open use this stored value and do not read the text box, which is there for display
    // only.
    login_url = login_q(url);
    if (url_box) url_box->setPlainText(*login_url);
    _set_status("✅ Login URL generated");
  } catch (const std::exception& e) {
    _set_status(QString("❌ ") + e.what());
  }
}

void BrokerLoginPopup::_copy_url() {
  if (!login_url) {
    warning(this, "Warning", "No URL to copy");
    return;
  }
  QApplication::clipboard()->setText(*login_url);
  _set_status("📋 URL copied to clipboard");
  // Having the popup as context drops the call if the popup is destroyed within the two seconds.
  QTimer::singleShot(2000, this, [this] { _set_status({}); });
}

void BrokerLoginPopup::_open_in_browser() {
  if (!login_url) {
    critical(this, "Error", "Login URL is unavailable.");
    return;
  }
  QDesktopServices::openUrl(QUrl(*login_url));
  _set_status("🌐 Browser opened");
}

// Empties the inputs only; the login URL and the status stay. Either field may be absent,
// depending on the broker's method.
void BrokerLoginPopup::_clear_inputs() {
  if (code_entry) code_entry->clear();
  if (password_entry) password_entry->clear();
}

// Turns pasted text into an auth code, or returns an empty string when none is found. It tries a
// bare code, then the query part, then the fragment, and last accepts text that does not look like
// an address or a parameter list. _start_exchange treats the empty result as invalid input.
QString BrokerLoginPopup::_extract_code(const QString& text) {
  try {
    if (text.isEmpty()) return {};
    const QString s = text.trimmed();
    if (s.isEmpty()) return {};
    // Text made up only of these characters cannot be an address with parameters, so it is
    // returned as it stands. The pattern is static and so compiled once.
    static const QRegularExpression bare("^[A-Za-z0-9._-]+$");
    if (bare.match(s).hasMatch()) return s;
    // An access token is the result of a login, not a code to exchange. One mention of it rejects
    // the whole text, so "?access_token=abc&code=xyz" gives nothing even though a code is present.
    if (s.contains("access_token")) {
      broker_login_popup_log().warning("Input contains access_token — user should paste the auth code / redirect URL");
      return {};
    }
    const int hash = s.indexOf('#');
    const int question_mark = s.indexOf('?');
    // A question mark after the hash belongs to the fragment and does not start a query.
    if (question_mark >= 0 && (hash < 0 || question_mark < hash)) {
      // The query ends where the fragment begins. In "app?code=abc#top" the question mark is at 3
      // and the hash at 12, so 12 - 3 - 1 = 8 characters are taken from position 4: "code=abc".
      const QString query = s.mid(question_mark + 1, hash < 0 ? -1 : hash - question_mark - 1);
      if (auto code = code_in_pairs(query)) return *code;
    }
    // Some logins return their values after the hash. This is also reached when a query was
    // present but held no known key, so "app?state=1#code=abc" still gives abc.
    if (hash >= 0) {
      if (auto code = code_in_pairs(s.mid(hash + 1))) return *code;
    }
    // Catches codes with characters outside the bare pattern: "abc/def" is returned whole. Text
    // with a question mark or an equals sign was meant to hold named values, and no known one was
    // found, so it gives nothing.
    if (!s.contains('?') && !s.contains('=')) return s;
    return {};
  } catch (...) {
    return {};
  }
}

// Checks the input by method, then hands it to a new worker. Each refusal happens before any state
// changes, so the user can correct the field and press the button again. The first test keeps a
// second exchange from starting while one is running.
void BrokerLoginPopup::_start_exchange() {
  if (_exchange_in_progress || !helper_ || failed_) return;
  const QString m = method();
  const QString entry = code_entry ? code_entry->text().trimmed() : QString();
  std::optional<QString> password;
  if (helper_->needs_password_field() && password_entry) {
    const QString pin = password_entry->text().trimmed();
    // A blank value is refused only for "totp"; for other methods it is passed on as an empty
    // string and the helper decides.
    if (pin.isEmpty() && m == "totp") {
      warning(this, "Input Needed", "Please enter your " + login_q(helper_->password_field_label()) + ".");
      return;
    }
    password = pin;
  }
  QString code;
  if (m == "oauth") {
    if (entry.isEmpty()) {
      warning(this, "Input Needed", "Please paste the auth code or full redirected URL.");
      return;
    }
    // For oauth the extraction serves as a check. Its result is sent only when it equals the
    // entry; otherwise the whole pasted text goes to the helper.
    const QString extracted = _extract_code(entry);
    if (extracted.isEmpty()) {
      critical(this, "Invalid Input",
               "Could not extract auth code from your input.\nPaste the full redirected URL, or just the code value.");
      return;
    }
    // Measures the extracted code and not the pasted address, so a long URL holding a code of 9
    // characters is refused while one of 10 passes.
    if (extracted.size() < 10) {
      critical(this, "Invalid Input", "Auth code seems too short — please check and try again.");
      return;
    }
    // A pasted address goes whole, so the helper can check the state it issued.
    code = extracted == entry ? extracted : entry;
  } else if (m == "static") {
    // A blank entry falls back to the secret key held by the helper, so a token already stored
    // there can be used without pasting it again.
    code = entry.isEmpty() ? login_q(helper_->secret_key()).trimmed() : entry;
    if (code.isEmpty()) {
      warning(this, "Input Needed", "Please paste the access token.");
      return;
    }
  } else {
    // Other methods pass the entry on unchecked. It may be empty, as it is for "password", which
    // has no code field.
    code = entry;
  }

  try {
    // Set before the worker exists and cleared on the result, on a failed start and in
    // _release_worker. operation_started is likewise answered by operation_finished when the
    // exchange completes or its start fails.
    _exchange_in_progress = true;
    emit operation_started();
    login_button->setEnabled(false);
    clear_button->setEnabled(false);
    progress_bar->setValue(10);
    progress_bar->setVisible(true);
    _set_status("⏳ Processing authentication…");
    // The worker gets no parent here, so destroying the popup does not destroy a thread that may
    // still be running. It takes its own share of the helper for the same reason.
    token_worker = new TokenExchangeWorker(helper_, code, password);
    // The signals are emitted on the worker thread while the popup lives on the GUI thread, so Qt
    // queues them and the slots may touch widgets. Connecting before start() makes sure that no
    // early report is missed.
    connect(token_worker, &TokenExchangeWorker::progress, this, &BrokerLoginPopup::_on_progress);
    connect(token_worker, &TokenExchangeWorker::run_finished, this, &BrokerLoginPopup::_on_exchange_complete);
    connect(token_worker, &TokenExchangeWorker::error_occurred, this, [this](const QString& error) {
      broker_login_popup_log().error("Worker error: {}", error.toStdString());
      emit error_occurred(error);
    });
    token_worker->start();
    broker_login_popup_log().info("Token exchange started");
  } catch (const std::exception& e) {
    emit error_occurred(QString("Exchange failed: ") + e.what());
    _exchange_in_progress = false;
    emit operation_finished();
    _reset_ui();
  }
}

// The bar starts at 10 in _start_exchange and the worker then reports 30 and 100. A direct call
// has no sender() and is accepted.
void BrokerLoginPopup::_on_progress(int percent, const QString& step) {
  if (sender() && sender() != token_worker) return;  // a report queued before the worker was let go
  if (progress_bar) progress_bar->setValue(percent);
  _set_status("⏳ " + step);
}

// Ends an exchange on the GUI thread. It lets the worker go, then either reports the error and
// makes the form usable again, or saves the token, tells the listeners and closes the popup. A
// non-empty error alone marks a failure; the token is not examined.
void BrokerLoginPopup::_on_exchange_complete(const QString& token, const QString& error) {
  if (sender() && sender() != token_worker) {
    broker_login_popup_log().info("Login finished after the popup was closed");
    return;
  }
  if (TokenExchangeWorker* worker = token_worker) {
    // Cleared first, so that the popup no longer counts this worker as its own. The thread may
    // still be returning from run() at this point, so it is given to the keeper and not deleted
    // here.
    token_worker = nullptr;
    worker->stop();
    worker->disconnect(this);
    thread_keeper().adopt(worker);
  }
  try {
    if (!error.isEmpty()) {
      // This text stays on screen after _reset_ui, which clears only a status beginning with the
      // hourglass.
      _set_status("❌ " + error);
      if (notify_check && notify_check->isChecked()) _send_telegram_notification(false);
      // The flag and the controls are restored before the message is shown, so the form is ready
      // for another try once it is dismissed.
      _exchange_in_progress = false;
      _reset_ui();
      critical(this, "Login Failed",
               "Authentication failed.\n\nError: " + error + "\n\nPlease check your credentials and try again.");
      emit operation_finished();
      return;
    }
    // Without a setting nothing is saved, and the token reaches the caller only through
    // result_token and login_completed.
    if (setting_) {
      // Not every login yields a refresh token; a missing one is saved as an empty string.
      const auto refresh = helper_->refresh_token();
      if (!setting_->save_token(token.toStdString(), refresh.value_or(""), helper_->token_issued_at(),
                                helper_->token_expires_at()))
        broker_login_popup_log().error("Failed to save token to brokerage_setting: the token record could not be written");
    }
    if (notify_check && notify_check->isChecked()) _send_telegram_notification(true);
    // Set before login_completed is emitted, so a listener that reads result_token during the
    // signal finds the new token.
    result_token = token;
    _set_status("✅ Login successful!");
    progress_bar->setValue(100);
    emit login_completed(token);
    _exchange_in_progress = false;
    emit operation_finished();
    information(this, "Success", "Login successful! Token has been stored.");
    // _reset_ui is not called on success, so the login button stays disabled until the popup
    // accepts itself half a second later.
    QTimer::singleShot(500, this, [this] { accept(); });
  } catch (const std::exception& e) {
    _exchange_in_progress = false;
    // No _reset_ui is needed here: the constructor connected this signal to _on_error, which shows
    // the message and restores the controls.
    emit error_occurred(login_q(e.what()));
    emit operation_finished();
  }
}

// Brings the form back to its state before the exchange but keeps what the user typed, so a small
// mistake can be corrected without pasting again.
void BrokerLoginPopup::_reset_ui() {
  if (login_button) login_button->setEnabled(true);
  if (clear_button) clear_button->setEnabled(true);
  if (progress_bar) {
    progress_bar->setVisible(false);
    progress_bar->setValue(0);
  }
  // Only a message about work in progress is cleared; a result such as a failure text remains for
  // the user to read.
  if (status_label && status_label->text().startsWith("⏳")) status_label->clear();
}

// The common end for this popup's error_occurred signal. It resets the controls after showing the
// message, so callers that emit the signal need not do so themselves.
void BrokerLoginPopup::_on_error(const QString& error) {
  broker_login_popup_log().error("Error signal: {}", error.toStdString());
  critical(this, "Error", error);
  _reset_ui();
}

// Sends the outcome through the notifier and repeats it as token_refreshed. That signal is also
// emitted for a failure, so listeners must look at its second argument, "success" or "error".
// Without a notifier neither happens.
void BrokerLoginPopup::_send_telegram_notification(bool success) {
  if (!notifier_) return;
  if (success) {
    const QString text = "✅ *TOKEN REFRESHED*\n" + display_name() + " access token has been successfully renewed.";
    notifier_->notify_token_refreshed(text.toStdString());
    emit token_refreshed(text, "success");
  } else {
    const QString text = "❌ *TOKEN REFRESH FAILED*\nFailed to refresh " + display_name() + " token.";
    notifier_->notify_token_refresh_failed(text.toStdString());
    emit token_refreshed(text, "error");
  }
}

// Detaches the popup from a running exchange without waiting for it. Called from reject(),
// cleanup() and the destructor, in any order; a second call finds token_worker null and returns.
void BrokerLoginPopup::_release_worker() {
  TokenExchangeWorker* worker = token_worker;
  token_worker = nullptr;
  if (!worker) return;
  worker->stop();
  worker->disconnect(this);
  disconnect(worker, nullptr, this, nullptr);
  // With the popup's connections cut, this one leaves a trace in the log that the login did end.
  // It uses the keeper as context because the popup may be gone by then, and it logs neither the
  // token nor the error.
  connect(worker, &TokenExchangeWorker::run_finished, &thread_keeper(), [](const QString&, const QString&) {
    broker_login_popup_log().info("Login finished after the popup was closed");
  });
  // Destroying a QThread that is still running aborts the program, so the worker is handed over
  // instead of being deleted with the popup.
  thread_keeper().adopt(worker);
  _exchange_in_progress = false;
}

// Lets go of the worker and the shared objects, once only. Afterwards helper_ is null, so
// _start_exchange returns at once and display_name() falls back to "Broker".
void BrokerLoginPopup::cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  try {
    broker_login_popup_log().info("[BrokerLoginPopup] Starting cleanup");
    // A worker still running keeps its own share of the helper, so resetting helper_ below does
    // not pull it away in the middle of an exchange.
    _release_worker();
    helper_.reset();  // the helper's cleanup runs when the last holder lets go
    setting_.reset();
    notifier_.reset();
    broker_login_popup_log().info("[BrokerLoginPopup] Cleanup completed");
  } catch (const std::exception& e) {
    broker_login_popup_log().error("[BrokerLoginPopup.cleanup] {}", e.what());
  }
}

// Cancel, Escape and the title bar's callback arrive here. Unlike closeEvent it does not run
// cleanup(), so helper_, setting_ and notifier_ are kept.
void BrokerLoginPopup::reject() {
  // A running exchange is let go at once, so its late report reaches nothing here.
  _release_worker();
  ThemedDialog::reject();
}

void BrokerLoginPopup::closeEvent(QCloseEvent* event) {
  cleanup();
  ThemedDialog::closeEvent(event);
}

// Restyles the existing widgets from the current colour and type tokens and can be called again at
// each theme change. Widgets that depend on the broker or the reason are tested first, since they
// may not have been created.
void BrokerLoginPopup::apply_theme(const QString& unused) {
  ThemedDialog::apply_theme(unused);
  // The error card leaves card_ null, so only the base class's styling applies to it.
  if (!card_) return;
  const auto c = _c();
  const auto ty = _ty();
  auto col = [&](const char* name) { return login_q(c->get(name)); };
  const int xs = ty->size("SIZE_XS");
  const QString entry = QString("QLineEdit, QTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                "border-radius: 6px; padding: 6px; } QLineEdit:focus, QTextEdit:focus "
                                "{ border: 1px solid %4; }")
                            .arg(col("BG_INPUT"), col("TEXT_MAIN"), col("BORDER"), col("BORDER_FOCUS"));
  // Sets the defaults for the whole dialog. The sheets given to single widgets below win over it,
  // because a widget's own sheet takes precedence over its ancestors'.
  setStyleSheet(entry + QString(" QLabel { color: %1; } QCheckBox { color: %1; }").arg(col("TEXT_MAIN")) +
                make_scrollbar_ss());
  if (tabs) apply_tab_style(tabs, "BLUE");
  for (QLabel* h : step_headers_)
    h->setStyleSheet(QString("color: %1; font-weight: bold;").arg(col("BLUE")));
  for (QLabel* t : card_titles_) t->setStyleSheet(QString("color: %1; font-weight: bold;").arg(col("TEXT_MAIN")));
  for (QLabel* h : hints_) h->setStyleSheet(QString("color: %1;").arg(col("TEXT_DIM")));
  if (url_box)
    url_box->setStyleSheet(QString("QTextEdit { background: %1; color: %2; border: 1px solid %3; font-family: %4; "
                                   "font-size: %5pt; }")
                               .arg(col("BG_INPUT"), col("TEXT_MAIN"), col("BORDER"), login_q((*ty)["FONT_MONO"]))
                               .arg(xs));
  if (status_label) status_label->setStyleSheet(QString("color: %1;").arg(col("TEXT_DIM")));
  if (telegram_status)
    telegram_status->setStyleSheet(
        QString("color: %1;").arg(col(telegram_status->property("ok").toBool() ? "GREEN" : "ORANGE")));
  // The two banner labels are created together with the banner, so this one test covers all three.
  if (banner) {
    banner->setStyleSheet(QString("QFrame#sessionBanner { background: %1; border: 1px solid %2; border-radius: 6px; }")
                              .arg(col("BG_ROW_B"), col("RED")));
    banner_title_->setStyleSheet(QString("color: %1; font-weight: bold;").arg(col("RED")));
    banner_reason_->setStyleSheet(QString("color: %1; font-size: %2pt;").arg(col("ORANGE")).arg(xs));
  }
  if (progress_bar)
    progress_bar->setStyleSheet(QString("QProgressBar { background: %1; border: 1px solid %2; border-radius: 4px; "
                                        "color: %3; text-align: center; } QProgressBar::chunk { background: %4; }")
                                    .arg(col("BG_INPUT"), col("BORDER"), col("TEXT_MAIN"), col("BLUE")));
  const QString neutral = QString("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                                  "padding: 8px 14px; }")
                              .arg(col("BG_HOVER"), col("TEXT_MAIN"), col("BORDER"));
  for (QPushButton* b : {clear_button, copy_button, open_button})
    if (b) b->setStyleSheet(neutral);
  // The copy button is at most 80 pixels wide. Side padding of 14 and a border of 1 would leave 80
  // - 28 - 2 = 50 pixels for its text; padding of 4 leaves 70. The copy of the string keeps
  // neutral unchanged, as replace() edits in place.
  if (copy_button) copy_button->setStyleSheet(QString(neutral).replace("padding: 8px 14px", "padding: 8px 4px"));
  // White, shaded where it must be to read on the fill (the dark theme's blue and red are light ones).
  auto white_on = [&](const char* name) { return readable_on(QColor(Qt::white), QColor(col(name))).name(); };
  // The text colour is worked out separately for the normal and the hover fill, since a shade that
  // reads well on one may not on the other. The disabled look is the one seen while an exchange
  // runs.
  if (login_button)
    login_button->setStyleSheet(QString("QPushButton { background: %1; color: %5; border: none; border-radius: 6px; "
                                        "padding: 8px 16px; font-weight: bold; } QPushButton:hover { background: %2; "
                                        "color: %6; } QPushButton:disabled { background: %3; color: %4; }")
                                    .arg(col("BLUE"), col("BLUE_DARK"), col("BG_HOVER"), col("TEXT_DISABLED"),
                                         white_on("BLUE"), white_on("BLUE_DARK")));
  if (cancel_button)
    cancel_button->setStyleSheet(QString("QPushButton { background: %1; color: %3; border: none; border-radius: 6px; "
                                         "padding: 8px 16px; } QPushButton:hover { background: %2; color: %4; }")
                                     .arg(col("RED"), col("RED_BRIGHT"), white_on("RED"), white_on("RED_BRIGHT")));
}

}  // namespace kestrelvane
