// The backtest window's "🔍 Candle Debug" tab: the last run's per-bar debug
// records in a sortable table, narrowed by four drop-downs and a search text,
// each record opened in the candle detail popup; plus the pieces the tab and
// the popup share (group order, colour maps, number format, style sheet).
//
// GUI thread only. The tab never changes a record; it holds the run's shared
// list as given, and a fill builds an index list over it, never a copy. A
// record in full is read from the run's file on a worker; when it cannot be
// read the status line says which candle and why, and nothing opens.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest_candle_debugger.h"
#include "backtest/candle_debug_filter.h"
#include "backtest/candle_debug_index.h"

#include <QAbstractTableModel>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "gui/dialog_base.h"
#include "gui/popups/popup_kit.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

Q_DECLARE_METATYPE(kestrelvane::DebugRecordPtr)

namespace kestrelvane {

class CandleDetailPopup;

using DebugRecordList = std::shared_ptr<const std::vector<DebugRecordPtr>>;

// The module's shared pieces, apart from the backtest window's own maps of
// the same names.
namespace candle_debug {

inline constexpr std::array<std::string_view, 5> SIGNAL_GROUPS = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT",
                                                                  "HOLD"};
// Signal name → colour text of the current palette, in display order; other
// names are drawn in signal_color's TEXT_DIM.
std::vector<std::pair<std::string, QString>> get_signal_colors();
std::vector<std::pair<std::string, QString>> get_action_colors();
// The colour of a signal or action name (TEXT_DIM for names outside the map).
QString signal_color(std::string_view name);

// The number format: "—" for nothing; a number (or a text holding one) with
// exactly `decimals` decimals and comma groups; other text unchanged. A value
// that is not a number prints "nan".
QString _f(const DebugNumber& value, int decimals = 2);
QString _f(double value, int decimals = 2);
QString _f(const std::optional<std::string>& value, int decimals = 2);

// The module style sheet from the current tokens.
QString _ss();

// A drop-down with `entries` in order, the first selected, tooltip "Filter by <name>".
QComboBox* _filter_combo(const QString& name, const QStringList& entries, QWidget* parent = nullptr);

}  // namespace candle_debug

// The table's rows over the filtered positions of the record list. Column 0
// carries the record (RecordRole); "#", "Conf%" and "Spot Close" sort by
// their numbers, the rest by text; sort column -1 keeps record order.
class CandleDebugTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int RecordRole = Qt::UserRole + 1;
  static constexpr int COLUMN_COUNT = 9;
  static constexpr int DETAIL_COLUMN = 8;

  explicit CandleDebugTableModel(QObject* parent = nullptr);

  // New rows: `rows` are positions in `records`. Colours are read now.
  void set_rows(DebugRecordList records, std::vector<std::size_t> rows);
  void clear();
  DebugRecordPtr record_at(int row) const;
  // The row's position in the record list; nothing for a row out of range.
  std::optional<std::size_t> position_at(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  static QString cell_text(const CandleDebugRecord& record, int column);

 private:
  void read_colours();
  void apply_sort();

  DebugRecordList records_;
  std::vector<std::size_t> rows_;  // in display order
  int sort_column_ = -1;
  Qt::SortOrder sort_order_ = Qt::AscendingOrder;
  QString dim_, green_, blue_, yellow_;
};

class CandleDebugTab : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit CandleDebugTab(QWidget* parent = nullptr);
  ~CandleDebugTab() override;

  // Takes the run's records as they are (nothing counts as empty); filters,
  // search and sort stay as the user left them. With an index, the records
  // are its summaries and a detail opened reads its record in full from the
  // index's file.
  void load(DebugRecordList records, std::shared_ptr<const CandleDebugIndex> index = nullptr);
  void load(std::vector<DebugRecordPtr> records);
  // Forgets the records and empties the table; result and status texts stay.
  void clear();
  void apply_theme(const QString& unused = {});
  // Closes the popup, drops a record being read, forgets the records and
  // shows the tab as built: no rows, no counts.
  void cleanup();

  void _refresh_filter();
  void _populate_table();
  // Opens the row's record: at once when the table holds it in full, else
  // once read from the file off the GUI thread (a later opening replaces it).
  void _open_detail_for_row(int row);
  void _show_detail(const DebugRecordPtr& record);
  // A record is being read from the file.
  bool reading() const { return _reader.busy(); }

  // The filters as the drop-downs and the search box stand now.
  CandleDebugFilter current_filter() const;

  const DebugRecordList& entries() const { return _entries; }
  const std::vector<std::size_t>& filtered() const { return _filtered; }
  CandleDetailPopup* popup() const;
  QLabel* count_label() const { return _count_lbl; }
  QLabel* result_label() const { return _result_lbl; }
  QLabel* status_label() const { return _status_lbl; }
  QLineEdit* search_box() const { return _search; }
  QPushButton* clear_search_button() const { return _clear_search_btn; }
  QComboBox* signal_filter() const { return _sig_filter; }
  QComboBox* action_filter() const { return _act_filter; }
  QComboBox* skip_filter() const { return _skip_filter; }
  QComboBox* position_filter() const { return _pos_filter; }
  QTableView* table() const { return _table; }
  CandleDebugTableModel* model() const { return _model; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  // The status text; a warning shows in the warning colour until the next text.
  void show_status(const QString& text, bool warning = false);
  void style_status();

  DebugRecordList _entries;
  std::shared_ptr<const CandleDebugIndex> _index;
  std::vector<std::size_t> _filtered;
  QPointer<CandleDetailPopup> _popup;
  QLabel* _title_lbl = nullptr;
  QLabel* _count_lbl = nullptr;
  QLineEdit* _search = nullptr;
  QPushButton* _clear_search_btn = nullptr;
  QComboBox* _sig_filter = nullptr;
  QComboBox* _act_filter = nullptr;
  QComboBox* _skip_filter = nullptr;
  QComboBox* _pos_filter = nullptr;
  QLabel* _result_lbl = nullptr;
  QLabel* _status_lbl = nullptr;
  QTableView* _table = nullptr;
  CandleDebugTableModel* _model = nullptr;
  bool _status_warns = false;
  PopupWorker _reader;  // last: its answers go before the widgets they touch
};

}  // namespace kestrelvane
