// What the files of OrderExecutor share (the executor itself, the ladder, the
// reconciliation and the exit): their logger, clock readings and one entry's
// working set. Not for use outside them.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Utils/clock.h"
#include "Utils/logging.h"
#include "data/order_record.h"
#include "trade/entry_key.h"
#include "trade/order_executor.h"
#include "trade/order_journal.h"

namespace kestrelvane::executor_detail {

inline const Logger& executor_log() {
  static const Logger log = get_logger("trade.order_executor");
  return log;
}

inline double seconds_since(Instant t) { return std::chrono::duration<double>(now_utc() - t).count(); }

inline const char* mode_text(bool paper) { return paper ? "PAPER" : "LIVE"; }

// A record's key across exit attempts: its row, else its broker id.
inline std::string record_key(const OrderRecord& r) {
  if (r.id > 0) return "row:" + std::to_string(r.id);
  return "broker:" + r.broker_id.value_or("") + ":" + r.symbol;
}

}  // namespace kestrelvane::executor_detail

namespace kestrelvane {

// One entry's working set, alive for one buy_option.
struct OrderExecutor::Entry {
  std::string key = new_entry_key();  // written with every child row: one entry, one trade
  std::string option_type;  // "Call" / "Put"
  std::string symbol;
  long long shares = 0;  // asked
  double market_price = 0.0;
  double mid = 0.0;
  bool paper = true;
  Instant started;
  std::map<std::string, SentOrder> sent;  // the request behind each named order, by broker id
  std::vector<SentOrder> lost;            // sent without an id and not settled yet
  std::vector<OrderRecord> kept;          // filled shares held so far
  std::set<long long> confirmed_rows;     // kept rows the broker reported finished (confirmed at entry)
  bool kept_uncertain = false;            // a kept order's fill is not yet confirmed

  long long kept_shares() const {
    long long n = 0;
    for (const auto& r : kept) n += r.qty;
    return n;
  }
  long long in_doubt() const {
    long long n = 0;
    for (const auto& o : lost) n += o.qty;
    return n;
  }
  // What a next attempt may still buy: shares in doubt are not bought again.
  long long missing() const { return std::max(0LL, shares - kept_shares() - in_doubt()); }
};

}  // namespace kestrelvane
