// The trade history window: the closed trades of a period (today, the last
// seven days, all time) one page at a time, ten statistics and a cumulative
// P&L curve over the whole period, and a CSV export of the whole period.
//
// GUI thread only, but the database is read on workers the window owns: a
// load runs its queries on one (the newest load wins, its answer fills the
// table), the export writes the file on another. Closing the window hides it
// and stops its timer; only cleanup() releases.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QString>

#include "db/records_crud.h"
#include "gui/popups/popup_kit.h"

class QComboBox;
class QTableWidget;
class QTimer;

namespace kestrelvane {

struct TradeHistorySettings {
  int refresh_interval_ms = 30000;
  int trade_closed_delay_ms = 500;
  int page_size = 500;
  int export_page_size = 2000;
  PopupTestHooks hooks;
};

struct HistoryColumn {
  const char* title;
  const char* field;
  int width;
};

// What an export or a load hands back; plain values, made on a worker.
struct HistoryLoad {
  QString period;
  long long page = 0;
  long long total = 0;
  std::vector<Json> rows;
  OrderCRUD::PeriodStatistics stats;
  std::vector<double> cumulative;  // the running P&L at each exit, oldest first
};

// What one export did.
struct HistoryExport {
  enum class Kind { Written, Denied, Failed } kind = Kind::Failed;
  long long rows = 0;
  std::string error;  // the system's text, for the box
};

// Writes the period's rows, as the window's cells without "₹", to `path` as
// CSV (UTF-8, CR LF) page by page, through a sibling temporary file so that a
// failed export leaves an earlier file of that name as it was. `progress`
// gets the percentage of `expected_rows` written after each page. Any thread.
HistoryExport write_trade_history_csv(const std::filesystem::path& path, const std::string& period,
                                      long long page_size, long long expected_rows,
                                      const std::function<void(int)>& progress, DatabaseConnector* db = nullptr);

class TradeHistoryPopup : public PopupBase {
  Q_OBJECT

 public:
  static const std::array<HistoryColumn, 11> COLUMNS;
  static constexpr const char* kPeriods[3] = {"today", "this_week", "all"};

  explicit TradeHistoryPopup(QWidget* parent = nullptr, TradeHistorySettings settings = {});
  ~TradeHistoryPopup() override;

  // Reloads `period` ("today", "this_week" or "all"; another text is logged
  // and read as "today"), or without one the period chosen in the window.
  void load_trades(const std::optional<QString>& period = std::nullopt);
  void refresh() override { load_trades(); }
  void cleanup() override;
  void accept() override;

  void _update_statistics(const OrderCRUD::PeriodStatistics& stats);
  void _populate_table(const std::vector<Json>& rows);
  void _toggle_auto_refresh(bool on);
  void _export_csv();
  void next_page();
  void previous_page();

  // The text of one cell (by COLUMNS; an exit price priced from a quote reads
  // "₹120.00 (quote)"), and the CSV form of a line's fields.
  static QString cell_text(const Json& row, int column);
  static std::string csv_line(const std::vector<std::string>& fields);
  // The ten statistics' texts by key, in their order; a total that holds a
  // quote's estimate is marked " (quote)".
  static std::vector<std::pair<std::string, QString>> statistics_texts(const OrderCRUD::PeriodStatistics& stats);

  QString chosen_period() const;
  long long page() const { return page_; }
  long long page_count() const;
  long long total_rows() const { return total_; }
  bool loading() const { return loading_; }
  bool exporting() const;
  bool connected_to_parent() const { return connected_to_parent_; }
  const std::vector<double>& curve() const { return curve_; }

  QComboBox* _period_combo = nullptr;
  QTableWidget* _table = nullptr;
  std::map<std::string, QLabel*> _stats_labels;
  std::vector<Json> _current_orders;
  bool _auto_refresh = true;
  QTimer* _refresh_timer = nullptr;
  bool _cleanup_done = false;
  QPushButton* auto_refresh_btn = nullptr;
  QPushButton* refresh_btn = nullptr;
  QPushButton* export_btn = nullptr;
  QPushButton* select_all_btn = nullptr;
  QPushButton* clear_btn = nullptr;
  QPushButton* prev_btn = nullptr;
  QPushButton* next_btn = nullptr;
  QLabel* page_label = nullptr;
  QWidget* curve_widget = nullptr;

 public slots:
  void _on_trade_closed(double pnl, bool is_winner);

 signals:
  void data_refreshed(int count);
  // The end of an export (after its box): whether the file was written.
  void export_finished(bool ok);

 protected:
  void _safe_defaults_init() override;
  void _init_ui() override;
  QTabWidget* _create_modern_tabs() override { return nullptr; }
  std::vector<QPushButton*> _create_action_buttons() override { return {}; }
  void _apply_state_styles() override;

 private:
  void _build_ui();
  void start_load();
  void apply_load(HistoryLoad load);
  void set_total_pnl_chip(double total);
  void update_pager();
  void draw_curve();
  QString auto_refresh_style(bool on) const;
  QString chip_style(const char* token) const;

  TradeHistorySettings settings_;
  QString requested_period_ = "today";
  long long requested_page_ = 0;
  long long page_ = 0;
  long long total_ = 0;
  bool loading_ = false;
  bool load_pending_ = false;
  bool connected_to_parent_ = false;
  std::vector<double> curve_;
  PopupWorker loader_;
  PopupWorker exporter_;
};

}  // namespace kestrelvane
