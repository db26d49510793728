// The strategy editor: the stored strategies beside a tabbed editor of one of
// them, saving it back to the strategy store and making it the active one.
// The window holds only the slug it shows; every load and save reads the
// store afresh. Closing only hides it, keeping the strategy and any edits.
//
// GUI thread only. A load reads the store on the spot; the Save button's write
// and an import's are done on a worker, as a strategy of thousands of rules
// takes a while to check and store.
#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "Utils/value.h"
#include "db/strategy_crud.h"
#include "gui/dialog_base.h"
#include "gui/popups/popup_kit.h"

class QCloseEvent;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;

namespace kestrelvane {

class HelpTab;
class IndicatorsTab;
class InfoTab;
class SignalRulesTab;
class StrategyListPanel;
class ThemeManagerPanel;

class StrategyEditorWindow : public ThemedDialog {
  Q_OBJECT

 public:
  explicit StrategyEditorWindow(QWidget* parent = nullptr);

  void apply_theme(const QString& unused = {}) override;
  // Escape takes the same path as a close: asked when there are unsaved changes.
  void reject() override;

  void _load_strategy(const QString& slug);
  // Writes the window's fields at once; false when refused or not written.
  // The Save button writes them on a worker instead (storing() meanwhile).
  bool _do_save();
  void _on_activate();
  void _on_revert();
  // The stored record of the current strategy in the export dialog.
  void _on_export();
  // A checked document from the import dialog becomes a new strategy under a
  // name the user gives; nothing is stored unless the whole import completes.
  // The strategy is written on a worker and shown when it is stored.
  void _on_import();
  void _flash_status(const QString& text, int duration_ms = 2500);
  // The same for a failure, drawn in the error colour.
  void _flash_error(const QString& text, int duration_ms = 2500);
  // Whether the trading engine runs now (the list's Delete of the active strategy says so).
  void set_trading_active_probe(std::function<bool()> probe);
  void _toggle_theme_panel();

  const std::optional<QString>& current_slug() const { return _current_slug; }
  bool is_dirty() const { return _dirty; }
  // A save or an import is being written; Save, Import, Export, Activate,
  // Revert and the list's Copy, Activate, Delete and double-click wait for it
  // (disabled). Selecting another strategy meanwhile moves the list to it at
  // once; the editor follows when the write is done.
  bool storing() const { return storing_; }

  StrategyListPanel* list_panel() const { return list_; }
  InfoTab* info_tab() const { return info_; }
  SignalRulesTab* rules_tab() const { return rules_; }
  IndicatorsTab* indicators_tab() const { return indicators_; }
  HelpTab* help_tab() const { return help_; }
  QTabWidget* tabs() const { return tabs_; }
  QWidget* title_bar() const { return title_bar_; }
  QLabel* name_label() const { return name_label_; }
  QLabel* active_badge() const { return badge_; }
  QLabel* dirty_label() const { return dirty_label_; }
  QLabel* status_label() const { return status_; }
  QDoubleSpinBox* confidence_spin() const { return confidence_; }
  QComboBox* timeframe_combo() const { return timeframe_; }
  QPushButton* import_button() const { return import_; }
  QPushButton* export_button() const { return export_; }
  QPushButton* theme_button() const { return theme_btn_; }
  QPushButton* close_button() const { return close_btn_; }
  QPushButton* activate_button() const { return activate_; }
  QPushButton* revert_button() const { return revert_; }
  QPushButton* save_button() const { return save_; }
  ThemeManagerPanel* theme_panel() const { return theme_panel_; }

 public slots:
  void _on_strategy_selected(const QString& slug);
  void _on_strategy_activated(const QString& slug);

 signals:
  void strategy_activated(const QString& slug);
  void strategy_saved(const QString& slug);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* build_title(QWidget* parent);
  QWidget* build_header(QWidget* parent);
  QWidget* build_footer(QWidget* parent);
  // {name, description, engine, timeframe} as a save would write them now.
  Json editable_fields() const;
  // True when the engine's rules name only known indicators, or the user
  // chose to save the unknown names the question lists.
  bool confirm_unknown_indicators(const Json& engine);
  void update_dirty();
  void set_clean();
  void update_badge();
  void set_status_tone(const char* tone);
  // _load_strategy with the record when it is at hand already.
  void load_strategy(const QString& slug, std::optional<Json> known);
  // The fields a save writes, or nothing when a check or the user refuses them.
  std::optional<Json> fields_to_save();
  void save_in_background();
  // The window after a save of `fields` was written (or not; `error` when it
  // broke off). A failed save is told before anything else is asked, and a
  // switch it held is dropped: the window stays on its strategy.
  bool finish_save(const QString& slug, const Json& fields, StrategyUpdate written, bool error);
  void finish_import(const QString& typed, bool created, bool saved, const std::string& slug,
                     std::optional<Json> record);
  // A status shows while a store worker runs; an empty one ends it.
  void set_storing(const QString& status);
  // Loads the strategy asked for while a write ran, if any (the list shows it).
  void settle_pending_switch();
  // The list's selection on the strategy the window holds (or on the one a
  // write holds a switch for), announcing nothing: every path that refuses or
  // ends a switch comes back here. None when the list has no such row.
  void keep_list_in_step();
  // The list reread from the store, still on the window's strategy: a row it
  // makes current by itself is no switch the user asked for.
  void refresh_list();

  std::optional<QString> _current_slug;
  bool _dirty = false;
  bool loading_ = false;
  bool storing_ = false;
  std::optional<QString> pending_switch_;  // asked for while storing_
  Json saved_fields_;

  StrategyListPanel* list_ = nullptr;
  InfoTab* info_ = nullptr;
  SignalRulesTab* rules_ = nullptr;
  IndicatorsTab* indicators_ = nullptr;
  HelpTab* help_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QWidget* title_bar_ = nullptr;
  QLabel* name_label_ = nullptr;
  QLabel* badge_ = nullptr;
  QLabel* dirty_label_ = nullptr;
  QLabel* status_ = nullptr;
  QDoubleSpinBox* confidence_ = nullptr;
  QComboBox* timeframe_ = nullptr;
  QPushButton* import_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* theme_btn_ = nullptr;
  QPushButton* close_btn_ = nullptr;
  QPushButton* activate_ = nullptr;
  QPushButton* revert_ = nullptr;
  QPushButton* save_ = nullptr;
  QTimer* status_timer_ = nullptr;
  ThemeManagerPanel* theme_panel_ = nullptr;
  PopupWorker store_worker_;  // last: its answers go before the widgets they touch
};

}  // namespace kestrelvane
