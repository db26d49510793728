// Spaces new entries after a closed trade. The exit is recorded (time,
// direction, buy price, a reason class), the 1-minute index bars that close
// after it are counted, and _check_reentry_allowed lets an entry through only
// when the re-entry settings of the trade state are met.
//
// An allow clears nothing by itself: the record is cleared, and the re-entry
// counted, when the engine reports the entry placed (_on_reentry_placed), so
// an allowed entry that is refused further on is checked again next time.
// Re-entries are counted per Indian calendar day.
//
// Threads: the trade-closed callback runs on whichever thread exited; bar
// counting and checks on Stage2Worker. The record's fields sit under one small
// mutex and are always read and written together; the state is read before
// that mutex is taken and nothing else is called under it. A failure inside a
// check is logged and allows the entry; TokenExpiredError never leaves.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/date_time.h"
#include "trade/closed_trade.h"

namespace kestrelvane {

class TradeState;

class ReEntryGuard {
 public:
  // The class of an exit reason: "sl", "tp", "signal" or "default". "sl" and
  // "tp" match only as whole words (letters and digits make a word).
  static std::string classify_reason(std::string_view reason);

  // The executor's trade-closed callback: logs the trade, records the exit.
  void _on_trade_closed(const ClosedTrade& trade);
  void _record_reentry_exit(const ClosedTrade& trade);
  // One index bar closed.
  void _on_bar_closed_reentry_tick();
  // Whether an entry in `direction` ("CALL"/"PUT", any letter case, or the
  // position texts "Call"/"Put") may go ahead now.
  bool _check_reentry_allowed(std::string_view direction, const TradeState& state);
  // The engine placed an entry in `direction`: counts it as a re-entry when an
  // exit is on record and clears the record, except after an opposite-direction
  // allow under reentry_same_direction_only, which keeps it.
  void _on_reentry_placed(std::string_view direction);

  // Read-only views for the engine, the window and tests.
  struct Record {
    std::optional<DateTime> exit_time;
    int exit_bars = 0;
    std::string exit_reason = "default";
    double exit_price = 0.0;
    std::optional<std::string> exit_direction;  // "CALL" / "PUT"
    int count_today = 0;
    bool signal_seen = false;
  };
  Record record() const;
  int reentry_count_today() const;

 private:
  void roll_day_locked();

  mutable std::mutex mutex_;
  std::optional<DateTime> _reentry_exit_time;
  int _reentry_exit_bars = 0;
  std::string _reentry_exit_reason = "default";
  double _reentry_exit_price = 0.0;
  std::optional<std::string> _reentry_exit_direction;
  int _reentry_count_today = 0;
  bool _reentry_signal_seen = false;
  // The Indian date the count belongs to, and the direction of the last
  // opposite-direction allow (kept until the next exit or placement).
  std::string count_date_;
  std::optional<std::string> opposite_allowed_;
};

}  // namespace kestrelvane
