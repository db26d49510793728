// What an earlier run left in the `orders` table -- rows PENDING or OPEN
// because it was killed or stopped mid-way -- settled against the broker's
// order book and positions before this run trades:
//   - a paper row is cancelled;
//   - an entry row found in the book (by broker id, tag, or for brokers
//     without tag echo by contract, side, quantity, time and the adapter's
//     fixed remark) takes the broker's id and fill; one resting is cancelled
//     (what filled first counts);
//   - a row of today the book does not show and that never got an id (an
//     entry or an exit sell) may have gone out just before the end, and a
//     book shows an order seconds late: it never reached the broker
//     (CANCELLED) only once its request went out at least
//     OrderExecutor::LOST_ORDER_GRACE_SECONDS ago and the broker's positions
//     (an answered read) show none of its shares moved; until then entries
//     stay fenced and a later pass looks again;
//   - an order of ours in the book that no row names (its row was kept in
//     memory while the database refused it, and the process ended first) is
//     looked for only in a pass that finds an earlier run's live row (PENDING
//     or OPEN, not paper): with none, the book is not read and such an order
//     is left as it is. Found: resting, it is cancelled before anything else
//     (still resting when the book is read again, it keeps entries fenced for
//     a later pass); an exit sell that filled gets its row under the
//     unsettled child it sold (in time order, the first child that held just
//     that many shares, else as many; with none it is left as it is); a
//     filled buy cannot be told to a trade and fences entries, unless sells
//     no row names have sold it again. Orders another copy of the program
//     placed on the account (broker/order_tag.h) are left alone;
//   - a sell that filled is priced as an exit prices one: the book's average,
//     else the order's details, else the contract's quote (the user is told
//     once per trade: the quote, its time, and that the P&L is an estimate);
//     with none, what it sold closes without a price and the user is told;
//   - a filled entry whose exit sells filled is CLOSED at those sells' price
//     with its P&L; one partly sold keeps the rest. Each trade closed here
//     today is reported as an exit reports one (OrderExecutor::
//     report_settled_trade), once none of its children is held;
//   - what stays held becomes the managed position (stop and target from its
//     fill) when the broker's positions hold it and it is one contract; when
//     the broker is flat the rows are CLOSED as closed at the broker; anything
//     else keeps new entries fenced, with the reason told to the user;
//   - sessions an earlier run left without an end are closed with the totals
//     of their own trades (one per entry); a session that had ended with its
//     position still held has its totals made again once a later run closes
//     that position, or the row it left (close_sessions, again at the
//     engine's clean-up).
//   - a row an earlier day left and the broker no longer holds closes as of
//     the end of that day (exited_at "<day>T23:59:59"), so it is none of
//     today's trades: priced from the broker's fills where they are known,
//     else unpriced; the user is told once per pass what was found. The book
//     no longer shows that day's orders, and the row may lack what the
//     journal kept in memory then (its id, its fill): an entry row is taken
//     as bought when it is OPEN or an exit sell of it has a row. Such a sell
//     the book no longer shows sold what the broker no longer holds (the
//     program's exit, unpriced). An entry row with neither may have bought
//     or not: the broker's positions say. Holding none of its contract (an
//     expired one included), the row is cancelled and the user is told that
//     the broker may have filled it; holding just what such rows asked, and
//     their price known, it is managed as above, from the order's own price
//     (written to the row as a LIMIT or, for a market order, a QUOTE price,
//     and told as an estimate); holding another quantity, entries stay
//     fenced and the user is told that the position is open at the broker
//     and must be closed there, until a later pass finds it closed. A
//     position of a contract no row of ours names is left alone: another
//     copy's or the trader's cannot be told from ours.
// Writes the journal still keeps in this process are made first; while the
// database refuses them, or reads give no answer, nothing is settled: entries
// stay fenced and the settlement runs again later (settle() until it reports
// done).
//
// Threads: the engine's initialize thread, then its Stage2Worker, then (close_sessions
// only) its clean-up once that worker has ended; never two at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane {

class BaseBroker;
class OrderExecutor;

class RestartSettlement {
 public:
  // `own_session`: this run's row; `startup_session`: the program's own row
  // (neither is closed). `apply_levels` puts the stop and target settings on
  // the trade state before a position is adopted.
  RestartSettlement(std::shared_ptr<BaseBroker> broker, std::shared_ptr<OrderExecutor> executor, long long own_session,
                    std::optional<long long> startup_session, std::function<void()> apply_levels = nullptr);

  // One pass; true once everything the earlier runs left is settled (or
  // fenced for the user to close), false when a read gave no answer and a
  // later pass must try again.
  bool settle();
  bool done() const { return done_; }
  // This run's row, made after the start (the database refused it then).
  void set_own_session(long long own_session) { own_session_.store(own_session); }

  // Closes every earlier session (not this run's, not the program's) left
  // without an end, with its totals, and makes again the totals of one whose
  // trade closed after it ended and was written today (a leftover of an
  // earlier day closed as of that day included). Part of settle(); again at
  // clean-up, for the session of a position this run took over.
  void close_sessions();

 private:
  // The trades of `rows` (rows of today this pass closed) to the executor's
  // listeners, each once, as an exit tells one; not one with a child still held.
  void report_closed(const std::vector<Json>& rows);

  std::shared_ptr<BaseBroker> broker_;
  std::shared_ptr<OrderExecutor> executor_;
  std::atomic<long long> own_session_;
  std::optional<long long> startup_session_;
  std::function<void()> apply_levels_;
  bool done_ = false;
};

}  // namespace kestrelvane
