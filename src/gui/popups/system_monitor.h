// The system monitor: the computer's resources, this process and its trading
// figures, and the network side, in three tabs; "Run GC" hands the heap's
// free memory back to the system.
//
// GUI thread only. The figures come from a SystemMetrics reader (the kernel's
// files by default), none of which sleeps: processor use is the use since the
// previous refresh, the first since the popup was built. The trade state is
// read through a 0.1 s cache of its two snapshots.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QLabel>
#include <QPushButton>

#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "data/trade_state_snapshots.h"
#include "gui/popups/popup_kit.h"
#include "gui/system_metrics.h"

class QProgressBar;

namespace kestrelvane {

using SnapshotPair = std::pair<StateSnapshot, PositionSnapshot>;

struct SystemMonitorSettings {
  int refresh_interval_ms = 2000;
  int gc_label_ms = 2000;
  double snapshot_cache_seconds = 0.1;
  std::shared_ptr<SystemMetrics> metrics;  // null: the kernel's files
  std::filesystem::path working_folder;    // empty: the current folder
  // Where the two snapshots come from; empty: the trade state.
  std::function<SnapshotPair()> snapshot_source;
  PopupTestHooks hooks;
};

class SystemMonitorPopup : public PopupBase {
  Q_OBJECT

 public:
  enum class Bar { Cpu, Memory, Disk };

  explicit SystemMonitorPopup(const TradingAppView* trading_app = nullptr, QWidget* parent = nullptr,
                              SystemMonitorSettings settings = {});

  void refresh() override;
  void _run_garbage_collection();
  static QString _format_bytes(double bytes);
  // The colour token of a bar at `percent`.
  static const char* bar_colour_token(Bar bar, int percent);
  SnapshotPair _get_cached_snapshot();

  void _refresh_system_metrics();
  void _refresh_app_metrics();
  void _refresh_network_metrics();
  void _update_progress_bar_colors();
  void _update_status_label_colors();

  QPushButton* refresh_btn = nullptr;
  QPushButton* gc_btn = nullptr;
  QProgressBar* cpu_progress = nullptr;
  QLabel* cpu_cores = nullptr;
  QLabel* cpu_freq = nullptr;
  QLabel* cpu_load = nullptr;
  QProgressBar* mem_progress = nullptr;
  QLabel* mem_used = nullptr;
  QLabel* mem_available = nullptr;
  QLabel* mem_total = nullptr;
  QProgressBar* disk_progress = nullptr;
  QLabel* disk_used = nullptr;
  QLabel* disk_free = nullptr;
  QLabel* disk_total = nullptr;
  QLabel* process_pid = nullptr;
  QLabel* process_threads = nullptr;
  QLabel* process_memory = nullptr;
  QLabel* process_cpu = nullptr;
  QLabel* process_uptime = nullptr;
  QLabel* process_fds = nullptr;
  QLabel* trading_msg_rate = nullptr;
  QLabel* trading_queue_size = nullptr;
  QLabel* trading_symbols = nullptr;
  QLabel* trading_active_chain = nullptr;
  QLabel* trading_open_orders = nullptr;
  QLabel* trading_position = nullptr;
  QLabel* trading_pnl = nullptr;
  QLabel* trading_signal = nullptr;
  QLabel* risk_trades_today = nullptr;
  QLabel* risk_loss_remaining = nullptr;
  QLabel* risk_trades_left = nullptr;
  QLabel* risk_gate = nullptr;  // "Open", or "⛔ Closed: <the risk manager's reason>"
  StatusBadge* ws_status_badge = nullptr;
  QLabel* ws_messages = nullptr;
  QLabel* ws_errors = nullptr;
  QLabel* ws_reconnects = nullptr;
  QLabel* ws_last_msg = nullptr;
  QLabel* net_bytes_sent = nullptr;
  QLabel* net_bytes_recv = nullptr;
  QLabel* net_packets_sent = nullptr;
  QLabel* net_packets_recv = nullptr;
  QLabel* conn_list = nullptr;

  // The cache of the two snapshots.
  StateSnapshot _last_snapshot;
  PositionSnapshot _last_position_snapshot;
  std::optional<DateTime> _last_snapshot_time;
  double _snapshot_cache_duration = 0.1;

 protected:
  void _safe_defaults_init() override;
  QTabWidget* _create_modern_tabs() override;
  std::vector<QPushButton*> _create_action_buttons() override;
  void _update_button_styles() override;
  void _apply_state_styles() override;

 private:
  QWidget* resource_card(const QString& header, QProgressBar** bar, QGridLayout** grid);
  ValueLabel* add_value(QGridLayout* grid, int row, int column, const QString& label, const QString& initial);

  SystemMonitorSettings settings_;
  std::shared_ptr<SystemMetrics> metrics_;
  std::optional<long long> last_message_count_;
  std::optional<Instant> last_rate_time_;
};

}  // namespace kestrelvane
