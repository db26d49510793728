// The sidebar right of the chart: position, signal, balance, index price and
// the open position's prices from the trade state's snapshots; the day's P&L
// (today's closed trades as the history counts them, from the risk summary,
// plus the open position's unrealised P&L) and trade count; an account tab
// whose M2M is the open position's P&L; three buttons that only emit signals.
//
// GUI thread only. The panel reads the state through snapshots (taken together,
// kept for 0.1 s on the program clock) and never writes it. Cards are touched
// only when their text or colour changes.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <QFrame>
#include <QWidget>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "data/trade_state_snapshots.h"
#include "gui/dialog_base.h"

class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;

namespace kestrelvane {

// The engine's risk manager as the panel reads it: its summary's trades_today,
// and the day's P&L (day_pnl, day_pnl_estimate) beside the loss limit's own
// view of it (pnl_today). The panel asks on the GUI thread: a source there
// must answer without waiting on the disk.
class RiskSummarySource {
 public:
  virtual ~RiskSummarySource() = default;
  virtual Json get_risk_summary() = 0;
};

class StatusCard : public QFrame, protected ThemedMixin {
  Q_OBJECT

 public:
  StatusCard(const QString& icon, const QString& label, QWidget* parent = nullptr);

  // Skips an update equal to what is shown; a dimmed card keeps its dim colour.
  void set_value(const QString& text, const QString& color = {});
  // Dimmed: "—" in the disabled colours, last value forgotten.
  void set_dimmed(bool dimmed);
  // The card's tooltip; an empty text removes it.
  void set_tip(const QString& tip);
  void apply_theme(const QString& unused = {});

  bool is_dimmed() const { return dimmed_; }
  QString value_text() const;
  QString title_text() const;
  QString value_color() const { return last_color_; }
  int update_count() const { return updates_; }

 private:
  QLabel* title_ = nullptr;
  QLabel* value_ = nullptr;
  bool dimmed_ = false;
  QString last_value_;
  QString last_color_;
  int updates_ = 0;
};

class StatusPanel : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  struct Field {
    const char* key;
    const char* icon;
    const char* label;
    bool trade_only;
  };
  static const std::vector<Field> FIELDS;
  static const std::vector<const char*> _TRADE_ONLY;

  explicit StatusPanel(QWidget* parent = nullptr);
  ~StatusPanel() override;

  void refresh(RiskSummarySource* risk = nullptr);
  void update_live_price(const QString& symbol, double price);
  void set_connection_status(bool connected);
  void pause_refresh();
  void resume_refresh();
  void clear_cache();
  void cleanup();
  void apply_theme(const QString& unused = {});
  void update_market_status();
  // Where the snapshot pair comes from (default: state_manager()).
  using SnapshotSource = std::function<std::pair<StateSnapshot, PositionSnapshot>()>;
  void set_snapshot_source(SnapshotSource source) { snapshot_source_ = std::move(source); }
  // While an exit runs, "Exit Position" stays disabled even with a trade open.
  void set_exit_busy(bool busy);
  // The open position's contract has sent no price yet (a position taken
  // over at a restart): Current and P&L say it waits rather than show the fill.
  void set_price_awaited(bool awaited) { price_awaited_ = awaited; }
  bool exit_busy() const { return exit_busy_; }

  StatusCard* card(const QString& key) const;
  QString account_value(const QString& key) const;
  QLabel* conflict_label() const { return conflict_; }
  QLabel* market_label() const { return market_label_; }
  QLabel* clock_label() const { return clock_; }
  QPushButton* exit_button() const { return exit_btn_; }
  QPushButton* sl_button() const { return sl_btn_; }
  QPushButton* tp_button() const { return tp_btn_; }
  QTabWidget* tabs() const { return tabs_; }

 signals:
  void exit_position_clicked();
  void modify_sl_clicked();
  void modify_tp_clicked();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  void _set_card(const QString& key, const QString& text, const std::string& color_token);
  void set_account(const QString& key, const QString& text);
  void take_snapshots();
  void set_trade_open(bool open);

  std::map<QString, StatusCard*> cards_;
  std::map<QString, QLabel*> account_;
  QLabel* dot_ = nullptr;
  QLabel* clock_ = nullptr;
  QLabel* market_label_ = nullptr;
  QLabel* conflict_ = nullptr;
  QPushButton* exit_btn_ = nullptr;
  QPushButton* sl_btn_ = nullptr;
  QPushButton* tp_btn_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTimer* market_timer_ = nullptr;

  std::recursive_mutex cache_mutex_;  // guards card_cache_
  std::map<QString, QString> card_cache_;  // "<key>_v" / "<key>_c"
  bool refresh_enabled_ = true;
  bool trade_open_ = false;
  bool exit_busy_ = false;
  bool price_awaited_ = false;
  bool closing_ = false;
  bool connected_ = false;
  std::optional<StateSnapshot> state_snap_;
  std::optional<PositionSnapshot> position_snap_;
  std::optional<Instant> snap_time_;
  SnapshotSource snapshot_source_;
};

}  // namespace kestrelvane
