/*
 * Builds the popups' common parts: themed labels, a scrolling page, a one-job background worker
 * and the window skeleton with its frame, tabs, buttons, timer and error card. A module's
 * constructor calls construct, which resets the pointers, builds the widgets, then applies the
 * theme and makes the timer in the order asked for; an exception in a step replaces everything
 * with the error card. Looks are given as functions that fill a template from the active tokens,
 * so they can be filled again when the theme changes. The timer drives refresh while the popup is
 * visible. PopupWorker runs slow work on its own thread and sends answers back to the GUI thread,
 * guarded by a flag that release clears.
 */
#include "gui/gui_logging.h"
#include "gui/popups/popup_kit.h"

#include "gui/contrast.h"

#include <QCloseEvent>
#include <QColor>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "gui/card_looks.h"
#include "gui/post_to.h"
#include "gui/qt_convert.h"
#include "gui/text_fit.h"
#include "gui/theme_follow.h"
#include "gui/thread_keeper.h"
#include "gui/token_template.h"

namespace kestrelvane {
namespace popup_modules {

// class, title, monogram, ✕, ↺, primary/secondary min widths, error card's
// first line, minimum size and Close, pressed look.
const PopupModule kConnectionMonitor{"ConnectionMonitorPopup", "CONNECTION MONITOR", "CM", CloseAction::Close, true,
                                     140, 140, "❌ Failed to initialize connection monitor.", 400, 200,
                                     CloseAction::Reject, false};
// The entries are filled by position, so a field added to or moved in PopupModule must be changed
// in each of them. PopupBase keeps a reference to its entry, not a copy, so an entry has to
// outlive its popups, as these namespace-scope constants do.
const PopupModule kSystemMonitor{"SystemMonitorPopup", "SYSTEM MONITOR", "SM", CloseAction::Close, true, 120, 120,
                                 "❌ Failed to initialize system monitor.", 400, 300, CloseAction::Accept, false};
const PopupModule kLogViewer{"LogPopup", "LOG VIEWER", "LV", CloseAction::Close, false, 120, 100,
                             "❌ Failed to initialize log viewer.", 400, 300, CloseAction::Accept, false};
const PopupModule kTradingDashboard{"StatsPopup", "TRADING DASHBOARD", "TD", CloseAction::Accept, false, 100, 100,
                                    "❌ Failed to initialize statistics dashboard.", 400, 300, CloseAction::Accept,
                                    false};
const PopupModule kTradeHistory{"TradeHistoryPopup", "TRADE HISTORY", "TH", CloseAction::Close, true, 120, 120,
                                "❌ Failed to initialize trade history popup.", 400, 300, CloseAction::Accept, false};
const PopupModule kProfitStoploss{"ProfitStoplossSettingGUI", "PROFIT & STOPLOSS", "PS", CloseAction::Reject, false,
                                  150, 120, "❌ Failed to initialize settings dialog.", 400, 200, CloseAction::Reject,
                                  true};
const PopupModule kTradingMode{"TradingModeSettingGUI", "TRADING MODE", "TM", CloseAction::Reject, false, 140, 120,
                               "❌ Failed to initialize settings dialog.", 400, 200, CloseAction::Reject, true};
const PopupModule kDailyTrade{"DailyTradeSettingGUI", "DAILY TRADE SETTINGS", "DT", CloseAction::Reject, false, 150,
                              120, "❌ Failed to initialize settings dialog.", 400, 200, CloseAction::Reject, true};
// The re-entry dialog draws its own buttons and has no error card.
const PopupModule kReEntry{"ReEntrySettingGUI", "RE-ENTRY SETTINGS", "RE", CloseAction::Reject, false, 0, 0, "", 0, 0,
                           CloseAction::Reject, false};

}  // namespace popup_modules

namespace {

// The logger is made at first use, and the language makes that initialisation thread-safe. This
// matters because PopupWorker also logs from its background thread.
const Logger& kit_log() {
  static const Logger logger = get_logger("gui.popups");
  return logger;
}

// Looks the token up in the palette active at the moment of the call, so a caller that must follow
// the theme calls it inside its sheet function and does not keep the result.
std::string kit_colour(std::string_view token) { return (*theme_manager().palette())[token]; }

}  // namespace

// --- labels ---------------------------------------------------------------------------------

ModernHeader::ModernHeader(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setObjectName("modernHeader");
  // The look is passed as a function rather than as finished text, so the tokens are read again
  // whenever the sheet is refilled. The object name set above is what the selector matches.
  follow_sheet(this, [] {
    return fill_active_tokens(
        "QLabel#modernHeader { color: ${TEXT_MAIN}; font-size: ${SIZE_XL}pt; font-weight: ${WEIGHT_BOLD}; "
        "padding-bottom: ${PAD_SM}px; border-bottom: 2px solid ${BLUE}; margin-bottom: ${PAD_MD}px; }");
  });
}

StatusBadge::StatusBadge(const QString& text, const QString& status, BadgeVocabulary vocabulary, int min_width,
                         QWidget* parent)
    : QLabel(text, parent), vocabulary_(vocabulary) {
  setObjectName("statusBadge");
  setAlignment(Qt::AlignCenter);
  setMinimumWidth(min_width);
  // Neither fallback name has a case of its own in colours_for, so a badge built without a status
  // gets the dim look.
  const QString fallback = vocabulary == BadgeVocabulary::Connection ? "disconnected" : "neutral";
  set_status(status.isEmpty() ? fallback : status);
}

// Unknown names are not an error: they fall through to dim text on the hover background. The
// vocabulary matters, so "connected" under General and "success" or "info" under Connection end up
// there too, while "warning" and "error" mean the same in both.
std::pair<std::string, std::string> StatusBadge::colours_for(const QString& status, BadgeVocabulary vocabulary) {
  // Joins the token name and the opacity digits: "GREEN" gives {"GREEN", "GREEN20"}. The second is
  // not a palette token itself; set_status takes it apart again.
  const auto tinted = [](const char* token) { return std::make_pair(std::string(token), std::string(token) + "20"); };
  const bool connection = vocabulary == BadgeVocabulary::Connection;
  if ((connection && status == "connected") || (!connection && status == "success")) return tinted("GREEN");
  if (status == "warning") return tinted("ORANGE");
  if (status == "error") return tinted("RED");
  if (!connection && status == "info") return tinted("BLUE");
  return {"TEXT_DIM", "BG_HOVER"};
}

void StatusBadge::set_status(const QString& status) {
  status_ = status;
  // The function reads status_ and vocabulary_ from the badge each time it runs, so a later theme
  // change restyles the badge for its latest status, not for the one it was built with.
  follow_sheet(this, [this] {
    const auto [fg, bg] = colours_for(status_, vocabulary_);
    const auto c = _c();
    // A tinted status reads through the one tinted look, over the card it stands on.
    const bool tinted = bg.size() > 2 && bg.ends_with("20") && c->contains(bg.substr(0, bg.size() - 2));
    QString text = to_qstring((*c)[fg]);
    // For "GREEN20" the last two characters are dropped and the colour of GREEN is looked up;
    // "BG_HOVER" does not end in "20" and is looked up whole.
    QString fill = to_qstring((*c)[bg.substr(0, tinted ? bg.size() - 2 : bg.size())]);
    if (tinted) {
      // The opacity 0x20 is 32 of 255, about an eighth, laid over BG_CARD. Both the fill and the
      // text are taken from the result, so the text colour may differ from the plain token colour.
      const TintedLook look = tinted_look(QColor(text), 0x20, QColor(to_qstring(c->get("BG_CARD"))));
      text = look.text.name();
      fill = look.fill.name();
    } else {
      // An untinted status keeps its fill and only has its text adjusted to read on it.
      text = readable_on(QColor(text), QColor(fill)).name();
    }
    return fill_active_tokens(
        "QLabel#statusBadge { color: ${FG}; background-color: ${BGC}; border: 1px solid ${FG}; "
        "border-radius: ${RADIUS_PILL}px; padding: ${PAD_XS}px ${PAD_SM}px; font-size: ${SIZE_XS}pt; "
        "font-weight: ${WEIGHT_BOLD}; }",
        {{"FG", to_std(text)}, {"BGC", to_std(fill)}});
  });
}

namespace {

// The tint as a colour with its alpha.
QColor tint_colour(const std::string& colour, std::string_view opacity_hex) {
  // Keeps just the "#rrggbb" part, so digits after it in the palette's colour do not count. The
  // opacity text is read as base 16: "20" becomes alpha 32. Text that is not hexadecimal makes
  // std::stoi throw.
  QColor c(to_qstring(colour.substr(0, 7)));
  c.setAlpha(std::stoi(std::string(opacity_hex), nullptr, 16));
  return c;
}

}  // namespace

QString tint(const std::string& colour, std::string_view opacity_hex) {
  return sheet_colour(tint_colour(colour, opacity_hex));
}

ValueLabel::ValueLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setObjectName("valueLabel");
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setMinimumWidth(80);
  follow_sheet(this, [] { return style_with_colour(to_qstring(kit_colour("TEXT_MAIN"))); });
}

// The selector names the object valueLabel, so the returned sheet has an effect only on a widget
// with that object name. The colour goes in as FG next to the theme's own tokens, so a caller that
// sets this sheet itself must ask for it again after a theme change.
QString ValueLabel::style_with_colour(const QString& text_colour) {
  return fill_active_tokens(
      "QLabel#valueLabel { color: ${FG}; background-color: ${BG_HOVER}; border-radius: ${RADIUS_SM}px; "
      "padding: ${PAD_XS}px ${PAD_SM}px; font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_BOLD}; }",
      {{"FG", to_std(text_colour)}});
}

ScrollableTabWidget::ScrollableTabWidget(bool transparent, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Lets the scroll area stretch the container to the viewport's width; without it the container
  // would stay at its own size hint.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  container = new QWidget();
  container->setObjectName("tabContainer");
  if (transparent) {
    container->setAttribute(Qt::WA_StyledBackground);
    // The selector is tied to the container's object name, so the transparent background does not
    // spread to the widgets placed on the page.
    container->setStyleSheet("QWidget#tabContainer { background: transparent; }");
  }
  container_layout = new QVBoxLayout(container);
  container_layout->setContentsMargins(0, 0, 0, 0);
  container_layout->setSpacing((*_sp())["GAP_LG"]);
  scroll_->setWidget(container);
  outer->addWidget(scroll_);
}

void ScrollableTabWidget::add_widget(QWidget* widget) { container_layout->addWidget(widget); }

void ScrollableTabWidget::add_stretch() { container_layout->addStretch(); }

QString format_hms(long long seconds) {
  // A negative span counts as 0. For 90184 seconds the result is "25h 3m 4s": 90184 / 3600 = 25,
  // the remaining 184 / 60 = 3, and 4 are left over.
  seconds = std::max(0LL, seconds);
  return QString("%1h %2m %3s").arg(seconds / 3600).arg(seconds % 3600 / 60).arg(seconds % 60);
}

QString format_epoch_time(double epoch_seconds) {
  // Beyond a few thousand years from 1970 no date holds the moment.
  const auto micros = std::fabs(epoch_seconds) < 1e11 ? checked_whole(std::round(epoch_seconds * 1e6)) : std::nullopt;
  // The dash stands for a time that cannot be shown: one at or beyond the limit, one checked_whole
  // refuses, or NaN, since a comparison with NaN is false. The limit also keeps the microseconds
  // under 1e17, well inside 64 bits.
  if (!micros) return QStringLiteral("—");
  return to_qstring(fmt_display(ist_from_instant(Instant(std::chrono::microseconds(*micros))), false, true));
}

long long count_of(const Json& stats, const char* key) {
  if (!stats.is_object() || !stats.contains(key) || !stats[key].is_number()) return 0;
  return stats[key].is_number_integer() ? stats[key].get<long long>()
                                        : static_cast<long long>(stats[key].get<double>());
}

// --- worker ---------------------------------------------------------------------------------

bool PopupWorker::start(std::function<void(const Post& post)> job) {
  // Wraps the job so that it returns an empty function, which start_with_answer takes as "no last
  // answer". Such a job hands back its results through post alone, while the worker still counts
  // as busy.
  return start_with_answer([job = std::move(job)](const Post& post) -> std::function<void()> {
    job(post);
    return {};
  });
}

bool PopupWorker::start_with_answer(std::function<std::function<void()>(const Post& post)> job) {
  // This check makes the wait below short: busy_ is cleared at the very end of the thread's work,
  // so a thread found here has nothing left but to finish.
  if (busy()) return false;
  if (thread_) {
    thread_->wait();  // the last job has handed back its answer; only the thread's end is left
    delete thread_;
    thread_ = nullptr;
  }
  *live_ = true;
  ThreadKeeper& keeper = thread_keeper();  // made here, on the GUI thread
  // The flag is captured by its shared pointer and tested when the answer runs, not when it is
  // queued. An answer already waiting in the event queue is therefore dropped too if release comes
  // first, and the test needs no lock because it happens on the GUI thread.
  Post post = [&keeper, live = live_](std::function<void()> answer) {
    post_to(&keeper, [live, answer = std::move(answer)] {
      if (*live) answer();
    });
  };
  // Set before the thread starts, so a second call made straight after this one is turned away
  // even if the new thread has not yet run.
  busy_->store(true);
  thread_ = QThread::create([job = std::move(job), post = std::move(post), busy = busy_]() mutable {
    std::function<void()> last;
    try {
      // The job, and all it holds, goes once it has run: the finished thread
      // object may be kept until the next job.
      auto run = std::move(job);
      // A moved-from std::function may still hold something, so it is emptied explicitly. The
      // job's captures now live only in run, which is destroyed at the end of the try block,
      // before the worker reports itself free.
      job = nullptr;
      last = run(post);
    } catch (const std::exception& e) {
      // A job that throws leaves last empty, so no final answer is posted. The popup hears nothing
      // of the failure; it is only logged, and the worker becomes free as usual.
      kit_log().error("[PopupWorker] Failed: {}", e.what());
    }
    // Must come before the last answer is posted. In the other order, that answer could run on the
    // GUI thread while busy() was still true, and its attempt to start the next job would be
    // refused.
    busy->store(false);
    if (last) post(std::move(last));
  });
  thread_->start();
  return true;
}

// Detaches the worker from its job without waiting. It may be called again, and also when nothing
// was ever started; the destructor relies on that. The worker can be used again afterwards.
void PopupWorker::release() {
  *live_ = false;
  // A new flag, not the old one reset: start sets the current flag to true, and on a shared flag
  // that would bring the released job's answers back to life.
  live_ = std::make_shared<bool>(false);
  if (!thread_) return;
  thread_keeper().adopt(thread_);  // deletes it once it has ended
  thread_ = nullptr;
  // The released thread still holds the old counter and will clear it when it ends. With a fresh
  // one the worker is free at once, and that late store cannot mark a newer job as finished.
  busy_ = std::make_shared<std::atomic<bool>>(false);
}

// --- the skeleton ---------------------------------------------------------------------------

PopupBase::PopupBase(const PopupModule& module, QWidget* parent, QSize size, QSize min_size, int refresh_interval_ms,
                     PopupTestHooks hooks)
    : ThemedDialog(parent, module.title, module.monogram, size),
      module_(module),
      size_(size),
      min_size_(min_size),
      interval_ms_(refresh_interval_ms),
      hooks_(std::move(hooks)) {}

PopupBase::~PopupBase() = default;

void PopupBase::log_failure(std::string_view member, const std::exception& e, bool error_word) const {
  kit_log().error("[{}.{}] {}: {}", module_.class_name, member, error_word ? "Error" : "Failed", e.what());
}

// An empty fail_step matches no step, so normal popups never throw here. The exception takes the
// same road through construct as a real failure.
void PopupBase::maybe_fail(std::string_view step) const {
  if (!hooks_.fail_step.empty() && hooks_.fail_step == step) {
    throw std::runtime_error("injected failure in " + std::string(step));
  }
}

// Kept apart from the constructor because it calls virtual members, some of them pure in this
// class. During PopupBase's own constructor those calls could not reach the module's versions, so
// the module's constructor has to make this call.
void PopupBase::construct(const TradingAppView* trading_app, bool theme_before_timer) {
  try {
    _safe_defaults_init();
    trading_app_ = trading_app;
    resize(size_);
    setMinimumSize(min_size_);
    _init_ui();
    // The order counts for a module whose style hooks use timer_, and for which parts exist if a
    // step fails. In both orders the widgets are built first, since apply_theme searches for them.
    if (theme_before_timer) {
      maybe_fail("apply_theme");
      apply_theme();
      _init_timer();
    } else {
      _init_timer();
      maybe_fail("apply_theme");
      apply_theme();
    }
    kit_log().info("{} initialized", module_.class_name);
  } catch (const std::exception& e) {
    kit_log().critical("[{}.__init__] Failed: {}", module_.class_name, e.what());
    _create_error_dialog(parentWidget());
  }
}

// Only forgets the pointers and deletes nothing. It runs before the build, and again for the error
// card after the widgets are deleted, so that no member points at a destroyed object. A module
// that overrides it can reset its own pointers at the same two moments.
void PopupBase::_safe_defaults_init() {
  timer_ = nullptr;
  main_card_ = nullptr;
  tab_widget_ = nullptr;
  close_btn_ = nullptr;
  error_label_ = nullptr;
}

QWidget* PopupBase::_create_title_bar() {
  std::function<void()> on_close = [this] { run_close_action(module_.close_action); };
  std::function<void()> on_refresh;
  // Without has_refresh the function stays empty and is passed on that way. The ↺ calls the same
  // virtual refresh as the timer.
  if (module_.has_refresh) on_refresh = [this] { refresh(); };
  return build_title_bar(module_.title, module_.monogram, on_close, on_refresh);
}

// None is treated like Close. Each way ends with the popup hidden, and stopping the timer does not
// depend on the way chosen, because hideEvent stops it as well.
void PopupBase::run_close_action(CloseAction action) {
  switch (action) {
    case CloseAction::Accept:
      accept();
      break;
    case CloseAction::Reject:
      reject();
      break;
    case CloseAction::Close:
    case CloseAction::None:
      close();
      break;
  }
}

QVBoxLayout* PopupBase::_build_frame() {
  // Installs the popup's layout, and a widget can have only one, so the frame is built once per
  // popup. The error card deletes this layout before it makes its own.
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(20, 20, 20, 20);
  root->setSpacing(0);

  auto* card = new ModernCard(this, true);
  main_card_ = card;
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(0, 0, 0, 0);
  card_layout->setSpacing(0);
  card_layout->addWidget(_create_title_bar());
  auto* line = new QFrame(card);
  line->setObjectName("titleLine");
  line->setFixedHeight(1);
  follow_sheet(line,
               [] { return fill_active_tokens("QFrame#titleLine { background-color: ${BORDER}; border: none; }"); });
  card_layout->addWidget(line);

  auto* content = new QWidget(card);
  auto* content_layout = new QVBoxLayout(content);
  const int pad = (*_sp())["PAD_XL"];
  content_layout->setContentsMargins(pad, pad, pad, pad);
  content_layout->setSpacing((*_sp())["GAP_LG"]);
  // The stretch gives all spare height to the content; the title bar and the line keep theirs.
  card_layout->addWidget(content, 1);
  root->addWidget(card);
  return content_layout;
}

// Serves modules that lay out their own _init_ui. Unlike the version below, it makes no Close
// button and does not call hand_cards_to_window, so both are left to the caller.
QHBoxLayout* PopupBase::_build_tabs_over_status(QLabel* status) {
  QVBoxLayout* content_layout = _build_frame();
  tab_widget_ = _create_modern_tabs();
  content_layout->addWidget(tab_widget_, 1);
  auto* row = new QHBoxLayout;
  row->setSpacing((*_sp())["GAP_MD"]);
  // Plain text shows markup characters in a message as they are, where Qt's automatic detection
  // could take them for rich text.
  status->setTextFormat(Qt::PlainText);
  status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  row->addWidget(status, 1);
  content_layout->addLayout(row);
  return row;
}

void PopupBase::_init_ui() {
  maybe_fail("_init_ui");
  QVBoxLayout* content_layout = _build_frame();
  tab_widget_ = _create_modern_tabs();
  content_layout->addWidget(tab_widget_, 1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing((*_sp())["GAP_MD"]);
  for (auto* b : _create_action_buttons()) buttons->addWidget(b);
  buttons->addStretch();
  // A module may already have set close_btn_ in _create_action_buttons, which runs just before;
  // its button is then kept, and is wired and placed here. It accepts the dialog whatever
  // close_action says, as that setting concerns only the title bar.
  if (!close_btn_) close_btn_ = _create_modern_button("Close", true, QStringLiteral("✕"));
  connect(close_btn_, &QPushButton::clicked, this, [this] { accept(); });
  buttons->addWidget(close_btn_);
  content_layout->addLayout(buttons);
  // Comes last because it searches the widget tree: a card added afterwards would not be found.
  hand_cards_to_window();
}

QString PopupBase::button_style(bool primary) const {
  if (primary) {
    std::string pressed;
    if (module_.pressed_state) {
      // Blue at 0.8 over the popup's card, made opaque so its text can be shaded to read on it.
      const TintedLook look = tinted_look(QColor(to_qstring(kit_colour("BLUE"))), 0xcc,
                                          QColor(to_qstring(kit_colour("BG_MAIN"))), 0xff, QColor(Qt::white));
      // 0xcc is 204 of 255, the 0.8 opacity. The rule is written with finished colours and put
      // into the template as PRESSED; for modules without a pressed look it stays empty and the
      // placeholder disappears.
      pressed = "QPushButton:pressed { background-color: " + to_std(look.fill.name()) +
                "; color: " + to_std(look.text.name()) + "; }\n";
    }
    // White shaded to read on the blue, and on the darker blue of hover.
    const QColor text = readable_on(QColor(Qt::white), QColor(to_qstring(kit_colour("BLUE"))));
    // Worked out separately because a text shade that reads on BLUE need not read on BLUE_DARK.
    const QColor hover_text = readable_on(QColor(Qt::white), QColor(to_qstring(kit_colour("BLUE_DARK"))));
    return fill_active_tokens(R"(QPushButton {
    background-color: ${BLUE};
    color: ${TEXT};
    font-weight: ${WEIGHT_BOLD};
    border: none;
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_XL}px;
    font-size: ${SIZE_BODY}pt;
    min-height: 36px;
}
QPushButton:hover { background-color: ${BLUE_DARK}; color: ${HOVER_TEXT}; }
QPushButton:disabled { background-color: ${BG_HOVER}; color: ${TEXT_DISABLED}; }
${PRESSED})",
                              {{"PRESSED", pressed}, {"TEXT", to_std(text.name())},
                               {"HOVER_TEXT", to_std(hover_text.name())}});
  }
  return fill_active_tokens(R"(QPushButton {
    background-color: ${BG_HOVER};
    color: ${TEXT_MAIN};
    border: 1px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_XL}px;
    font-size: ${SIZE_BODY}pt;
    min-height: 36px;
}
QPushButton:hover { background-color: ${BORDER}; border: 1px solid ${BORDER_FOCUS}; }
QPushButton:disabled { background-color: ${BG_PANEL}; color: ${TEXT_DISABLED}; border: 1px solid ${BORDER_DIM}; }
)");
}

QPushButton* PopupBase::_create_modern_button(const QString& text, bool primary, const QString& icon) {
  auto* button = new QPushButton(icon.isEmpty() ? text : icon + " " + text, this);
  button->setCursor(Qt::PointingHandCursor);
  // Marks the button as one made here. apply_theme looks for this property to decide whose minimum
  // width to renew, and its presence counts, not its value.
  button->setProperty("primary", primary);
  follow_sheet(button, [this, primary] { return button_style(primary); });
  // Follows the sheet because the width a text needs depends on the font and padding the sheet
  // sets. The module's figure is the starting minimum.
  button->setMinimumWidth(width_for_text(button, primary ? module_.primary_min_width : module_.secondary_min_width));
  return button;
}

QString PopupBase::scrollbar_style() const {
  return fill_active_tokens(R"(QScrollBar:vertical {
    background: ${BG_PANEL};
    width: ${ICON_MD}px;
    border-radius: ${RADIUS_MD}px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background: ${BORDER};
    min-height: ${BTN_HEIGHT_SM}px;
    border-radius: ${RADIUS_MD}px;
}
QScrollBar::handle:vertical:hover { background: ${BORDER_STRONG}; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar:horizontal {
    background: ${BG_PANEL};
    height: ${ICON_MD}px;
    border-radius: ${RADIUS_MD}px;
    margin: 0px;
}
QScrollBar::handle:horizontal {
    background: ${BORDER};
    min-width: ${BTN_HEIGHT_SM}px;
    border-radius: ${RADIUS_MD}px;
}
QScrollBar::handle:horizontal:hover { background: ${BORDER_STRONG}; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; }
)");
}

// Reaches only the scroll areas that exist at the time of the call, and sets finished text that
// does not follow the theme by itself. It is therefore run again from each apply_theme.
void PopupBase::_update_scrollbar_styles() {
  const QString sheet = scrollbar_style();
  for (auto* area : findChildren<QScrollArea*>()) {
    area->verticalScrollBar()->setStyleSheet(sheet);
    area->horizontalScrollBar()->setStyleSheet(sheet);
  }
}

QTabWidget* PopupBase::make_tab_widget(const std::vector<std::pair<QString, QWidget*>>& pages, int tab_min_width,
                                       std::string_view selected_css) {
  auto* tabs = new QTabWidget(this);
  tabs->setObjectName("modernTabs");
  // The pages become the tab widget's children, and their order in the list gives the tab indexes.
  for (const auto& [title, page] : pages) tabs->addTab(page, title);
  const std::string base = R"(QTabWidget::pane {
    border: 1px solid ${BORDER};
    border-top: none;
    border-bottom-left-radius: ${RADIUS_MD}px;
    border-bottom-right-radius: ${RADIUS_MD}px;
    background-color: ${BG_MAIN};
}
QTabBar::tab {
    background-color: ${BG_CARD};
    color: ${TEXT_DIM};
    padding: ${PAD_SM}px ${PAD_LG}px;
    min-width: ${TAB_W}px;
    border: 1px solid ${BORDER};
    border-bottom: none;
    border-top-left-radius: ${RADIUS_MD}px;
    border-top-right-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_SM}pt;
    font-weight: 600;
    margin-right: 2px;
}
)";
  // base is copied into the function, but selected_css is only a view and is read at each refill.
  // It is appended after the base rules, so at equal specificity the module's rules win.
  follow_sheet(tabs, [base, selected_css, tab_min_width] {
    return fill_active_tokens(base + std::string(selected_css), {{"TAB_W", std::to_string(tab_min_width)}});
  });
  return tabs;
}

QWidget* PopupBase::make_card(const QString& header, const QString& header_style, QGridLayout** grid) {
  // Built without a parent, so the card belongs to the caller until it is put into a layout or
  // given one. The grid pointer is written without a check and must not be null.
  auto* card = new ModernCard(nullptr, false);
  auto* layout = new QVBoxLayout(card);
  layout->setSpacing((*_sp())["GAP_MD"]);
  auto* title = new QLabel(header, card);
  title->setObjectName("cardHeader");
  follow_sheet(title, [header_style] { return fill_active_tokens(to_std(header_style)); });
  layout->addWidget(title);
  auto* g = new QGridLayout();
  g->setVerticalSpacing((*_sp())["GAP_SM"]);
  g->setHorizontalSpacing((*_sp())["GAP_MD"]);
  layout->addLayout(g);
  *grid = g;
  return card;
}

void PopupBase::hand_cards_to_window() {
  // A card's own sheet would restyle everything in it a second time at each
  // theme or density change, the frame's card the whole popup.
  for (ModernCard* card : findChildren<ModernCard*>()) hand_card_looks_to_window(card);
  set_part_sheet(this, [] { return window_card_rule(); });
}

void PopupBase::apply_theme(const QString&) {
  try {
    // On the error card the module's widgets are gone and its pointers are reset, so its style
    // hooks must not run. The card's label and button have their own sheet functions.
    if (error_card_) return;
    _update_button_styles();
    // A module's minimum width for a button never cuts its text in this theme's fonts.
    for (QPushButton* b : findChildren<QPushButton*>()) {
      // Passes the button's present minimum as the floor, so a width the popup set itself is
      // respected instead of falling back to the module's figure.
      if (b->property("primary").isValid()) b->setMinimumWidth(width_for_text(b, b->minimumWidth()));
    }
    _update_scrollbar_styles();
    _apply_state_styles();
    kit_log().debug("[{}.apply_theme] Applied theme", module_.class_name);
  } catch (const std::exception& e) {
    log_failure("apply_theme", e);
  }
}

void PopupBase::_init_timer() {
  maybe_fail("_init_timer");
  timer_ = new QTimer(this);
  timer_->setInterval(interval_ms_);
  connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
  // Counted from the show: a popup built but not yet shown does not refresh.
  if (isVisible()) timer_->start();
}

// The timer is started only if it is not already running, since starting it again would restart
// the countdown. An error card has nothing to refresh, and after cleanup timer_ is null, so
// showing the popup does not bring the refresh back.
void PopupBase::showEvent(QShowEvent* event) {
  ThemedDialog::showEvent(event);
  if (timer_ && !error_card_ && !timer_->isActive()) timer_->start();
}

void PopupBase::hideEvent(QHideEvent* event) {
  if (timer_) timer_->stop();
  ThemedDialog::hideEvent(event);
}

void PopupBase::closeEvent(QCloseEvent* event) {
  try {
    if (timer_) timer_->stop();
  } catch (const std::exception& e) {
    log_failure("closeEvent", e);
  }
  // The close event is accepted even if stopping the timer failed, so the popup never refuses to
  // close.
  event->accept();
}

void PopupBase::accept() {
  try {
    if (timer_) timer_->stop();
  } catch (const std::exception& e) {
    log_failure("accept", e);
  }
  ThemedDialog::accept();
}

void PopupBase::cleanup() {
  try {
    if (timer_) {
      timer_->stop();
      // Deletion is left to the event loop, because cleanup may be reached from a refresh that
      // this very timer triggered. Setting the pointer to null makes a second call skip the block.
      timer_->deleteLater();
      timer_ = nullptr;
    }
    trading_app_ = nullptr;
    kit_log().info("[{}] Cleanup completed", module_.class_name);
  } catch (const std::exception& e) {
    log_failure("cleanup", e, true);
  }
}

void PopupBase::_create_error_dialog(QWidget*) {
  try {
    // Set before anything else, so that apply_theme and showEvent already treat the popup as an
    // error card while it is being rebuilt.
    error_card_ = true;
    if (timer_) {
      timer_->stop();
      // The timer is not a widget, so the loop over child widgets below would not remove it. Its
      // pointer is reset a few lines further on by _safe_defaults_init.
      delete timer_;
    }
    // Whatever the failed build left goes; the card is laid out afresh.
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    // Deleting the children leaves the popup's layout in place, and Qt would refuse a second one.
    // It has to go before the new root layout is made.
    delete layout();
    _safe_defaults_init();

    setMinimumSize(module_.error_min_width, module_.error_min_height);
    resize(module_.error_min_width, module_.error_min_height);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    auto* card = new ModernCard(this, true);
    main_card_ = card;
    auto* layout = new QVBoxLayout(card);
    const int pad = (*_sp())["PAD_XL"];
    layout->setContentsMargins(pad, pad, pad, pad);
    error_label_ = new QLabel(QString::fromUtf8(module_.error_first_line) + "\nPlease check the logs.", card);
    error_label_->setObjectName("errorMessage");
    error_label_->setWordWrap(true);
    follow_sheet(error_label_, [] {
      return fill_active_tokens(
          "QLabel#errorMessage { color: ${RED_BRIGHT}; padding: ${PAD_XL}px; font-size: ${SIZE_MD}pt; }");
    });
    layout->addWidget(error_label_);
    close_btn_ = _create_modern_button("Close", false);
    layout->addWidget(close_btn_, 0, Qt::AlignHCenter);
    connect(close_btn_, &QPushButton::clicked, this, [this] { run_close_action(module_.error_close_action); });
    root->addWidget(card);
    // Tall enough for the whole message at the card's width, and never
    // shorter: the module's least height gives way to its text.
    const int text_height = error_label_->heightForWidth(module_.error_min_width - 40 - 2 * pad);
    // The layout's height counts the label at its size hint, so only what the wrapped text needs
    // beyond that is added. With a hint of 190, a label hint of 40 and a wrapped height of 60, the
    // sum is 210, which wins over a module minimum of 200. The width for wrapping leaves out the
    // two 20 px margins and the padding on both sides.
    const int height = std::max(module_.error_min_height,
                                root->sizeHint().height() + std::max(0, text_height - error_label_->sizeHint().height()));
    setMinimumSize(module_.error_min_width, height);
    resize(module_.error_min_width, height);
  } catch (const std::exception& e) {
    kit_log().error("[{}._create_error_dialog] Failed: {}", module_.class_name, e.what());
  }
}

}  // namespace kestrelvane
