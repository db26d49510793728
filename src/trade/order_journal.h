// The write-ahead journal of the order executor: every order request (an
// entry child, an exit sell) has its `orders` row committed, PENDING with its
// tag, side, symbol, quantity, mode and attempt, before the request goes out.
// The reply names the row's broker order; the broker's book later says what
// became of it. A request the broker provably never received ends CANCELLED
// with the reason; one the broker refused ends REJECTED with the broker's.
//
// The tag ties a row to the broker's book: by the tag the broker echoes where
// it has one, else (Noren) by contract, side, quantity, entry time and the
// adapter's fixed remark.
//
// Also here: the neutral view of one order-book row (the keys every adapter
// adds, broker/order_book_row.h) and the matching of a request to its row.
//
// Threads: the book helpers keep no state (any thread); the journal: below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/clock.h"
#include "Utils/reset_key.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "data/order_record.h"

namespace kestrelvane {

// Where a row's price came from.
inline constexpr const char* PRICE_FROM_BROKER = "BROKER";  // the broker's average fill price
inline constexpr const char* PRICE_FROM_LIMIT = "LIMIT";    // a filled limit order's own price (no fill price given)
inline constexpr const char* PRICE_FROM_QUOTE = "QUOTE";    // the last quote (the broker gave no price)

// Attempt names written to the rows.
inline constexpr const char* ATTEMPT_MID = "MID";          // limit at the mid price
inline constexpr const char* ATTEMPT_LTP = "LTP";          // limit at the last price
inline constexpr const char* ATTEMPT_MARKET = "MARKET";    // market entry
inline constexpr const char* ATTEMPT_EXIT = "EXIT";        // market sell of an exit
inline constexpr const char* ATTEMPT_PARTIAL = "PARTIAL";  // the filled part of an order cancelled part way
inline constexpr const char* ATTEMPT_ADOPTED = "ADOPTED";  // an order of ours found in the book without a row

// One request that went out (or was about to): what its row says.
struct SentOrder {
  long long row = -1;  // the journal row; -1: none could be written (the request was not sent);
                       // below -1: an exit sell's row kept in memory until the database takes it
  std::string tag;     // the client tag it carries (also sent to brokers that echo none)
  std::string side = "BUY";
  std::string symbol;
  std::string position_type;  // "Call" / "Put"
  long long qty = 0;
  double price = 0.0;  // buy: the limit (or, for a market order, the last) price; sell: the tick
  std::string attempt;
  Instant sent_at;
  std::optional<std::string> broker_id;
  long long parent_row = 0;  // sell: the entry row it sells
  std::string entry_key;     // buy: the key its entry's children share (one trade)
  std::string record_key;    // sell: the key of the position's record it sells
  int absent_reads = 0;      // answered book reads that did not show it
  bool cancel_sent = false;  // found resting and asked to cancel
};

// The neutral view of one order-book row.
struct BookOrder {
  std::string id;
  std::string contract;  // the trading symbol without any exchange prefix
  std::string side;      // "BUY" / "SELL" / ""
  std::string status;    // "COMPLETE", "OPEN", "CANCELLED", "REJECTED" (anything else reads as OPEN)
  std::string tag;
  std::string reason;  // the broker's message (a rejection's reason)
  long long quantity = 0;
  long long filled = 0;        // shares filled (a COMPLETE row without the field: its quantity)
  double average_price = 0.0;  // 0 when the broker gives none (NaN and infinities read as none)
  std::optional<Instant> placed_at;
  bool own = false;  // the adapter's fixed mark (brokers without tag echo)

  bool finished() const { return status == "COMPLETE" || status == "CANCELLED" || status == "REJECTED"; }
};

// The broker's order book; a read that throws is one without an answer.
BrokerRead<std::vector<Json>> read_orderbook_of(BaseBroker& broker);

BookOrder read_book_order(const Json& row, const BaseBroker* broker = nullptr);
std::vector<BookOrder> read_book(const std::vector<Json>& rows, const BaseBroker* broker = nullptr);

// The contract part of a symbol: the text after the last ':' or '|'
// ("NFO:NIFTY..." and "NFO|NIFTY..." both give "NIFTY...").
std::string bare_contract(std::string_view symbol);

// Net shares the broker holds per contract (bare, see bare_contract), from
// position rows in any adapter's own field names.
std::map<std::string, long long> net_positions(const std::vector<Json>& rows);

// The row of `sent` in the book: by its broker id when it has one; else by its
// tag (brokers that echo tags); else (`echoes_tags` false) the one row of ours
// of the same contract, side and quantity entered since it was sent whose id
// is not in `known_ids`. Nothing when absent or not to be told apart.
const BookOrder* find_in_book(const std::vector<BookOrder>& book, const SentOrder& sent, bool echoes_tags,
                              const std::set<std::string>& known_ids);

// What an order the broker reports ended (cancelled, rejected) left behind,
// from an answered read of the book: `known` false when the book gave no
// answer or does not show it; else `filled` holds the filled part as a record
// (its row updated to that quantity and the broker's price), or nothing when
// none filled (its row then ended with the broker's reason).
struct EndedOrder {
  bool known = false;
  std::optional<OrderRecord> filled;
};
EndedOrder settle_ended_order(BaseBroker& broker, const OrderRecord& record);

// The broker's average price of the order `broker_id`: its book row's (`row`,
// when given), else get_fill_price's; nothing when neither is a positive
// price. The session check get_fill_price makes before asking throws
// TokenExpiredError, which passes: the caller decides what an expired session
// costs it. Any other failure gives nothing.
std::optional<double> fill_price_of(BaseBroker& broker, const std::string& broker_id, const BookOrder* row);

// Writes the database refuses for now (a full disk, an I/O error, busy, a
// read-only file) are kept in memory, in order per row, and made again once it
// takes writes: by the next
// write of the journal, and by catch_up(), which the executor calls on every
// pass with a back-off, an entry before it is judged, the restart before it
// settles and the shutdown before the program ends. A write waiting for a row
// holds back the later writes of that row, so a row never ends with an older
// value over a newer one. Every write of an order row goes through here.
// Each write stamps its row with the time of what it records, however late it
// is made. Nothing kept survives the process: the restart settles those
// orders from the broker's book and positions (an order of ours that no row
// names gets its row there).
//
// A write the database will never take as it is (a constraint it breaks) is
// not kept: it is told at once as the fault it is (the fault listener) and
// dropped, so it neither waits for ever nor holds back entries. A row is never
// written without a session: a request without one takes the session source's
// (which makes the run's session row when it has none yet); while none can be
// made the row counts as refused for now.
//
// Threads: any thread, on the caller's database connection. One process-wide
// lock serialises the writes, kept or not (the caller's own locks are taken
// before it); the health listener is told outside it.
namespace journal {

// The row of a request about to go out; -1 when it could not be written (a
// buy is then not sent: no row, no buy). The row is stamped with the
// request's `sent_at` when it has one.
long long open(const SentOrder& o, long long session_id, const std::string& mode,
               std::optional<double> stop_loss = std::nullopt, std::optional<double> take_profit = std::nullopt);
// The row of an exit's sell, which goes out whether or not the database takes
// it: the written row, or a stand-in id (below -1) whose row is kept in memory
// and written later. Every function here takes either.
long long open_exit(const SentOrder& o, long long session_id, const std::string& mode);
void named(const SentOrder& o, const std::string& broker_id);
// A buy's fill (quantity and price, and where the price came from).
void entry_filled(long long row, long long qty, double price, const char* source);
// A sell's fill: the row CONFIRMED. Without a price (nobody could tell it)
// the row keeps none.
void sell_filled(long long row, long long qty, std::optional<double> price, const char* source);
void rejected(long long row, const std::string& reason);
// `row`, the row of an exit sell the broker refused, is dropped in favour of
// `into`, the row of an earlier try of the same exit refused for the same
// reason, which takes its time: a refusal that lasts shows as one row, not one
// per try. Only a refused sell's row is ever dropped.
void folded(long long row, long long into);
bool cancelled(long long row, const std::string& reason);
// An entry row held as the position (OPEN).
bool confirmed(long long row, const std::optional<std::string>& broker_id);
// The position's stop on its rows. A newer stop replaces one still waiting.
bool stop_loss(long long row, double stop);
// An entry row sold out (CLOSED with its exit price and P&L); false when the
// close waits to be written.
bool closed(long long row, double exit_price, double pnl, const std::string& reason);
// CLOSED at a price nobody told us.
void closed_unpriced(long long row, const std::string& reason);
// CLOSED as of an earlier moment (`exited_at`): a row an earlier day left.
void closed_as_of(long long row, const std::string& exited_at, std::optional<double> exit_price,
                  std::optional<double> pnl, const std::string& reason);
// The filled part of a child that ended part filled, in one transaction: a
// PARTIAL row (`part`, named, with its fill) and `row` cancelled with
// `reason`, so one broker order never has two live rows. The PARTIAL row, or,
// when the database refused, `row` itself, whose fill is then kept and written
// later (it stays the order's one live row).
long long split(long long row, const std::string& reason, const SentOrder& part, long long session_id,
                const std::string& mode, std::optional<double> stop_loss, std::optional<double> take_profit,
                double price, const char* source);

// Makes the kept writes when due (`now`: at once); true when none is left.
// Cheap when none waits.
bool catch_up(bool now = false);
// Writes kept in memory, waiting for the database.
std::size_t kept_writes();
// Kept writes made so far: a reader that keeps figures of the rows (the risk
// gate's day) reads them again when this changes. It only grows (reset()
// leaves it), so a mark taken before a reset never reads as current after it.
std::uint64_t kept_writes_made();

// Which write it is (also what the test hook reports).
enum class Write {
  Open, Named, EntryFilled, SellFilled, Rejected, Cancelled, Confirmed, Closed, Split,
  StopLoss, ClosedUnpriced, ClosedAsOf, Folded
};

// One write waiting for the database, as the user is told of it.
struct KeptWrite {
  Write write;
  long long row;      // the row, or a stand-in id (below -1) until its insert is written
  std::string at;     // when what it records happened (storage stamp, Indian time)
  std::string order;  // the order it belongs to: "SELL NFO:NIFTY... x130 (order 2503...)"
};
std::vector<KeptWrite> kept();
// The orders whose rows wait, one text each, oldest first.
std::vector<std::string> kept_orders();

// Told when the database starts refusing the journal's writes and when it
// takes them again (`refusing` false), once per episode, on the writing
// thread and outside the journal's lock. One listener; a later one replaces
// it. The id given back clears it (a later listener's id does not).
using HealthListener = std::function<void(bool refusing)>;
// Told of a write the database will never take, in words for the user (once
// per kind of failure), on the writing thread and outside the journal's lock.
using FaultListener = std::function<void(const std::string& message)>;
int set_health_listener(HealthListener listener, FaultListener on_fault = nullptr);
void clear_health_listener(int id);

// The session a row without one takes: the run's session row, made by the
// source when it has none yet (0 when none can be made). Called outside the
// journal's lock, on the writing thread. One source; the id clears it.
using SessionSource = std::function<long long()>;
int set_session_source(SessionSource source);
void clear_session_source(int id);

// Tests: the hook is called on the writing thread just before each write of
// the journal, between the statements of a write made of several, and just
// after it is committed (or refused).
enum class Phase { Before, Within, After };
struct WritePoint {
  Write write;
  Phase phase;
  long long row = 0;          // the row written (0 before an insert)
  std::string_view attempt;   // of a row inserted ("" otherwise)
};
void set_write_hook(std::function<void(const WritePoint&)> hook, ResetKey);
// Tests: forgets kept writes, stand-in ids, the listeners, the session source
// and the hook (not the count of kept writes made: see kept_writes_made).
void reset(ResetKey);

}  // namespace journal

}  // namespace kestrelvane
