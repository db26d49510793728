// The pieces every monitoring popup and settings dialog is built from: the
// token accessors under each module's name, three themed labels, a scrolling
// tab page, and PopupBase, the popup skeleton (frameless themed dialog with
// title bar, tabs, button row, error card, theme re-apply and refresh timer).
//
// Each module passes its constants (PopupModule) to the skeleton; the table
// kPopupModules holds the constants of every module that uses it.
//
// Show and close: the refresh timer runs exactly while the popup is shown. A
// close (✕, Close, Escape, the main window) hides the popup and stops the
// timer and nothing more: the engine reference, every widget and the values
// stay, so a popup shown again is complete. Only cleanup() releases.
//
// GUI thread only. Construction never lets a failure out: a failing step
// lays the popup out as the module's error card.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <memory>
#include <vector>
#include <string_view>

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

class QThread;

#include "gui/dialog_base.h"
#include "gui/trading_app_view.h"

class QGridLayout;
class QHBoxLayout;
class QScrollArea;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace kestrelvane {

// The other names modules give the token accessors.
using _TM = ThemedMixin;
using _ThemeMixin = ThemedMixin;
using ThemedPageMixin = ThemedMixin;

enum class CloseAction { None, Close, Accept, Reject };

// Which names StatusBadge gives the green status.
enum class BadgeVocabulary {
  Connection,  // "connected" is green; "info" is not known
  General,     // "success" is green, "info" blue
};

struct PopupModule {
  const char* class_name;  // log tags: "[<class_name>.<member>] ..."
  const char* title;
  const char* monogram;
  CloseAction close_action;  // the title bar's ✕
  bool has_refresh;          // the title bar's ↺ calls refresh
  int primary_min_width;
  int secondary_min_width;
  const char* error_first_line;
  int error_min_width;
  int error_min_height;
  CloseAction error_close_action;
  bool pressed_state;  // the primary style's pressed look (BLUE at opacity 0.8 over the popup)
};

namespace popup_modules {
extern const PopupModule kConnectionMonitor;
extern const PopupModule kSystemMonitor;
extern const PopupModule kLogViewer;
extern const PopupModule kTradingDashboard;
extern const PopupModule kTradeHistory;
extern const PopupModule kProfitStoploss;
extern const PopupModule kTradingMode;
extern const PopupModule kReEntry;
extern const PopupModule kDailyTrade;
}  // namespace popup_modules

// A colour ("#rrggbb") with two hexadecimal digits of opacity ("20") as a
// style-sheet colour. Qt reads an eight-digit "#aarrggbb" with the opacity
// first, so the tint is handed over as rgba().
QString tint(const std::string& colour, std::string_view opacity_hex);

// A section header, styled once when built.
class ModernHeader : public QLabel, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit ModernHeader(const QString& text, QWidget* parent = nullptr);
};

class StatusBadge : public QLabel, protected ThemedMixin {
  Q_OBJECT

 public:
  // `status` empty: the vocabulary's default ("disconnected" or "neutral").
  explicit StatusBadge(const QString& text = {}, const QString& status = {},
                       BadgeVocabulary vocabulary = BadgeVocabulary::General, int min_width = 80,
                       QWidget* parent = nullptr);
  // Restyles from the active tokens; the text stays as it is.
  void set_status(const QString& status);
  QString status() const { return status_; }
  // The colour and background tokens the status maps to (the background
  // "<token>20" for the token's colour tinted to opacity 0x20).
  static std::pair<std::string, std::string> colours_for(const QString& status, BadgeVocabulary vocabulary);

 private:
  BadgeVocabulary vocabulary_;
  QString status_;
};

class ValueLabel : public QLabel, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit ValueLabel(const QString& text = QStringLiteral("--"), QWidget* parent = nullptr);
  // The label's look with another text colour (a colour text, not a token).
  static QString style_with_colour(const QString& colour);
};

// One tab page whose content scrolls.
class ScrollableTabWidget : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit ScrollableTabWidget(bool transparent = false, QWidget* parent = nullptr);
  void add_widget(QWidget* widget);
  void add_stretch();
  QScrollArea* scroll_area() const { return scroll_; }

  QWidget* container = nullptr;
  QVBoxLayout* container_layout = nullptr;

 private:
  QScrollArea* scroll_ = nullptr;
};

// One background job at a time, owned by a popup, so the GUI thread never
// waits on the network. The job hands its answer back through `post`, which
// runs it on the GUI thread unless the worker was released in between. A job
// still running when its popup goes is handed to the thread keeper: closing a
// window never waits for a broker call, and that job's answer is dropped.
class PopupWorker {
 public:
  // Queues `answer` to the GUI thread; dropped once the worker is released.
  using Post = std::function<void(std::function<void()> answer)>;

  PopupWorker() = default;
  ~PopupWorker() { release(); }
  PopupWorker(const PopupWorker&) = delete;
  PopupWorker& operator=(const PopupWorker&) = delete;

  // Starts `job` on a new thread; false (and nothing started) while one runs.
  // GUI thread only.
  bool start(std::function<void(const Post& post)> job);
  // As start, for a job whose last answer it returns: that answer runs after
  // the worker is free again, so it may start the next job at once.
  bool start_with_answer(std::function<std::function<void()>(const Post& post)> job);
  bool busy() const { return busy_->load(); }
  // Drops the answers still to come and lets go of a running job. GUI thread only.
  void release();

 private:
  QThread* thread_ = nullptr;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  // Read and written on the GUI thread only.
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

// What a module's constructor may change for tests.
struct PopupTestHooks {
  // The construction step ("_init_ui", "_init_timer", "apply_theme") that throws.
  std::string fail_step;
};

// "25h 3m 4s": whole hours (not wrapped at a day), minutes, seconds.
QString format_hms(long long seconds);
// Epoch seconds as Indian wall-clock time, "%H:%M:%S".
QString format_epoch_time(double epoch_seconds);
// `count` of a statistics map, 0 when absent or not a number.
long long count_of(const Json& stats, const char* key);

class PopupBase : public ThemedDialog {
  Q_OBJECT

 public:
  PopupBase(const PopupModule& module, QWidget* parent, QSize size, QSize min_size, int refresh_interval_ms,
            PopupTestHooks hooks = {});
  ~PopupBase() override;

  const PopupModule& module() const { return module_; }
  const TradingAppView* trading_app() const { return trading_app_; }
  // The engine read from now on; not owned, the caller keeps it alive while set.
  void set_trading_app(const TradingAppView* trading_app) { trading_app_ = trading_app; }
  QTimer* timer() const { return timer_; }
  bool is_error_card() const { return error_card_; }
  QWidget* main_card() const { return main_card_; }
  QTabWidget* tab_widget() const { return tab_widget_; }
  QPushButton* close_button() const { return close_btn_; }
  QLabel* error_label() const { return error_label_; }

  // Re-applies the theme-dependent looks; never throws.
  void apply_theme(const QString& unused = {}) override;
  virtual void refresh() = 0;
  // Final teardown: stops and releases the timer, drops the engine. Safe twice.
  virtual void cleanup();

  void accept() override;

  // The primary or secondary look. A button's minimum width (the module's,
  // or the one its popup gives it) is the whole button's, padding included.
  QString button_style(bool primary) const;
  QString scrollbar_style() const;

 protected:
  // Runs the construction steps in their order; a failure gives the error card.
  void construct(const TradingAppView* trading_app, bool theme_before_timer);

  virtual void _safe_defaults_init();
  virtual void _init_ui();
  // The frame every popup shares (20 px root, elevated card, title bar, 1 px
  // line, padded content); the content's layout, for the module to fill.
  QVBoxLayout* _build_frame();
  // The frame with the module's tabs (tab_widget_) over a row led by `status`,
  // a plain-text line taking the spare width; the row, for the buttons.
  QHBoxLayout* _build_tabs_over_status(QLabel* status);
  QWidget* _create_title_bar();
  virtual QTabWidget* _create_modern_tabs() = 0;
  // The module's action buttons, left to right (built by _init_ui).
  virtual std::vector<QPushButton*> _create_action_buttons() = 0;
  QPushButton* _create_modern_button(const QString& text, bool primary = false, const QString& icon = {});
  virtual void _update_button_styles() {}
  void _update_scrollbar_styles();
  // The module's state-coloured widgets (badges, bars), from apply_theme.
  virtual void _apply_state_styles() {}
  void _init_timer();
  void _create_error_dialog(QWidget* parent);

  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

  // The styled tab widget over `pages`; `selected_css` holds the module's
  // selected and hovered tab rules (a ${TOKEN} template that outlives the widget).
  QTabWidget* make_tab_widget(const std::vector<std::pair<QString, QWidget*>>& pages, int tab_min_width,
                              std::string_view selected_css);
  // A flat card with a header label and a grid of label/value pairs; the
  // header's sheet is a ${TOKEN} template, filled again at each change.
  QWidget* make_card(const QString& header, const QString& header_style, QGridLayout** grid);
  // The frame's card and every card in the popup take their looks from the
  // popup's sheet from now on; called once the popup's widgets are built.
  void hand_cards_to_window();
  void run_close_action(CloseAction action);
  // Throws when the test hooks name `step`.
  void maybe_fail(std::string_view step) const;
  void log_failure(std::string_view member, const std::exception& e, bool error_word = false) const;

  const TradingAppView* trading_app_ = nullptr;
  QTimer* timer_ = nullptr;
  QWidget* main_card_ = nullptr;
  QTabWidget* tab_widget_ = nullptr;
  QPushButton* close_btn_ = nullptr;
  QLabel* error_label_ = nullptr;

 private:
  const PopupModule& module_;
  QSize size_;
  QSize min_size_;
  int interval_ms_;
  PopupTestHooks hooks_;
  bool error_card_ = false;
};

}  // namespace kestrelvane
