// The strategy editor's left column: every stored strategy, searchable by
// slug, with New, Copy, Activate and Delete. Talks to the strategy store
// directly and tells the window what was selected or made active.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QFrame>
#include <QString>

class QListWidget;
class QListWidgetItem;
class QLineEdit;
class QPushButton;

namespace kestrelvane {

class StrategyChangeListener;

class StrategyListPanel : public QFrame {
  Q_OBJECT

 public:
  static constexpr int _ROW_H = 52;

  explicit StrategyListPanel(QWidget* parent = nullptr);
  ~StrategyListPanel() override;

  // Rebuilds the rows from the store, keeps the current slug's row (else the
  // first row becomes current and is announced) and applies the search again.
  void refresh();
  // Makes the slug's row current and selected without any notification (the
  // window showing the strategy it holds); an empty slug, or one no row has,
  // leaves no row current and none selected.
  void select_slug(const QString& slug);
  // While the window writes a strategy, what would change or copy a stored
  // one waits: Copy, Activate and Delete are disabled and a double-click
  // activates nothing. Selecting a row and New stay free.
  void set_busy(bool busy);
  bool busy() const { return busy_; }
  // Whether the trading engine runs now: a Delete of the active strategy says
  // so, as the engine switches to the one that takes over.
  void set_trading_active_probe(std::function<bool()> probe) { trading_active_ = std::move(probe); }
  // The current row is one the search leaves on screen.
  bool current_shown() const;

  const std::optional<QString>& current_slug() const { return _current_slug; }
  // While a Delete announces the strategy it left current and active: that
  // slug. Its activation is announced after its selection, as part of the
  // same action, and asks for no second switch.
  const std::optional<QString>& selection_announced() const { return announced_; }
  QListWidget* list() const { return list_; }
  QLineEdit* search_edit() const { return search_; }
  QPushButton* new_button() const { return new_; }
  QPushButton* copy_button() const { return copy_; }
  QPushButton* activate_button() const { return activate_; }
  QPushButton* delete_button() const { return delete_; }

  void _on_new();
  void _on_copy();
  void _on_activate();
  void _on_delete();
  void _activate_slug(const QString& slug);

 signals:
  void strategy_selected(const QString& slug);
  void strategy_activated(const QString& slug);
  // The rows were read again after a change to the store made anywhere in
  // the program (the picker, another window); nothing was selected.
  void store_followed();

 private:
  void _on_item_changed(QListWidgetItem* current);
  void _on_search(const QString& text);
  void _on_theme();
  QString current_name() const;
  QString name_of(const QString& slug) const;
  // The rows read again without announcing a selection: the current slug's
  // row stays current, none when it is gone.
  void follow_store();

  std::optional<QString> _current_slug;
  std::optional<QString> announced_;
  bool busy_ = false;
  std::function<bool()> trading_active_;
  std::atomic<bool> follow_posted_{false};
  std::unique_ptr<StrategyChangeListener> store_listener_;
  QListWidget* list_ = nullptr;
  QLineEdit* search_ = nullptr;
  QPushButton* new_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* activate_ = nullptr;
  QPushButton* delete_ = nullptr;
};

}  // namespace kestrelvane
