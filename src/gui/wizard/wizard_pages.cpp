/*
 * Builds the wizard's pages on one skeleton: a page's constructor calls construct(), which lays
 * out the frame, runs the page's build() and then its restyle(). build() runs once, so a style
 * that must follow a theme change belongs in restyle(). Inputs are registered as wizard fields,
 * which is how a later page reads an earlier one: the risk page takes the chosen index that way,
 * and the completion page the Telegram entries. cleanup() nulls the input pointers without
 * deleting the widgets, so handlers test a pointer before they use it.
 */
#include "gui/wizard/wizard_pages.h"
#include "gui/gui_logging.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

#include "Utils/OptionUtils.h"
#include "broker/broker_hosts.h"
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/contrast.h"
#include "gui/max_options_text.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "gui/token_template.h"
#include "gui/wizard/wizard_styles.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"

namespace kestrelvane {
namespace {

namespace ws = wizard_styles;

const Logger& wizard_pages_log() {
  static const Logger logger = get_logger("gui.wizard.pages");
  return logger;
}

QString wizard_q(const std::string& s) { return QString::fromStdString(s); }

QString wizard_host_of(const std::string& url) {
  const QString host = QUrl(wizard_q(url)).host();
  return host.isEmpty() ? wizard_q(url) : host;
}

// Reads the spacing table at the moment of the call. Margins set with it in build() keep that
// value; a later change of the theme does not reach them.
int sp(const char* token) { return (*theme_manager().spacing())[token]; }

// This serves only as a placeholder. A field showing it still has an empty text(), so the sample
// is never collected as the user's input.
const QString WIZARD_SAMPLE_CALLBACK = "e.g. https://127.0.0.1/callback";

// Plain text keeps characters such as "<" from being read as markup and lets "\n" break a line.
// Without a parent the label belongs to whichever layout's widget it is added to.
QLabel* wrapped_label(const QString& text, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The box starts without a parent and is adopted when the caller adds it to a layout. Callers
// write titles with a single "&", as in "Stop Loss & Take Profit"; doubling it themselves would
// show two.
QGroupBox* group(const QString& title) {
  // "&&": a group title would take a lone "&" for the mark of a shortcut letter.
  auto* g = new QGroupBox(QString(title).replace('&', "&&"));
  g->setStyleSheet(ws::group_box());
  return g;
}

// Creating the layout on the box also installs it there. A widget takes one layout, so a box gets
// either this or group_list(), and only once.
QFormLayout* group_form(QGroupBox* g) {
  auto* form = new QFormLayout(g);
  form->setContentsMargins(sp("PAD_LG"), sp("PAD_MD"), sp("PAD_LG"), sp("PAD_MD"));
  form->setVerticalSpacing(sp("GAP_LG"));
  form->setHorizontalSpacing(sp("PAD_XL"));
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
  return form;
}

// The same margins as group_form(), for a box whose rows have no label column.
QVBoxLayout* group_list(QGroupBox* g) {
  auto* list = new QVBoxLayout(g);
  list->setContentsMargins(sp("PAD_LG"), sp("PAD_MD"), sp("PAD_LG"), sp("PAD_MD"));
  list->setSpacing(sp("GAP_MD"));
  return list;
}

// Labels in one form are given the same minimum width, which lines up the inputs beside them: 120
// on the broker and risk pages, 100 for trading, 80 for notifications.
QLabel* form_label(const QString& text, int min_width) {
  auto* l = new QLabel(text);
  l->setStyleSheet(ws::form_label(min_width));
  l->setMinimumWidth(min_width);
  return l;
}

// A bordered row of one check box, a stretch and a note.
QFrame* framed_strip(QCheckBox* box, const QString& note_text, const char* background, bool italic_note = true,
                     int note_padding = 0) {
  auto* frame = new QFrame;
  frame->setObjectName("framedStrip");
  frame->setStyleSheet(ws::framed_strip(background));
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(sp("PAD_LG"), sp("PAD_MD"), sp("PAD_LG"), sp("PAD_MD"));
  row->setSpacing(sp("GAP_MD"));
  row->addWidget(box);
  row->addStretch();
  auto* note = wrapped_label(note_text);
  // The padding is appended as a bare declaration, so ws::note() has to return declarations
  // without a selector block; after a closing brace it would not parse as part of the style.
  QString css = ws::note(italic_note);
  if (note_padding > 0) css += QString(" padding: %1px;").arg(note_padding);
  note->setStyleSheet(css);
  row->addWidget(note);
  return frame;
}

// Range comes before value because setValue() cuts to the range in force. With the range set to
// 0.1 to 50, a default of 60 becomes 50.00; set before the range, a value of 150 would be cut to
// Qt's initial maximum of 99.99, even where 200 is allowed.
QDoubleSpinBox* percent_spin(double lo, double hi, double value) {
  auto* s = new QDoubleSpinBox;
  s->setDecimals(2);
  s->setRange(lo, hi);
  s->setSingleStep(1.0);
  s->setSuffix(" %");
  s->setValue(value);
  return s;
}

// A missing key and a value that does not read as a number are treated alike: both give the
// fallback, so a page can still be built from an incomplete defaults table.
double default_of(const Json& table, const char* key, double fallback) {
  try {
    return table.at(key).get<double>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// --- broker tables -----------------------------------------------------------------------

namespace wizard {

// The qualified name is needed: an unqualified call would find this function itself and recurse
// without end.
const std::vector<QString>& BROKER_ORDER() { return kestrelvane::BROKER_ORDER(); }

// Each entry gives a label and a placeholder for the three credential fields, then the note below
// them, the note on logging in, and at the end whether the third field is switched off. The keys
// have to equal the item data of the broker list. "fyers" must stay in the map, as
// _update_broker_hints() falls back to it for an unknown key.
std::map<QString, BrokerHint> BROKER_HINTS() {
  {
    // The portal addresses come through broker_host(), so the notes name whatever host it returns.
    // The map is built anew at each call and reads them again.
    const QString fyers = wizard_host_of(broker_host("fyers", "portal", "https://myapi.fyers.in"));
    const QString kite = wizard_host_of(broker_host("zerodha", "portal", "https://developers.kite.trade"));
    const QString dhan = wizard_host_of(broker_host("dhan", "portal", "https://web.dhan.co"));
    const QString smartapi = wizard_host_of(broker_host("angelone", "portal", "https://smartapi.angelbroking.com"));
    std::map<QString, BrokerHint> h;
    h["fyers"] = {{"Client ID / App ID", "e.g. XY12345-100"},
                  {"App Secret", "From " + fyers},
                  {"Redirect URI", WIZARD_SAMPLE_CALLBACK},
                  "Redirect URI must match exactly what's registered on " + fyers,
                  "OAuth browser login required daily. Click 'Open Login URL' after saving.",
                  {},
                  false};
    h["zerodha"] = {{"API Key", "From " + kite},
                    {"API Secret", "From " + kite},
                    {"Redirect URL", WIZARD_SAMPLE_CALLBACK},
                    "Must match redirect URL registered in Kite developer console",
                    "OAuth browser login required daily. Token expires end-of-day.",
                    {},
                    false};
    // The only entry that switches the third field off. The page then clears and disables that
    // field, and the wizard collects an empty string for it.
    h["dhan"] = {{"Client ID", "Your Dhan client ID"},
                 {"Access Token", "Static token from " + dhan + " portal"},
                 {"Not required", "Leave blank for Dhan"},
                 "Dhan uses a static access token — no OAuth redirect needed.",
                 "Static token. No daily login required — just update when token expires.",
                 {},
                 true};
    // The third field is not a redirect address for every broker. Here it takes the TOTP secret,
    // and for "aliceblue" a joined username, password and year of birth, yet it travels as
    // redirect_uri throughout. Code that handles that value must therefore treat it as a possible
    // secret.
    h["angelone"] = {{"Client Code", "Your Angel One login ID (e.g. A123456)"},
                     {"API Key", "From SmartAPI developer portal"},
                     {"TOTP Secret", "Base32 TOTP secret from QR code scan"},
                     "TOTP secret from " + smartapi + " — scan QR with authenticator",
                     "TOTP-based. No browser needed. Call broker.login(password='MPIN') at startup.",
                     {},
                     false};
    h["upstox"] = {{"API Key", "From Upstox developer console"},
                   {"API Secret", "From Upstox developer console"},
                   {"Redirect URI", WIZARD_SAMPLE_CALLBACK},
                   "Must match redirect URI registered in Upstox developer console",
                   "OAuth browser login required daily. Token expires end-of-day.",
                   {},
                   false};
    // The OAuth login, Shoonya's default; the QuickAuth one is chosen in the brokerage settings.
    h["shoonya"] = {{"User ID | Client ID", "e.g. FA12345|FA12345_U (pipe-separated)"},
                    {"Client Secret", "The secret code shown with your Client ID on trade.shoonya.com"},
                    {"Redirect URI", WIZARD_SAMPLE_CALLBACK},
                    "Must match the redirect URL registered for your API key on trade.shoonya.com.",
                    "OAuth browser login each day. QuickAuth (password + TOTP) can be chosen in Brokerage Settings.",
                    {},
                    false};
    h["aliceblue"] = {{"App ID", "From Alice Blue developer console"},
                      {"API Secret", "From Alice Blue developer console"},
                      {"username|password|YOB", "e.g. AB12345|secretcode|1990"},
                      "Store as pipe-separated: username|password|YearOfBirth. YOB used as 2FA answer.",
                      "Fully automated login. Call broker.login() at startup each day.",
                      {},
                      false};
    h["flattrade"] = {{"User ID | API Key", "e.g. FL12345|demoauth (pipe-separated)"},
                      {"API Secret", "From Flattrade Pi → Create New API Key"},
                      {"Redirect URI", WIZARD_SAMPLE_CALLBACK},
                      "Must match redirect URI registered in Flattrade Pi API settings.",
                      "OAuth token from browser. Call broker.set_session(token=...) after redirect. Zero brokerage!",
                      {},
                      false};
    return h;
  }
}

// A lookup that gives 65 is shown as "65 units". If it throws, the field shows a dash, so the
// exception does not reach the page that is being built.
QString lot_size_text(const QString& derivative) {
  try {
    return QString::number(OptionUtils::get_lot_size(derivative.toStdString(), 0)) + " units";
  } catch (const std::exception&) {
    return "—";
  }
}

}  // namespace wizard

// --- the common skeleton -----------------------------------------------------------------

WizardPageBase::WizardPageBase(const char* class_name, QWidget* parent)
    : QWizardPage(parent), class_name_(class_name) {}

// The connected lambdas end in restyle(), which belongs to the derived page. That part is already
// gone when this runs, so the connections are cut here and not left to the QObject destructor.
WizardPageBase::~WizardPageBase() {
  QObject::disconnect(theme_conn_);
  QObject::disconnect(density_conn_);
}

// Called from the body of each page's constructor and not from the base constructor, where a
// virtual call would not yet reach the page's own build(). Exceptions stop here: the page is
// emptied and stays in the wizard as a blank one, with built_ still false.
void WizardPageBase::construct(const QString& title, const QString& subtitle, const WizardPageOptions& options,
                               int spacing, bool end_with_stretch) {
  const std::string tag = std::string("[") + class_name_ + ".__init__] ";
  try {
    theme_conn_ = connect(&theme_manager(), &ThemeManager::theme_changed, this, [this] { apply_theme(); });
    density_conn_ = connect(&theme_manager(), &ThemeManager::density_changed, this, [this] { apply_theme(); });
    setTitle(title);
    setSubTitle(subtitle);
    auto* layout = new QVBoxLayout(this);
    // The flag chooses more than the stretch: with it the content also goes into a scroll area.
    // From here on "layout" means the one inside the scrolled body, while the page's own layout()
    // is still the outer one, which holds only the scroll area.
    if (end_with_stretch) {
      layout->setContentsMargins(0, 0, 0, 0);
      auto* scroll = new QScrollArea(this);
      scroll->setObjectName("pageScroll");
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      // The selectors name the two widgets, so the transparent background does not spread to the
      // controls inside them.
      scroll->setStyleSheet("QScrollArea#pageScroll, QWidget#pageBody { background: transparent; }");
      auto* body = new QWidget;
      body->setObjectName("pageBody");
      layout->addWidget(scroll);
      layout = new QVBoxLayout(body);
      // The body must have its layout before it is handed over; with a layout added afterwards, Qt
      // would not show it. The scroll area owns the body from now on.
      scroll->setWidget(body);
    }
    layout->setContentsMargins(2 * sp("PAD_XL"), sp("PAD_XL"), 2 * sp("PAD_XL"), sp("PAD_XL"));
    layout->setSpacing(spacing);
    // Throws once the frame is in place, so a forced failure goes through the same tearing down as
    // a real one.
    if (options.fail) throw std::runtime_error("page construction failed (test hook)");
    build(layout);
    // Comes after build() so that it takes the spare height below the content and keeps the
    // content at the top.
    if (end_with_stretch) layout->addStretch();
    // This handles its own exceptions. A style that fails is logged, but the page still counts as
    // built.
    apply_theme();
    built_ = true;
    wizard_pages_log().info("{}Initialized successfully", tag);
  } catch (const std::exception& e) {
    wizard_pages_log().error("{}Failed: {}", tag, e.what());
    // The pointers are dropped before the widgets they refer to are deleted. Only direct children
    // are listed, because each takes its subtree with it and a recursive list would lead to
    // widgets already gone. The layout goes last; it is not a widget and so is not in that list.
    drop_references();
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    delete layout();
  }
}

// After cleanup() the input pointers are null and a restyle would have nothing to work on, so the
// closing flag ends it first.
void WizardPageBase::apply_theme(const QString&) {
  if (closing_) return;
  try {
    restyle();
    wizard_pages_log().debug("[{}.apply_theme] Applied theme", class_name_);
  } catch (const std::exception& e) {
    wizard_pages_log().error("[{}.apply_theme] Failed: {}", class_name_, e.what());
  }
}

// The theme connections stay in place until the page is destroyed; closing_ is what silences them,
// so it is set before the pointers are dropped. The widgets stay on the page and are deleted with
// it.
void WizardPageBase::cleanup() {
  try {
    wizard_pages_log().info("[{}.cleanup] Starting cleanup", class_name_);
    closing_ = true;
    drop_references();
    wizard_pages_log().info("[{}.cleanup] Cleanup completed", class_name_);
  } catch (const std::exception& e) {
    wizard_pages_log().error("[{}.cleanup] Error: {}", class_name_, e.what());
  }
}

// --- disclaimer --------------------------------------------------------------------------

DisclaimerPage::DisclaimerPage(QWidget* parent, WizardPageOptions options)
    : WizardPageBase("DisclaimerPage", parent) {
  // Passes false because this page scrolls only its text, in an area of its own, and keeps the
  // warning and the acknowledgment in view.
  construct("⚠️ Important Disclaimer", "Please read and acknowledge the risks before proceeding", options,
            sp("PAD_LG"), false);
}

void DisclaimerPage::build(QVBoxLayout* layout) {
  auto* header = new QFrame;
  header->setObjectName("warningHeader");
  // A red tint fading to the right over the page; the heading reads on both ends, and so on all of it.
  const auto fill = [](int alpha) {
    return tinted_look(QColor(to_qstring((*_c())["RED"])), alpha, QColor(to_qstring((*_c())["BG_MAIN"]))).fill;
  };
  // The two strengths are 51 and 13 out of 255, a fifth and about a twentieth. The heading's
  // colour is chosen against both results, so other strengths must be set here, where the heading
  // follows, and not in the gradient below.
  const QColor strong = fill(0x33), faint = fill(0x0d);
  const QColor heading_colour = readable_on_all(QColor(to_qstring((*_c())["RED_BRIGHT"])), {strong, faint});
  // A and B are not theme tokens: they are supplied in the list at the end, beside the theme's own
  // values. Each extra ${...} name in such a sheet needs an entry there.
  header->setStyleSheet(fill_active_tokens(
      "QFrame#warningHeader { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 ${A}, stop:1 ${B}); "
      "border-radius: ${RADIUS_LG}px; border-left: ${PAD_SM}px solid ${RED_BRIGHT}; }",
      {{"A", to_std(strong.name())}, {"B", to_std(faint.name())}}));
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(sp("PAD_XL"), sp("PAD_LG"), sp("PAD_XL"), sp("PAD_LG"));
  hrow->setSpacing(sp("PAD_LG"));
  auto* icon = new QLabel("⚠️");
  icon->setStyleSheet(fill_active_tokens("color: ${RED_BRIGHT}; font-size: ${S}pt; padding-right: ${PAD_MD}px; "
                                         "background: transparent;",
                                         {{"S", std::to_string(2 * _ty()->size("SIZE_DISPLAY"))}}));
  auto* heading = new QLabel("RISK WARNING");
  heading->setStyleSheet(fill_active_tokens(
      "color: ${FG}; font-size: ${SIZE_XL}pt; font-weight: bold; background: transparent;",
      {{"FG", to_std(heading_colour.name())}}));
  hrow->addWidget(icon);
  hrow->addWidget(heading);
  hrow->addStretch();
  layout->addWidget(header);

  auto* frame = new QFrame;
  frame->setObjectName("disclaimerFrame");
  frame->setStyleSheet(fill_active_tokens(
      "QFrame#disclaimerFrame { background-color: ${BG_PANEL}; border: ${SEPARATOR}px solid ${BORDER}; "
      "border-radius: ${RADIUS_LG}px; }"));
  auto* frame_layout = new QVBoxLayout(frame);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("disclaimerScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content take the width of the view, which makes the long paragraphs wrap; with the
  // horizontal bar off, text that did not wrap could not be reached.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setStyleSheet(fill_active_tokens(
      "QScrollArea { background: transparent; border: none; }"
      "QScrollBar:vertical { width: ${ICON_MD}px; background: ${BG_MAIN}; border-radius: ${RADIUS_MD}px; }"
      "QScrollBar::handle:vertical { background: ${BORDER}; min-height: ${BTN_HEIGHT_SM}px; "
      "border-radius: ${RADIUS_MD}px; }"
      "QScrollBar::handle:vertical:hover { background: ${BORDER_STRONG}; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
  auto* content = new QWidget;
  content->setObjectName("disclaimerContent");
  content->setStyleSheet("QWidget#disclaimerContent { background: transparent; }");
  auto* cl = new QVBoxLayout(content);
  cl->setContentsMargins(sp("PAD_XL"), sp("PAD_XL"), sp("PAD_XL"), sp("PAD_XL"));
  cl->setSpacing(sp("PAD_LG"));
  static const std::pair<const char*, const char*> sections[] = {
      {"⚠️ TRADING RISK DISCLAIMER",
       "Trading in financial instruments, particularly options, involves substantial risk of loss and is not suitable "
       "for all investors. You should carefully consider whether trading is appropriate for you in light of your "
       "experience, objectives, financial resources, and risk tolerance."},
      {"💀 CAPITAL AT RISK",
       "You may sustain a total loss of your invested capital and potentially more. Never invest money you cannot "
       "afford to lose. Past performance does not guarantee future results."},
      {"📊 MARKET RISKS",
       "Market conditions can change rapidly due to economic, political, or technical factors. These changes can "
       "adversely affect trade outcomes regardless of strategy performance."},
      {"🔧 TECHNICAL RISKS",
       "This software relies on internet connectivity, broker APIs, and third-party services. Technical failures, "
       "connectivity issues, software bugs, or data inaccuracies may occur and affect trading results."},
      {"⚖️ NO ADVICE",
       "The developers and distributors of this software are not financial advisors. This software is a tool for "
       "executing your trading strategies, not financial advice. You are solely responsible for your trading "
       "decisions."},
      {"📜 LIMITATION OF LIABILITY",
       "To the maximum extent permitted by law, the developers and distributors shall not be liable for any direct, "
       "indirect, incidental, special, exemplary, or consequential damages arising from the use or inability to use "
       "this software."},
  };
  // The count comes from the table, so a section can be added or removed there without touching
  // the loop.
  const int n = static_cast<int>(std::size(sections));
  for (int i = 0; i < n; ++i) {
    const QString title = sections[i].first;
    // The test is on the capital letters of the title. Four of the six titles contain one of the
    // words and turn red; "NO ADVICE" and "LIMITATION OF LIABILITY" turn yellow. A reworded title
    // can therefore change its colour.
    const bool red = title.contains("RISK") || title.contains("CAPITAL");
    auto* t = new QLabel(title);
    t->setObjectName("sectionTitle");
    t->setStyleSheet(fill_active_tokens("color: ${C}; font-size: ${SIZE_MD}pt; font-weight: bold; "
                                        "padding-top: ${PAD_SM}px; background: transparent;",
                                        {{"C", (*_c())[red ? "RED_BRIGHT" : "YELLOW_BRIGHT"]}}));
    section_titles.push_back(t);
    cl->addWidget(t);
    auto* body = wrapped_label(sections[i].second);
    body->setStyleSheet(fill_active_tokens(
        "color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt; padding-left: ${PAD_LG}px; padding-right: ${PAD_LG}px; "
        "padding-bottom: ${PAD_MD}px; background: transparent;"));
    cl->addWidget(body);
    // Rules stand between sections and not after the last one: six sections give five rules, for i
    // from 0 to 4.
    if (i + 1 < n) {
      auto* rule = new QFrame;
      rule->setObjectName("sectionRule");
      rule->setFixedHeight(sp("SEPARATOR"));
      rule->setStyleSheet(fill_active_tokens("background-color: ${BORDER}; border: none;"));
      auto* holder = new QHBoxLayout;
      holder->setContentsMargins(sp("PAD_LG"), sp("PAD_SM"), sp("PAD_LG"), sp("PAD_SM"));
      holder->addWidget(rule);
      cl->addLayout(holder);
      ++rule_count;
    }
  }
  // Holds the text at the top when the view is taller than the content.
  cl->addStretch();
  scroll->setWidget(content);
  frame_layout->addWidget(scroll);
  // The stretch factor gives the text all spare height. construct() adds no stretch to this page,
  // so nothing else would claim it.
  layout->addWidget(frame, 1);

  auto* ack = new QFrame;
  ack->setObjectName("ackFrame");
  ack->setStyleSheet(fill_active_tokens(
      "QFrame#ackFrame { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER}; "
      "border-radius: ${RADIUS_LG}px; }"));
  auto* arow = new QHBoxLayout(ack);
  arow->setContentsMargins(sp("PAD_XL"), sp("PAD_LG"), sp("PAD_XL"), sp("PAD_LG"));
  arow->setSpacing(sp("PAD_LG"));
  // The box has no text of its own because a QCheckBox does not wrap it. The wording stands in
  // labels beside it, and a click on those does not tick the box.
  acknowledge_check = new QCheckBox;
  acknowledge_check->setMinimumSize(sp("ICON_XL"), sp("ICON_XL"));
  arow->addWidget(acknowledge_check, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(sp("PAD_XS"));
  auto* ack_title = new QLabel("ACKNOWLEDGMENT AND ACCEPTANCE");
  ack_title->setStyleSheet(
      fill_active_tokens("color: ${TEXT_MAIN}; font-size: ${SIZE_MD}pt; font-weight: bold; background: transparent;"));
  auto* ack_text = wrapped_label(
      "I have read, understood, and agree to all the terms and conditions above. I acknowledge that I am solely "
      "responsible for all trading decisions and any financial losses incurred while using this software. I confirm "
      "that I am aware of the risks involved in option trading and accept full responsibility.");
  ack_text->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt; background: transparent;"));
  texts->addWidget(ack_title);
  texts->addWidget(ack_text);
  arow->addLayout(texts, 1);
  layout->addWidget(ack);

  // The name has no trailing asterisk, so QWizard does not treat the field as mandatory; it is
  // isComplete() that holds the user on this page.
  registerField("disclaimer_acknowledged", acknowledge_check, "checked", SIGNAL(toggled(bool)));
  connect(acknowledge_check, &QCheckBox::stateChanged, this, &DisclaimerPage::_on_check_changed);
}

void DisclaimerPage::restyle() {
  if (!acknowledge_check) return;
  acknowledge_check->setStyleSheet(fill_active_tokens(
      "QCheckBox { background: transparent; }"
      "QCheckBox::indicator { width: ${ICON_LG}px; height: ${ICON_LG}px; border: ${SEPARATOR}px solid ${BORDER}; "
      "background-color: ${BG_MAIN}; border-radius: ${RADIUS_SM}px; }"
      "QCheckBox::indicator:checked { background-color: ${GREEN}; border-color: ${GREEN_BRIGHT}; }"
      "QCheckBox::indicator:hover { border-color: ${BORDER_FOCUS}; }"));
}

// QWizard enables Next only while this is true. Without the box, as on a page that failed to
// build, it stays false and the user cannot go past the disclaimer.
bool DisclaimerPage::isComplete() const { return acknowledge_check && acknowledge_check->isChecked(); }

void DisclaimerPage::_on_check_changed(int) {
  // QWizard asks isComplete() again only on this signal; without it Next would keep its old state
  // after a tick.
  try {
    emit completeChanged();
  } catch (const std::exception& e) {
    wizard_pages_log().error("[DisclaimerPage._on_check_changed] Failed: {}", e.what());
  }
}

// --- welcome -----------------------------------------------------------------------------

namespace {

// The fixed size keeps the frame square however much room the layout has; callers centre it with
// an alignment flag, since it cannot grow.
QFrame* icon_circle(const QString& emoji) {
  auto* circle = new QFrame;
  circle->setObjectName("iconContainer");
  circle->setFixedSize(120, 120);
  circle->setStyleSheet(ws::icon_circle());
  auto* l = new QVBoxLayout(circle);
  l->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(emoji);
  label->setAlignment(Qt::AlignCenter);
  l->addWidget(label);
  return circle;
}

// Hands back two things: the card, to be added to the page, and through "inner" its layout, to be
// filled by the caller. The card owns that layout. "inner" is written without a test and must
// point to a valid pointer.
QFrame* info_card(QVBoxLayout** inner) {
  auto* card = new QFrame;
  card->setObjectName("infoCard");
  card->setStyleSheet(ws::info_card());
  auto* l = new QVBoxLayout(card);
  l->setContentsMargins(sp("PAD_XL"), sp("PAD_XL"), sp("PAD_XL"), sp("PAD_XL"));
  l->setSpacing(sp("PAD_MD"));
  *inner = l;
  return card;
}

}  // namespace

WelcomePage::WelcomePage(QWidget* parent, WizardPageOptions options) : WizardPageBase("WelcomePage", parent) {
  construct("Welcome to Kestrelvane", "Let's get you started with your first-time setup", options, sp("PAD_LG"),
            true);
}

void WelcomePage::build(QVBoxLayout* layout) {
  layout->addWidget(icon_circle("📈"), 0, Qt::AlignHCenter);
  // Filled in by info_card(); what is added to it lands inside the card, while the card itself
  // still has to be added to the page below.
  QVBoxLayout* inner = nullptr;
  auto* card = info_card(&inner);
  auto* heading = new QLabel("<h2>Welcome to Kestrelvane!</h2>");
  heading->setTextFormat(Qt::RichText);
  heading->setAlignment(Qt::AlignCenter);
  heading->setStyleSheet(fill_active_tokens("color: ${TEXT_MAIN}; font-size: ${SIZE_XL}pt; font-weight: bold; "
                                            "padding-bottom: ${PAD_MD}px; background: transparent;"));
  inner->addWidget(heading);
  // This label is plain text, so its "\n" characters break lines. In a rich text label like the
  // heading above they would be folded into spaces.
  auto* text = wrapped_label(
      "Thank you for choosing Kestrelvane. This quick setup wizard will help you configure the basic settings to get "
      "started with automated trading.\n\n"
      "In the next few steps, you'll configure:\n"
      "• Your broker connection\n"
      "• Trading preferences\n"
      "• Risk management settings\n"
      "• Notification preferences\n\n"
      "The entire process takes about 2-3 minutes.");
  text->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt; background: transparent;"));
  inner->addWidget(text);
  layout->addWidget(card);

  // Not registered as a field; the wizard asks for it through isQuickSetup() when it collects the
  // setup.
  quick_check = new QCheckBox("✨ Use quick setup with recommended defaults");
  quick_check->setChecked(true);
  quick_check->setMinimumHeight(sp("BTN_HEIGHT_MD"));
  layout->addWidget(framed_strip(quick_check, "(Recommended for first-time users)", "BG_PANEL"));
}

void WelcomePage::restyle() {
  // The extra weight is appended as a complete rule, so ws::check_box() has to return rules with
  // selectors and not bare declarations.
  if (quick_check) quick_check->setStyleSheet(ws::check_box() + " QCheckBox { font-weight: bold; }");
}

// Without the box the answer is yes, the same as the box's starting state and the same as the
// wizard assumes when the whole page is missing.
bool WelcomePage::isQuickSetup() const {
  try {
    return !quick_check || quick_check->isChecked();
  } catch (const std::exception& e) {
    wizard_pages_log().error("[WelcomePage.isQuickSetup] Failed: {}", e.what());
    return true;
  }
}

// --- broker ------------------------------------------------------------------------------

BrokerConfigPage::BrokerConfigPage(QWidget* parent, WizardPageOptions options)
    : WizardPageBase("BrokerConfigPage", parent) {
  construct("Broker Configuration", "Connect to your brokerage account", options, sp("PAD_LG"), true);
  // Until the timer fires, the page shows a general prompt and an empty field note; then the notes
  // of the broker selected at that moment take their place. A page that failed to build has no
  // labels to fill, hence the test. The timer is tied to the page and does not fire after its
  // destruction, and closing() covers the time between cleanup and that.
  if (built()) {
    QTimer::singleShot(options.relabel_delay_ms, this, [this] {
      if (!closing()) _update_broker_hints();
    });
  }
}

void BrokerConfigPage::build(QVBoxLayout* layout) {
  auto* select = group("🏦 Select Your Broker");
  auto* list = group_list(select);
  broker_combo = new QComboBox;
  broker_combo->setMinimumHeight(sp("INPUT_HEIGHT"));
  // The key is kept as item data behind the visible text. The hints and the collected setup both
  // go by that key, so the display text can change freely.
  for (const auto& [key, text] : BROKER_DISPLAY_OPTIONS()) broker_combo->addItem(text, key);
  broker_combo->setCurrentIndex(0);
  list->addWidget(broker_combo);
  broker_note = wrapped_label("Select your broker to see specific credential requirements");
  // Reserves room for a longer note, so that the fields below move less when another broker brings
  // a text of a different length.
  broker_note->setMinimumHeight(2 * sp("INPUT_HEIGHT"));
  list->addWidget(broker_note);
  layout->addWidget(select);

  auto* creds = group("🔑 API Credentials");
  auto* form = group_form(creds);
  // The page keeps its own copy, read once. It has to be filled before the combo is connected and
  // before the timer runs, since both lead to a lookup in it.
  hints_ = wizard::BROKER_HINTS();
  const BrokerHint& fyers = hints_.at("fyers");
  client_id_label = form_label("Client ID / App ID:", 120);
  secret_key_label = form_label("App Secret:", 120);
  redirect_label = form_label("Redirect URI:", 120);
  client_id = new QLineEdit;
  client_id->setPlaceholderText("e.g. XY12345-100");
  secret_key = new QLineEdit;
  secret_key->setEchoMode(QLineEdit::Password);
  secret_key->setPlaceholderText(fyers.secret_key.second);
  redirect_uri = new QLineEdit;
  redirect_uri->setPlaceholderText(WIZARD_SAMPLE_CALLBACK);
  for (QLineEdit* e : {client_id.data(), secret_key.data(), redirect_uri.data()}) e->setMinimumHeight(sp("INPUT_HEIGHT"));
  form->addRow(client_id_label, client_id);
  form->addRow(secret_key_label, secret_key);
  form->addRow(redirect_label, redirect_uri);
  field_note = wrapped_label("");
  field_note->setMinimumHeight(2 * sp("INPUT_HEIGHT"));
  form->addRow(field_note);
  layout->addWidget(creds);

  save_creds = new QCheckBox("🔒 Save credentials (encrypted)");
  save_creds->setChecked(true);
  save_creds->setMinimumHeight(sp("INPUT_HEIGHT"));
  layout->addWidget(framed_strip(save_creds, "Credentials are stored securely in the local database", "BG_ROW_B",
                                 true, sp("PAD_XS")));

  // "broker" as a field is the position in the list and not the broker key; code that needs the
  // key reads the combo's current data. The page is not in a wizard yet at this point, so Qt holds
  // the fields back until addPage().
  registerField("broker", broker_combo, "currentIndex", SIGNAL(currentIndexChanged(int)));
  registerField("client_id", client_id, "text", SIGNAL(textChanged(QString)));
  registerField("secret_key", secret_key, "text", SIGNAL(textChanged(QString)));
  registerField("redirect_uri", redirect_uri, "text", SIGNAL(textChanged(QString)));
  registerField("save_creds", save_creds, "checked", SIGNAL(toggled(bool)));
  // Connected after the list is filled and its first item chosen, so that filling it does not run
  // the handler.
  connect(broker_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { _update_broker_hints(); });
}

// Runs once at the end of construction and again at each theme or density change. The two notes
// change their text elsewhere; only their look is set here.
void BrokerConfigPage::restyle() {
  if (broker_combo) broker_combo->setStyleSheet(ws::broker_list());
  for (QLineEdit* e : {client_id.data(), secret_key.data(), redirect_uri.data()})
    if (e) e->setStyleSheet(ws::credential_edit());
  if (save_creds) save_creds->setStyleSheet(ws::check_box());
  if (broker_note) {
    broker_note->setStyleSheet(fill_active_tokens(
        "color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; padding: ${PAD_MD}px; background-color: ${BG_ROW_B}; "
        "border-radius: ${RADIUS_MD}px; border-left: ${PAD_SM}px solid ${BLUE}; margin-top: ${PAD_XS}px;"));
  }
  if (field_note) field_note->setStyleSheet(ws::info_note("PAD_XS", "RADIUS_SM"));
}

// The labels and notes are not listed because _update_broker_hints(), which writes to them,
// returns first when broker_combo is null.
void BrokerConfigPage::drop_references() {
  broker_combo = nullptr;
  client_id = nullptr;
  secret_key = nullptr;
  redirect_uri = nullptr;
  save_creds = nullptr;
}

// Brings labels, placeholders, echo mode, the state of the third field and both notes into line
// with the selected broker. Client ID and secret typed so far are kept across a change of broker.
void BrokerConfigPage::_update_broker_hints() {
  try {
    if (!broker_combo) return;
    const QString key = broker_combo->currentData().toString();
    // A key without an entry gets the "fyers" hints, so the labels always come from a complete
    // entry.
    auto it = hints_.find(key);
    const BrokerHint& hint = it == hints_.end() ? hints_.at("fyers") : it->second;
    client_id_label->setText(hint.client_id.first + ":");
    secret_key_label->setText(hint.secret_key.first + ":");
    redirect_label->setText(hint.redirect_uri.first + ":");
    client_id->setPlaceholderText(hint.client_id.second);
    secret_key->setPlaceholderText(hint.secret_key.second);
    redirect_uri->setPlaceholderText(hint.redirect_uri.second);
    // A TOTP seed or a password is never shown in the clear.
    redirect_uri->setEchoMode(third_input_is_secret(key) ? QLineEdit::Password : QLineEdit::Normal);
    // The text is cleared as well as locked, so that a value meant for the previous broker does
    // not stay behind. Going from "fyers" to "dhan" and back leaves the field enabled but empty.
    if (hint.redirect_disabled) {
      redirect_uri->clear();
      redirect_uri->setEnabled(false);
    } else {
      redirect_uri->setEnabled(true);
    }
    field_note->setText("ℹ️ " + hint.redirect_note);
    broker_note->setText("ℹ️ " + hint.auth_note);
  } catch (const std::exception& e) {
    wizard_pages_log().error("[BrokerConfigPage._update_broker_hints] Failed: {}", e.what());
  }
}

// --- trading preferences -----------------------------------------------------------------

TradingPreferencesPage::TradingPreferencesPage(QWidget* parent, WizardPageOptions options)
    : WizardPageBase("TradingPreferencesPage", parent) {
  construct("Trading Preferences", "Configure your default trading settings", options, sp("PAD_LG"), true);
}

void TradingPreferencesPage::build(QVBoxLayout* layout) {
  // Starting values come from the defaults table of the daily-trade model; the second argument of
  // each value() call applies only where the table lacks the key.
  const Json& d = DailyTradeSetting::DEFAULTS;
  auto* mode = group("🎮 Trading Mode");
  auto* list = group_list(mode);
  mode_paper = new QRadioButton("📊 Paper Trading (simulated)");
  mode_live = new QRadioButton("💰 Live Trading (real money)");
  // Both buttons end up in the same group box, which makes them exclude each other. So mode_live
  // alone tells the mode, and only it is registered and read.
  mode_paper->setChecked(true);
  for (QRadioButton* r : {mode_paper.data(), mode_live.data()}) {
    r->setMinimumHeight(sp("BTN_HEIGHT_MD"));
    list->addWidget(r);
  }
  live_warning = wrapped_label("⚠️ Warning: Live trading uses real money");
  live_warning->setMinimumHeight(sp("INPUT_HEIGHT"));
  // Hidden because paper trading is the starting choice; the toggled handler further down shows it
  // and hides it again.
  live_warning->setVisible(false);
  list->addWidget(live_warning);
  layout->addWidget(mode);

  auto* instrument = group("📈 Instrument Preferences");
  auto* form = group_form(instrument);
  derivative_combo = new QComboBox;
  derivative_combo->addItems({"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX"});
  // A default that is not in the list falls back to the first item. The text "NIFTY50", used when
  // the table has no entry, is such a case: findText() gives -1 and the list starts at "NIFTY".
  const int preset = derivative_combo->findText(wizard_q(d.value("derivative", std::string("NIFTY50"))));
  derivative_combo->setCurrentIndex(preset >= 0 ? preset : 0);
  lot_size_display = new QLineEdit;
  lot_size_display->setReadOnly(true);
  // The figures in this text are typed in, whereas the field shows what get_lot_size() returns.
  // When a lot size changes, this text has to be changed as well.
  lot_size_display->setToolTip(
      "Lot size is fixed by SEBI for each index and cannot be edited.\n"
      "NIFTY=65  BANKNIFTY=30  FINNIFTY=60  MIDCPNIFTY=120  SENSEX=20");
  // This text lasts only until _update_lot_size() at the end of build() replaces it with the
  // exchange of the selected index.
  exchange = new QLineEdit(wizard_q(d.value("exchange", std::string("NSE"))));
  exchange->setPlaceholderText("e.g. NSE, BSE");
  // The index decides where its options trade: a free choice could store
  // SENSEX under NSE, which no later window can show.
  exchange->setReadOnly(true);
  exchange->setToolTip("Follows the derivative: SENSEX options trade on BSE, the others on NSE.");
  week = new QSpinBox;
  // Set before the value, which would otherwise be cut to the range a new spin box starts with.
  week->setRange(0, 53);
  week->setSuffix(" (0 = current)");
  week->setValue(static_cast<int>(d.value("week", 0)));
  form->addRow(form_label("Derivative:", 100), derivative_combo);
  form->addRow(form_label("Lot Size (Auto):", 100), lot_size_display);
  form->addRow(form_label("Exchange:", 100), exchange);
  form->addRow(form_label("Expiry Week:", 100), week);
  layout->addWidget(instrument);

  auto* history = group("📊 Historical Data");
  auto* hform = group_form(history);
  // One text serves both legs: arg() puts CALL or PUT in place of %1 and leaves the original
  // unchanged.
  const QString lookback_tip =
      "Number of strikes away from ATM for the %1 leg.\n"
      "0 = ATM  |  1 = one strike OTM  |  2 = two strikes OTM  …\n"
      "Positive values move further OTM (cheaper premium).";
  call_lookback = new QSpinBox;
  put_lookback = new QSpinBox;
  for (QSpinBox* s : {call_lookback.data(), put_lookback.data()}) {
    s->setRange(0, 10);
    s->setSuffix(" strike(s) from ATM");
  }
  call_lookback->setValue(static_cast<int>(d.value("call_lookback", 0)));
  put_lookback->setValue(static_cast<int>(d.value("put_lookback", 0)));
  call_lookback->setToolTip(lookback_tip.arg("CALL"));
  put_lookback->setToolTip(lookback_tip.arg("PUT"));
  hform->addRow(form_label("Call Lookback:", 100), call_lookback);
  hform->addRow(form_label("Put Lookback:", 100), put_lookback);
  layout->addWidget(history);

  sideway_check = new QCheckBox("Enable trading during sideways market (12:00–14:00)");
  sideway_check->setChecked(d.value("sideway_zone_trade", false));
  sideway_check->setMinimumHeight(sp("INPUT_HEIGHT"));
  layout->addWidget(
      framed_strip(sideway_check, "ℹ️ Allows trading during low-volatility period", "BG_ROW_B", false));

  // The field is a boolean: true stands for live and false for paper.
  registerField("trading_mode", mode_live, "checked", SIGNAL(toggled(bool)));
  registerField("derivative", derivative_combo, "currentText", SIGNAL(currentTextChanged(QString)));
  registerField("exchange", exchange, "text", SIGNAL(textChanged(QString)));
  registerField("week", week, "value", SIGNAL(valueChanged(int)));
  registerField("call_lookback", call_lookback, "value", SIGNAL(valueChanged(int)));
  registerField("put_lookback", put_lookback, "value", SIGNAL(valueChanged(int)));
  registerField("sideway_zone_trade", sideway_check, "checked", SIGNAL(toggled(bool)));

  // toggled reports both directions, so going back to paper hides the warning again.
  connect(mode_live, &QRadioButton::toggled, this, [this](bool on) {
    if (live_warning) live_warning->setVisible(on);
  });
  connect(derivative_combo, &QComboBox::currentTextChanged, this, [this] { _update_lot_size(); });
  // The combo got its value before the handler was connected, so the first fill has to be called
  // by hand.
  _update_lot_size();
}

// Both read-only fields follow the index through the same functions the wizard uses when it
// collects the setup, so the page shows what will be stored.
void TradingPreferencesPage::_update_lot_size() {
  if (lot_size_display && derivative_combo)
    lot_size_display->setText(wizard::lot_size_text(derivative_combo->currentText()));
  if (exchange && derivative_combo)
    exchange->setText(QString::fromStdString(OptionUtils::exchange_of(derivative_combo->currentText().toStdString())));
}

void TradingPreferencesPage::restyle() {
  for (QRadioButton* r : {mode_paper.data(), mode_live.data()})
    if (r) r->setStyleSheet(ws::radio_button());
  if (live_warning) live_warning->setStyleSheet(ws::live_warning());
  if (derivative_combo) derivative_combo->setStyleSheet(ws::input(true));
  if (exchange) exchange->setStyleSheet(ws::input());
  for (QSpinBox* s : {week.data(), call_lookback.data(), put_lookback.data()})
    if (s) s->setStyleSheet(ws::input());
  if (sideway_check) sideway_check->setStyleSheet(ws::check_box());
}

// With these null, restyle() and _update_lot_size() pass over them, even if the combo, which still
// exists, reports a change.
void TradingPreferencesPage::drop_references() {
  mode_paper = nullptr;
  mode_live = nullptr;
  derivative_combo = nullptr;
  lot_size_display = nullptr;
  exchange = nullptr;
  week = nullptr;
  call_lookback = nullptr;
  put_lookback = nullptr;
  sideway_check = nullptr;
}

// --- risk --------------------------------------------------------------------------------

RiskManagementPage::RiskManagementPage(QWidget* parent, WizardPageOptions options)
    : WizardPageBase("RiskManagementPage", parent) {
  construct("Risk Management", "Configure your risk parameters", options, sp("PAD_LG"), true);
}

void RiskManagementPage::build(QVBoxLayout* layout) {
  // Only the profit and stop-loss figures come from this table; the capital group starts from the
  // numbers written here.
  const Json& d = ProfitStoplossSetting::DEFAULTS;
  auto* capital = group("💰 Capital Allocation");
  auto* cform = group_form(capital);
  capital_reserve = new QSpinBox;
  // From 0 to 10,000,000 in steps of 10,000, starting at 500,000.
  capital_reserve->setRange(0, 10000000);
  capital_reserve->setSingleStep(10000);
  capital_reserve->setPrefix("₹ ");
  capital_reserve->setValue(500000);
  // Option units, as stored and as Daily Trade shows them; an entry buys the
  // whole lots they hold.
  max_options = new QSpinBox;
  // The range has to stand before set_index() runs below, because that sets a value which may
  // reach up to this maximum.
  max_options->setRange(1, MAX_OPTIONS_UNITS);
  max_options->setSuffix(" units");
  max_options->setToolTip("The most option units one entry may buy, in whole lots of the index.");
  max_options_note = wrapped_label({});
  max_options_note->setObjectName("maxOptionsNote");
  cform->addRow(form_label("Capital Reserve:", 120), capital_reserve);
  cform->addRow(form_label("Max Options/Trade:", 120), max_options);
  cform->addRow(max_options_note);
  // Gives the page a usable step, default and note before it is first reached; initializePage()
  // then puts in the index really chosen. The note label has to exist by now, as it is filled from
  // here.
  set_index("NIFTY");
  // A change counts as the user's unless set_index() is making it. Once edited_ is set, a change
  // of index leaves the number alone and only its step and note follow.
  connect(max_options, qOverload<int>(&QSpinBox::valueChanged), this, [this] {
    if (!setting_default_) edited_ = true;
    _update_max_options_note();
  });
  layout->addWidget(capital);

  auto* stops = group("🛑 Stop Loss & Take Profit");
  auto* sform = group_form(stops);
  profit_type = new QComboBox;
  profit_type->addItems({"STOP", "TRAILING", "FIXED"});
  const int preset = profit_type->findText(wizard_q(d.value("profit_type", std::string("STOP"))));
  profit_type->setCurrentIndex(preset >= 0 ? preset : 0);
  // The model's key for the stop loss is "stoploss_percentage", although the field and the setup
  // map call it "sl_percentage".
  tp_percentage = percent_spin(0.1, 100.0, default_of(d, "tp_percentage", 15.0));
  sl_percentage = percent_spin(0.1, 50.0, default_of(d, "stoploss_percentage", 7.0));
  sform->addRow(form_label("Profit Type:", 120), profit_type);
  sform->addRow(form_label("Take Profit:", 120), tp_percentage);
  sform->addRow(form_label("Stop Loss:", 120), sl_percentage);
  auto* warn = wrapped_label("⚠️ Stop loss is applied BELOW entry price for long positions");
  warn->setStyleSheet(ws::yellow_note());
  sform->addRow(warn);
  layout->addWidget(stops);

  // The group is kept as a member so that it can be hidden as a whole; its spin boxes keep their
  // values while hidden.
  trailing_group = group("📈 Trailing Settings");
  auto* tform = group_form(trailing_group);
  trailing_first = percent_spin(0.1, 50.0, default_of(d, "trailing_first_profit", 3.0));
  max_profit = percent_spin(0.1, 200.0, default_of(d, "max_profit", 30.0));
  profit_step = percent_spin(0.1, 20.0, default_of(d, "profit_step", 2.0));
  loss_step = percent_spin(0.1, 20.0, default_of(d, "loss_step", 2.0));
  tform->addRow(form_label("First Profit:", 120), trailing_first);
  tform->addRow(form_label("Max Profit:", 120), max_profit);
  tform->addRow(form_label("Profit Step:", 120), profit_step);
  tform->addRow(form_label("Loss Step:", 120), loss_step);
  layout->addWidget(trailing_group);

  // Field names are shared by the whole wizard, so a name taken here cannot be used again on
  // another page.
  registerField("capital_reserve", capital_reserve, "value", SIGNAL(valueChanged(int)));
  registerField("max_options", max_options, "value", SIGNAL(valueChanged(int)));
  registerField("profit_type", profit_type, "currentText", SIGNAL(currentTextChanged(QString)));
  registerField("tp_percentage", tp_percentage, "value", SIGNAL(valueChanged(double)));
  registerField("sl_percentage", sl_percentage, "value", SIGNAL(valueChanged(double)));
  registerField("trailing_first", trailing_first, "value", SIGNAL(valueChanged(double)));
  registerField("max_profit_trail", max_profit, "value", SIGNAL(valueChanged(double)));
  registerField("profit_step", profit_step, "value", SIGNAL(valueChanged(double)));
  registerField("loss_step", loss_step, "value", SIGNAL(valueChanged(double)));

  connect(profit_type, &QComboBox::currentTextChanged, this, [this] { _on_profit_type_changed(); });
  // Applies the starting profit type, which was set before the connection and so caused no signal.
  // With STOP the trailing group is hidden from the beginning.
  _on_profit_type_changed();
}

// Fits the option units to the index. With a lot of 65 the arrows move by 65, and an untouched box
// takes 65 times DEFAULT_MAX_OPTIONS_LOTS, cut to MAX_OPTIONS_UNITS. A lot of 0 gives steps of 1
// and leaves the value as it is. Before the page is built and after cleanup the call does nothing,
// which matters because the preferences page's combo is connected straight to it.
void RiskManagementPage::set_index(const QString& derivative) {
  if (!max_options) return;
  index_ = derivative;
  const long long lot = OptionUtils::get_lot_size(derivative.toStdString(), 0);
  max_options->setSingleStep(lot > 0 ? static_cast<int>(lot) : 1);
  if (!edited_ && lot > 0) {
    // setValue() runs the valueChanged handler before it returns. The flag tells that handler that
    // this is not an edit; without it the page's own default would count as the user's number and
    // block the default of the next index.
    setting_default_ = true;
    max_options->setValue(static_cast<int>(std::min<long long>(DEFAULT_MAX_OPTIONS_LOTS * lot, MAX_OPTIONS_UNITS)));
    setting_default_ = false;
  }
  // Needed even when a value was just set: if the number stays the same, no signal comes, yet the
  // note depends on the index too.
  _update_max_options_note();
}

// Text and colour are worked out together from the present units and index_, so they cannot drift
// apart. A number below one lot gets the yellow style, all others the plain note.
void RiskManagementPage::_update_max_options_note() {
  if (!max_options_note || !max_options) return;
  max_options_note->setText(max_options_lots_note(max_options->value(), index_));
  max_options_note->setStyleSheet(max_options_below_one_lot(max_options->value(), index_) ? ws::yellow_note()
                                                                                          : ws::note(false));
}

// QWizard calls this when Next leads to the page. The "derivative" field belongs to the
// preferences page, so the index is read as it stands then.
void RiskManagementPage::initializePage() {
  WizardPageBase::initializePage();
  set_index(field("derivative").toString());
}

void RiskManagementPage::cleanupPage() {
  // The base version, called on Back, resets the page's fields to earlier values, and that can run
  // the valueChanged handler and set edited_. The flag is therefore cleared afterwards, and the
  // next visit gives the default of the index chosen by then.
  WizardPageBase::cleanupPage();
  edited_ = false;
}

// Hiding the group does not reset its figures; the wizard disregards them when it collects a type
// other than TRAILING.
void RiskManagementPage::_on_profit_type_changed() {
  try {
    if (trailing_group && profit_type) trailing_group->setVisible(profit_type->currentText() == "TRAILING");
  } catch (const std::exception& e) {
    wizard_pages_log().error("[RiskManagementPage._on_profit_type_changed] Failed: {}", e.what());
  }
}

void RiskManagementPage::restyle() {
  for (QSpinBox* s : {capital_reserve.data(), max_options.data()})
    if (s) s->setStyleSheet(ws::input());
  // The note is restyled through its own method because its style depends on the number and not
  // only on the theme.
  _update_max_options_note();
  if (profit_type) profit_type->setStyleSheet(ws::input());
  for (QDoubleSpinBox* s : {tp_percentage.data(), sl_percentage.data(), trailing_first.data(), max_profit.data(),
                            profit_step.data(), loss_step.data()})
    if (s) s->setStyleSheet(ws::input());
}

// A null max_options is what makes set_index() and the note update return at once, should a signal
// still arrive after cleanup.
void RiskManagementPage::drop_references() {
  capital_reserve = nullptr;
  max_options = nullptr;
  max_options_note = nullptr;
  profit_type = nullptr;
  tp_percentage = nullptr;
  sl_percentage = nullptr;
  trailing_group = nullptr;
  trailing_first = nullptr;
  max_profit = nullptr;
  profit_step = nullptr;
  loss_step = nullptr;
}

// --- notifications -----------------------------------------------------------------------

NotificationPage::NotificationPage(QWidget* parent, WizardPageOptions options)
    : WizardPageBase("NotificationPage", parent) {
  construct("Notifications", "Configure how you want to be notified", options, sp("PAD_LG"), true);
}

void NotificationPage::build(QVBoxLayout* layout) {
  auto* telegram = group("📱 Telegram Notifications");
  auto* form = group_form(telegram);
  enable_telegram = new QCheckBox("Enable Telegram notifications");
  // Off until the trader asks for it: it needs a bot token and a chat ID.
  enable_telegram->setChecked(false);
  enable_telegram->setMinimumHeight(sp("INPUT_HEIGHT"));
  bot_token = new QLineEdit;
  // The token is a credential, so it is masked like the broker's secret; the chat ID stays
  // readable.
  bot_token->setEchoMode(QLineEdit::Password);
  bot_token->setPlaceholderText("Enter your bot token from @BotFather");
  chat_id = new QLineEdit;
  chat_id->setPlaceholderText("Enter your chat ID (get from @userinfobot)");
  form->addRow(enable_telegram);
  form->addRow(form_label("Bot Token:", 80), bot_token);
  form->addRow(form_label("Chat ID:", 80), chat_id);
  layout->addWidget(telegram);

  auto* events = group("🔔 Notify on Events");
  auto* list = group_list(events);
  notify_trade_open = new QCheckBox("Trade opened");
  notify_trade_open->setMinimumHeight(sp("INPUT_HEIGHT"));
  notify_trade_close = new QCheckBox("Trade closed");
  notify_risk_breach = new QCheckBox("Risk breach");
  notify_connection = new QCheckBox("Connection issues");
  // All four start ticked, though they are greyed out until Telegram is enabled.
  for (QCheckBox* b : {notify_trade_open.data(), notify_trade_close.data(), notify_risk_breach.data(),
                       notify_connection.data()}) {
    b->setChecked(true);
    list->addWidget(b);
  }
  layout->addWidget(events);

  registerField("enable_telegram", enable_telegram, "checked", SIGNAL(toggled(bool)));
  registerField("bot_token", bot_token, "text", SIGNAL(textChanged(QString)));
  registerField("chat_id", chat_id, "text", SIGNAL(textChanged(QString)));
  connect(enable_telegram, &QCheckBox::toggled, this, &NotificationPage::_on_telegram_toggled);
  // The signal reports changes only, so the starting state is applied by hand: the box is off, and
  // everything that depends on it is disabled.
  _on_telegram_toggled(enable_telegram->isChecked());
}

// Disabling keeps texts and ticks. With Telegram off, "Trade opened" is grey but still ticked, and
// the wizard collects it as true; the fields come back as they were when the box is ticked again.
void NotificationPage::_on_telegram_toggled(bool on) {
  try {
    // The list holds line edits and check boxes, so their common type has to be spelled out.
    // Pointers dropped by cleanup are skipped.
    for (QWidget* w : std::initializer_list<QWidget*>{bot_token, chat_id, notify_trade_open, notify_trade_close,
                                                      notify_risk_breach, notify_connection})
      if (w) w->setEnabled(on);
  } catch (const std::exception& e) {
    wizard_pages_log().error("[NotificationPage._on_telegram_toggled] Failed: {}", e.what());
  }
}

void NotificationPage::restyle() {
  for (QCheckBox* b : {enable_telegram.data(), notify_trade_open.data(), notify_trade_close.data(),
                       notify_risk_breach.data(), notify_connection.data()})
    if (b) b->setStyleSheet(ws::check_box());
  for (QLineEdit* e : {bot_token.data(), chat_id.data()})
    if (e) e->setStyleSheet(ws::input());
}

// The widgets themselves stay; from here on restyle() and the toggle handler find only null
// pointers and skip them.
void NotificationPage::drop_references() {
  enable_telegram = nullptr;
  bot_token = nullptr;
  chat_id = nullptr;
  notify_trade_open = nullptr;
  notify_trade_close = nullptr;
  notify_risk_breach = nullptr;
  notify_connection = nullptr;
}

// --- completion --------------------------------------------------------------------------

TelegramOutcome telegram_outcome(bool ticked, const QString& bot_token, const QString& chat_id) {
  // The wizard uses this result for the stored switch and the completion page for its message, so
  // what the user reads and what is saved agree. Not ticked means off without a note, since
  // nothing was refused.
  if (!ticked) return {false, {}};
  // Blanks alone do not count as input. Ticked with a token of "abc" and a chat ID of one space,
  // the result is off, with a note that no chat ID was given.
  const bool token = !bot_token.trimmed().isEmpty();
  const bool chat = !chat_id.trimmed().isEmpty();
  if (token && chat) return {true, {}};
  // The first case has to test both, or a user who left both fields empty would be told of the
  // token only.
  const QString missing = !token && !chat ? "no bot token and no chat ID were given"
                          : !token        ? "no bot token was given"
                                          : "no chat ID was given";
  return {false, "📱 Telegram notifications were left off: " + missing +
                     ". Add them under Settings → 🏦 Brokerage Settings → Telegram to turn them on."};
}

CompletionPage::CompletionPage(QWidget* parent, WizardPageOptions options)
    : WizardPageBase("CompletionPage", parent) {
  construct("Setup Complete!", "Your trading platform is ready to use", options, sp("PAD_XL"), true);
}

void CompletionPage::build(QVBoxLayout* layout) {
  layout->addWidget(icon_circle("✅"), 0, Qt::AlignHCenter);
  QVBoxLayout* inner = nullptr;
  auto* card = info_card(&inner);
  auto* congrats = new QLabel("🎉 Congratulations!");
  congrats->setAlignment(Qt::AlignCenter);
  congrats->setStyleSheet(fill_active_tokens("color: ${GREEN_BRIGHT}; font-size: ${SIZE_2XL}pt; font-weight: bold; "
                                             "padding-bottom: ${PAD_MD}px; background: transparent;"));
  inner->addWidget(congrats);
  // Rich text, so line breaks are written as <br> and not as "\n".
  summary = new QLabel(
      "You've successfully completed the initial setup. Your trading platform is now configured with your "
      "preferences and ready to use.<br><br><b>Next steps:</b><br>"
      "• Explore the main dashboard<br>"
      "• Start with paper trading to test your strategies<br>"
      "• Review and adjust settings as needed<br>"
      "• Check the documentation for advanced features");
  summary->setTextFormat(Qt::RichText);
  summary->setWordWrap(true);
  summary->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt; background: transparent;"));
  inner->addWidget(summary);
  // Starts hidden and takes no room in the card. initializePage() fills it and decides whether it
  // is shown.
  left_off = new QLabel;
  left_off->setObjectName("leftOff");
  left_off->setTextFormat(Qt::PlainText);
  left_off->setWordWrap(true);
  left_off->hide();
  inner->addWidget(left_off);
  layout->addWidget(card);

  auto* tips = new QFrame;
  tips->setObjectName("tipsFrame");
  tips->setStyleSheet(fill_active_tokens(
      "QFrame#tipsFrame { background-color: ${BG_PANEL}; border: ${SEPARATOR}px solid ${BORDER}; "
      "border-radius: ${RADIUS_LG}px; }"));
  auto* tl = new QVBoxLayout(tips);
  tl->setContentsMargins(sp("PAD_LG"), sp("PAD_LG"), sp("PAD_LG"), sp("PAD_LG"));
  tl->setSpacing(sp("GAP_MD"));
  auto* tips_title = new QLabel("💡 Quick Tips");
  tips_title->setStyleSheet(fill_active_tokens("color: ${BLUE}; font-size: ${SIZE_MD}pt; font-weight: bold; "
                                               "padding-bottom: ${PAD_SM}px; background: transparent;"));
  tl->addWidget(tips_title);
  for (const char* tip : {"• Use Ctrl+L to open the log viewer", "• Press F5 to refresh market data",
                          "• Hover over any indicator for tooltips", "• Right-click charts for additional options",
                          "• Configure strategies via the Strategy Picker"}) {
    auto* l = new QLabel(tip);
    l->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt; padding: ${PAD_XS}px 0; "
                                        "background: transparent;"));
    tl->addWidget(l);
  }
  layout->addWidget(tips);

  // Like the quick-setup box this is not a wizard field; shouldLaunch() is the way to read it.
  launch_check = new QCheckBox("🚀 Launch main application now");
  launch_check->setChecked(true);
  launch_check->setMinimumHeight(sp("INPUT_HEIGHT"));
  layout->addWidget(framed_strip(launch_check, "You can also launch later from the desktop icon", "BG_PANEL"));
}

// left_off has its whole style here, so the framed message follows a theme change even while it is
// hidden.
void CompletionPage::restyle() {
  if (launch_check) launch_check->setStyleSheet(ws::check_box() + " QCheckBox { font-weight: bold; }");
  if (left_off) {
    left_off->setStyleSheet(fill_active_tokens(
        "QLabel#leftOff { color: ${TEXT_MAIN}; background-color: ${BG_PANEL}; border: ${SEPARATOR}px solid ${YELLOW}; "
        "border-radius: ${RADIUS_MD}px; padding: ${PAD_MD}px; font-size: ${SIZE_BODY}pt; }"));
  }
}

// Runs when the user reaches the page, so a token added after going back makes the note disappear
// on the next visit.
void CompletionPage::initializePage() {
  try {
    // Fields can be read only through a wizard; a page standing alone keeps its note hidden.
    if (!left_off || !wizard()) return;
    const TelegramOutcome telegram =
        telegram_outcome(field("enable_telegram").toBool(), field("bot_token").toString(), field("chat_id").toString());
    left_off->setText(telegram.note);
    // An empty note means that Telegram is either on or was not asked for, and then the label is
    // hidden again.
    left_off->setVisible(!telegram.note.isEmpty());
  } catch (const std::exception& e) {
    wizard_pages_log().error("[CompletionPage.initializePage] Failed: {}", e.what());
  }
}

// Without the box the answer is yes, which is also the box's starting state.
bool CompletionPage::shouldLaunch() const {
  try {
    return !launch_check || launch_check->isChecked();
  } catch (const std::exception& e) {
    wizard_pages_log().error("[CompletionPage.shouldLaunch] Failed: {}", e.what());
    return true;
  }
}

}  // namespace kestrelvane
