// Turns a decision to buy a call or a put into an open position: risk check,
// guards, pricing, sizing in whole lots (never past Max Options, stepping to
// cheaper strikes when one lot is not affordable) and a three-step ladder -- a
// limit at the mid price, a limit at the last price, a market order -- with a reconciliation against
// the broker's order book when an attempt places nothing or all fail. Every
// order is split at the exchange's freeze quantity and kept as an OrderRecord
// on the trade state.
//
// Every order request -- each entry child, each exit sell -- is journalled
// first (trade/order_journal.h): its `orders` row is committed before the
// request goes out, so a crash between the two leaves a row that the restart
// settles with the broker's book. No row, no buy; an exit sell reduces risk
// and goes out even when the database refuses its row, which is kept in
// memory and written once the database takes writes again (the user is told
// once when the database starts refusing writes and once when it recovers).
// While any write is kept no entry is placed: the day's loss and trade count
// are read from the rows. Positions are priced by the broker's fills (a row
// says where a price came from when the broker gave none).
//
// Filled shares are never left untracked: after an unfilled wait each child is
// asked for its status, filled children are kept, only the others are
// cancelled (each cancel checked, never one for an order the broker reports
// finished), a partly filled child keeps its filled lots as a confirmed
// position, and whatever the ladder ends holding becomes the position.
//
// Unknown outcome fences entries: a request whose reply was lost and that the
// book has not shown yet, or one found resting, blocks every new entry until
// an answered read of the book settles it (a resting one is cancelled and what
// filled is adopted). Reads that give no answer never count as an empty book.
// One absent read proves nothing: such a request counts as never received
// only after LOST_ORDER_GRACE_SECONDS of reads and a look at the positions,
// so a lost reply never leads to a second buy or sell while the first may
// still show.
// The executor keeps looking with a bounded back-off (settle_unknown_orders)
// and tells the user through the notice callback while the fence holds.
//
// Threads: buy_option may be called from any thread (Stage2Worker, the
// window's manual-buy threads); `_order_lock` (re-entrant) is held for the
// whole entry including broker calls and waits, and is always taken before the
// trade state's, the risk manager's, the candle stores', the order journal's
// and the broker's locks.
// Every wait goes through the given Sleeper and ends early on the stop event;
// after a stop the ladder places nothing new, resolves what it placed and
// returns. Nothing leaves the executor, TokenExpiredError included. The notice
// callback is called with `_order_lock` held and must not wait for a thread
// that needs the executor.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/clock.h"
#include "Utils/logging.h"
#include "broker/BaseBroker.h"
#include "data/order_record.h"
#include "trade/closed_trade.h"
#include "trade/exit_retry_pace.h"
#include "trade/expected_position.h"
#include "trade/order_journal.h"
#include "trade/sleeper.h"

namespace kestrelvane {

class Notifier;
class RiskManager;
class TradeState;

// What an exit attempt did; tests as its `ok`. On the attempt that completes a
// trade, pnl and qty cover every part sold for it, earlier attempts included.
struct ExitResult {
  bool ok = false;
  double pnl = 0.0;
  long long qty = 0;
  std::string position;
  // Refused because the open position is not the one expected (or none is open).
  bool position_changed = false;
  // The sale failed and the user has been told (at this attempt or earlier in
  // the same episode): the caller need not say it again.
  bool told = false;
  explicit operator bool() const { return ok; }
};

class OrderExecutor {
 public:
  static constexpr int _entry_cooldown_seconds = 30;
  // Longest step-down past the starting look-back, in strikes.
  static constexpr int MAX_STEP_DOWN_STRIKES = 10;
  // How long a market child has to report its fill.
  static constexpr double MARKET_CONFIRM_SECONDS = 3.0;
  // How long a child found late in the book is waited for before it is handled.
  static constexpr double LOST_CHILD_WAIT_SECONDS = 2.0;
  // How long an exit's market sell has to report its fill.
  static constexpr double EXIT_CONFIRM_SECONDS = 3.0;
  // A request without a reply (a timeout, a cut reply, a server error after
  // it went out) may stand at the broker: it counts as never received only
  // once answered reads of the book made at least this long after it went out
  // do not show it, and an answered read of the broker's positions shows none
  // of its shares moved (a sell's all still held, a buy's not held beyond what
  // is tracked). Busy books show an order up to 12 reads of 1.5 s (18 s) late,
  // on tag brokers and fixed-remark ones alike; a sell found never received
  // still goes again well within 30 s.
  static constexpr double LOST_ORDER_GRACE_SECONDS = 20.0;
  // Pause between order-book reads of a reconciliation, and the longest it
  // goes on while the book gives no answer at all.
  static constexpr double BOOK_READ_PAUSE_SECONDS = 1.5;
  static constexpr double UNANSWERED_BOOK_CAP_SECONDS = 30.0;
  // Back-off of the fence's look-ups while the book gives no answer.
  static constexpr double SETTLE_BACKOFF_FIRST_SECONDS = 2.0;
  static constexpr double SETTLE_BACKOFF_MAX_SECONDS = 60.0;

  // Told of what the user must see (entries fenced and why, and when they resume).
  using NoticeCallback = std::function<void(const std::string& message)>;

  // A null sleeper waits in real time; a null stop event is one never set.
  OrderExecutor(std::shared_ptr<BaseBroker> broker_api, std::shared_ptr<Sleeper> sleeper = nullptr,
                std::shared_ptr<StopEvent> stop = nullptr);
  ~OrderExecutor();
  OrderExecutor(const OrderExecutor&) = delete;
  OrderExecutor& operator=(const OrderExecutor&) = delete;

  // Set by the engine after construction (any thread, before trading starts).
  void set_risk_manager(std::shared_ptr<RiskManager> risk_manager);
  void set_notifier(std::shared_ptr<Notifier> notifier);
  void set_on_trade_closed_callback(TradeClosedCallback callback);
  void set_notice_callback(NoticeCallback callback);

  // Enters a position of `option_type` ("Call" or "Put"); true when entered.
  // Otherwise `why_not` (when given) gets the reason in the user's words: the
  // broker's own when it refused or rejected the order.
  bool buy_option(std::string_view option_type, std::string* why_not = nullptr);

  // Sells every order record of the position (each by its own mode: LIVE at
  // the broker, split at the freeze quantity, every part's sell placed before
  // any is waited for; PAPER sends nothing), closes each row once it is sold
  // out, then notifies, refreshes a LIVE balance, resets the trade and calls
  // the trade-closed callback. A sale the broker gives no fill price for is
  // priced from the quote it sold at: told once per try, and the closed
  // trade is marked `exit_quoted`. A record whose sale failed stays on the
  // state with exactly what was not sold of it, for the next call. A sell
  // whose reply was lost is not sold again while its outcome is unknown: the
  // trader is told once per position that it is being checked (never that
  // the broker refused it); once the book and the positions show it never
  // reached the broker it goes again at once, for no more than the positions
  // hold. A sale the broker refuses is told once per position through the notice callback
  // (with the broker's words, the sell's own id, when the sell is tried
  // again and that the trader's own exit goes at once), and told again when
  // an exit of that position finally goes through; the retries log quietly.
  // A refused exit is tried again only on its pace (ExitRetryPace, from the
  // broker's published order limits): a call before then sells nothing (the
  // result is not ok, `told` set). The trader's confirmed exit and the
  // shutdown's (the stop event set) go at once. Tries refused for the same
  // reason keep one row between them (journal::folded).
  ExitResult exit_position(const std::optional<std::string>& reason = std::nullopt);
  // The same for a trade the trader confirmed: under the order lock, refused
  // (nothing sold, `position_changed` set) unless the open position is still
  // `expected` (position, symbol, entry price and entry time).
  ExitResult exit_position(const std::optional<std::string>& reason, const ExpectedPosition& expected);
  // Tries the refused exit of the open trade again once its pace allows,
  // whatever the price has done since: the decision to exit stands until the
  // position is closed. Cheap when there is none or it is not due; never
  // waits for the order lock. Any thread (the engine's Stage2Worker).
  void retry_refused_exit();
  // When the refused exit of the open trade may be tried next (epoch
  // seconds); nothing when there is none.
  std::optional<double> refused_exit_due() const;

  // Row operations offered to callers outside the trading loop.
  bool confirm_order(long long order_id, const std::optional<std::string>& broker_order_id = std::nullopt);
  bool cancel_order(long long order_id, const std::optional<std::string>& reason = std::nullopt);
  bool update_stop_loss(long long order_id, double stop_loss);
  std::vector<Json> get_open_orders(const std::optional<long long>& session_id = std::nullopt);
  std::optional<Json> get_order(long long order_id);
  // F&O charges of a round trip in rupees, 2 decimals; 0.0 for a quantity or price of 0 or less.
  static double calculate_total_transaction_cost(long long quantity, double buy_price, double sell_price,
                                                 double broker_fee = 20.0);
  // Drops broker, notifier, risk manager and callback; forgets keys and cooldown.
  void cleanup();

  // Places one entry at one price (split, rows written, mode read now); the
  // records of the orders placed, empty when none.
  std::vector<OrderRecord> place_orders(const std::string& symbol, long long shares, double price, TradeState& state,
                                        const std::optional<std::string>& option_type = std::nullopt);
  // One limit buy; the broker id, or nothing. A key seen before gives its id
  // without a broker call. `client_tag` goes to the broker as the order's tag.
  std::optional<std::string> place_order_with_idempotency(const std::string& symbol, long long quantity, double price,
                                                          const std::string& idempotency_key, TradeState& state,
                                                          const std::optional<std::string>& option_type = std::nullopt,
                                                          const std::optional<std::string>& client_tag = std::nullopt);
  // Writes an entry into the trade state; false for a missing price.
  static bool record_trade_state(TradeState& state, std::string_view option_type, const std::string& symbol,
                                 double price, long long shares, const std::vector<OrderRecord>& orders);
  // Steps to cheaper strikes until one lot is affordable; the last shares
  // computed, never more than Max Options allows.
  long long adjust_positions(long long shares, std::string_view side);
  // `shares` cut to the whole lots `max_options` (option units, the stored
  // `max_num_of_option`) allows.
  static long long capped_shares(long long shares, long long lot, long long max_options);
  // Why Max Options below one lot of `derivative` buys nothing (the notice and a manual order's reason).
  static std::string max_options_refusal(long long max_options, long long lot, const std::string& derivative);

  // Holds `_order_lock` for the caller: an entry in flight ends first. The
  // executor's own operations may still be called while it is held.
  std::unique_lock<std::recursive_mutex> hold_order_lock() const { return std::unique_lock(_order_lock); }

  bool _is_paper_mode() const;
  std::optional<double> _fetch_live_price(const std::string& symbol);
  double _calculate_mid_price(const std::string& symbol, double market_price) const;
  // True when every order reports filled within `timeout` seconds (none: the
  // state's cancel_after, else 5; never below 2).
  bool _wait_for_fill(const std::vector<OrderRecord>& orders, std::optional<double> timeout = std::nullopt);
  void _notify_entry(const std::string& symbol, std::string_view option_type, std::optional<double> price);

  // The cooldown: epoch seconds of the last failed ladder (0.0: none).
  double last_failed_entry_time() const;
  std::shared_ptr<BaseBroker> api() const;

  // --- the fence ------------------------------------------------------------
  // Orders whose outcome is unknown (sent without a reply and not found yet,
  // or found resting and cancelled but not yet seen ended).
  std::vector<SentOrder> unsettled_orders() const;
  // Why new entries are refused now; empty when they are not.
  std::string fence_reason() const;
  // One look at the book for the unsettled orders when the back-off allows
  // (`now`: ignore it): what it shows settles them -- a fill is adopted (an
  // entry) or counted sold (an exit), a resting order is cancelled. Also
  // writes the order rows the database refused, once it takes writes (on a
  // back-off). Cheap when nothing is unsettled or kept. Any thread.
  void settle_unknown_orders(bool now = false);
  // Entries stay refused with `why` until unblock_entries() (the restart,
  // when what an earlier run left cannot be managed).
  void block_entries(std::string why);
  void unblock_entries();
  // Makes what the broker holds of an earlier run's entry the managed
  // position (confirmed, its rows OPEN, stop and target from `price`).
  // False when another position is open or nothing is given.
  bool adopt_position(std::string_view option_type, const std::string& symbol, std::vector<OrderRecord> records);
  // `message` to the notice callback (and the log).
  void tell(const std::string& message);
  // The notice of a sell of `qty` priced from a quote of `quote` read at `at`
  // (the broker gave no fill price); `earlier_run`: the restart priced it.
  static std::string quoted_sale_notice(const std::string& symbol, long long qty, double quote, Instant at,
                                        bool earlier_run = false);
  // What an earlier run already sold of `record` (shares, their sale value
  // and P&L): its row closes with them once the rest is sold.
  void note_sold_before(const OrderRecord& record, long long qty, double value, double pnl);
  // What an earlier run sold of the held trade outside its held records (a
  // child it sold out, whose row is closed already): counted in the trade's
  // figures when the rest is sold. `bought`: what those shares cost (entry
  // price x shares), for the trade's entry price.
  void note_trade_sold_before(long long qty, double value, double pnl, double bought);
  // A trade the restart closed from the broker's book, told as an exit tells
  // one: the trade-closed callback, the exit's Telegram message (not without
  // `exit_price`: the broker gave no price) and the risk manager's day.
  void report_settled_trade(const ClosedTrade& closed, const std::string& symbol, std::optional<double> exit_price);

 private:
  struct Entry;
  enum class Poll { Filled, Rejected, Open };
  // What the book said of one request.
  struct Settled {
    enum class Kind { Unknown, Filled, NotFilled } kind = Kind::Unknown;
    long long filled = 0;
    double price = 0.0;
    const char* source = PRICE_FROM_BROKER;
    std::string reason;  // NotFilled: the broker's words for a rejection
    bool never_reached = false;  // NotFilled: the request never reached the broker
  };

  ExitResult exit_locked(const std::optional<std::string>& reason, const ExpectedPosition* expected);
  bool _smart_order_execution(Entry& entry);
  // Waits for a placed limit attempt and resolves it; the ladder's result when
  // it ends there (filled, or stopped), nothing when the next attempt follows.
  std::optional<bool> end_limit_attempt(Entry& entry, const std::vector<OrderRecord>& placed, double wait,
                                        std::string_view fill_text, std::string_view failed_line);
  std::vector<OrderRecord> place_attempt(Entry& entry, long long shares, double price, const char* attempt);
  std::vector<OrderRecord> find_lost_children(Entry& entry);
  void look_again_for_lost_children(Entry& entry, std::vector<OrderRecord>& orders, std::vector<Poll>& seen,
                                    bool* was_stopped);
  std::vector<Poll> poll(const std::vector<OrderRecord>& orders, double seconds, std::string_view what,
                         bool* stopped);
  void resolve(Entry& entry, const std::vector<OrderRecord>& orders, const std::vector<Poll>& seen);
  // A child the broker filled: its fill price, row and record. With `part`,
  // only part of it filled: that part gets a row of its own (split from the
  // child's, which ends with `split_reason`).
  void keep_filled(Entry& entry, const OrderRecord& r, const BookOrder* row, long long filled, bool confirm,
                   const SentOrder* part = nullptr, const std::string& split_reason = {});
  bool _reconcile_with_broker(Entry& entry, double wait_seconds, double fallback_price);
  bool enter_with_kept(Entry& entry, std::string_view how, bool confirmed);
  bool known_broker_id(const std::string& id) const;
  std::set<std::string> known_ids(const std::vector<BookOrder>& book) const;
  // The broker's average price of an order (book row, else get_fill_price).
  std::optional<double> fill_price_of(const std::string& broker_id, const BookOrder* row);
  // The broker's positions, read at most once for one pass over the book.
  struct HeldLook {
    bool read = false;
    std::optional<std::map<std::string, long long>> net;  // per bare contract; nothing: no answer
  };
  // True when the positions show none of `o`'s shares moved (a sell's still
  // all held, a buy's not held beyond the tracked records); nothing when the
  // positions give no answer.
  std::optional<bool> positions_clear_of(const SentOrder& o, HeldLook& held);
  // Moves one request on by what the book shows (cancels it when resting,
  // unless `cancel_resting` is false). `held`: the pass's positions look.
  Settled settle_sent(SentOrder& o, const std::vector<BookOrder>& book, const std::set<std::string>& known,
                      bool cancel_resting = true, HeldLook* held = nullptr);
  // The fence's own settling of one order (entries adopted, sells counted).
  void apply_settled(const SentOrder& o, const Settled& s);
  void fence(std::vector<SentOrder> orders, const std::string& why);
  // The end of a trade to its listeners (callback, Telegram, risk manager).
  // Telegram hears of a trade once: not when its exit was told already (by an
  // earlier run whose rows of it were lost; trade/exits_told.h).
  void tell_trade_closed(const ClosedTrade& closed, const std::string& symbol, std::optional<double> exit_price);
  void notice(const std::string& message, bool error = false);
  // The journal's word that the database refuses writes, or takes them again:
  // told once each way.
  void database_health(bool refusing);
  // An entry refused before it started: logged at `level` once per change of
  // `line` (a signal may ask on every pass), at DEBUG while it stands.
  void refuse_entry(LogLevel level, const std::string& line);
  bool enter(std::string_view option_type);
  // Why the entry under way ends without a position (the user's words); false.
  bool entry_failed(std::string why);
  // The refused exit is over (sold, or its trade is no longer open).
  void forget_refused_exit();
  // An exit's market sell of one part: its sold quantity and price, or nothing
  // sold; a sell of unknown outcome goes to the fence (`doubtful`).
  struct Sale {
    long long qty = 0;
    double price = 0.0;
    bool failed = false;    // not (all) sold: the record keeps the rest
    bool doubtful = false;  // outcome unknown: not sold again until the book settles it
    std::string why;        // the broker's words where it gave any
    std::optional<std::string> broker_id;  // the sell's own order id, when it got one
    long long row = 0;      // its journal row (or stand-in)
    bool quoted = false;    // priced from the quote: the broker gave no fill price
  };
  // One part's sell as it went out, before anything is known of its fill.
  struct PlacedSell {
    SentOrder order;
    std::string why;       // why it failed, should it fail without the broker's words
    bool refused = false;  // the broker answered no: nothing of it to look for
  };
  // An exit's try places the sells of every part of every record first and
  // only then waits for each: the children of a stop go out together.
  // `quiet`: a refusal of it was told already (the broker's line at DEBUG).
  PlacedSell place_sell(const OrderRecord& record, long long part, double tick, const std::string& key, bool quiet);
  Sale settle_sell(PlacedSell& placed, bool quiet);
  bool stopped() const;

  mutable std::recursive_mutex _order_lock;
  std::shared_ptr<BaseBroker> api_;
  std::shared_ptr<Sleeper> sleeper_;
  std::shared_ptr<StopEvent> stop_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<RiskManager> risk_manager_;
  TradeClosedCallback on_trade_closed_callback_;
  NoticeCallback notice_callback_;
  std::map<std::string, std::string> _idempotency_keys;
  std::set<std::string> placed_ids_;  // every broker id this executor was given
  double _last_failed_entry_time = 0.0;
  bool _exit_in_progress = false;
  // What was sold of the open trade over its exit attempts (guarded by _order_lock).
  struct SoldParts {
    long long qty = 0;
    double value = 0.0;  // sum of price x shares
    double pnl = 0.0;
  };
  std::map<std::string, SoldParts> exit_parts_;  // per record
  double exit_pnl_total_ = 0.0;
  long long exit_qty_total_ = 0;
  double exit_value_total_ = 0.0;           // sum of sale price x shares
  // The entry side of the shares sold: sum of their fill price x shares, and
  // those shares (records without a price left out). The trade's entry price.
  double exit_bought_value_ = 0.0;
  long long exit_bought_qty_ = 0;
  bool exit_quoted_ = false;  // a sale of the trade is priced from a quote
  // A sale of `qty` priced from a quote of `quote` read at `at`: marked on the
  // trade and told.
  void quoted_sale(const std::string& symbol, long long qty, double quote, Instant at);
  void count_bought(double price, long long qty);
  std::optional<std::string> exit_reason_;  // of the exit a doubtful sell belongs to
  bool exit_settling_ = false;              // an exit is settling its doubtful sells first
  // The position whose refused exit the user was told of (empty: none); an
  // exit of it that goes through is told too.
  std::string exit_refusal_told_;
  // The position whose sell of unknown outcome the user was told is being
  // checked (empty: none); its exit that goes through is told too.
  std::string exit_doubt_told_;
  bool quiet_sell_ = false;  // a sell of a told refusal is being settled: its lines at DEBUG
  // The open trade's refused exit, tried again on its pace (guarded by _order_lock).
  struct RefusedExit {
    std::string trade;                  // the trade it belongs to; empty: none
    std::optional<std::string> reason;  // the exit's reason, for the retries
    std::optional<ExitRetryPace> pace;
    struct Shown {
      long long row = 0;
      std::string why;
    };
    std::map<std::string, Shown> shown;  // per part of a record: the row that shows its refusal
  };
  RefusedExit refused_exit_;
  bool resend_now_ = false;  // an exit sell never reached the broker: its next try is due now
  std::atomic<double> refused_exit_due_{0.0};  // epoch seconds; 0: none (read without the lock)
  std::string entry_refusal_logged_;           // guarded by _order_lock
  std::string entry_failure_;                  // of the entry under way; guarded by _order_lock
  std::string cap_refusal_told_;               // guarded by _order_lock

  // The fence (guarded by _order_lock).
  std::vector<SentOrder> unknown_;
  std::atomic<bool> has_unknown_{false};  // !unknown_.empty(), read without the lock
  std::string block_reason_;
  double next_settle_at_ = 0.0;  // epoch seconds
  double settle_backoff_ = 0.0;
  bool fence_told_ = false;
  bool db_refusing_told_ = false;  // the user was told the database refuses writes
  int db_listener_ = 0;            // this executor's health listener in the journal
};

// The order model of one order's life. Nothing in the system builds one; it is
// kept as the documented form of an order's states.
namespace order_model {

enum class OrderStatus { PENDING, SUBMITTED, PARTIAL, FILLED, CANCELLED, REJECTED };

class Order {
 public:
  explicit Order(long long quantity) : quantity_(quantity) {}
  bool submit(const std::string& broker_id);      // PENDING -> SUBMITTED
  bool fill(long long qty, double price);         // SUBMITTED/PARTIAL -> PARTIAL/FILLED
  bool cancel();                                  // PENDING/SUBMITTED/PARTIAL -> CANCELLED
  bool reject();                                  // SUBMITTED -> REJECTED
  bool is_active() const;                         // SUBMITTED or PARTIAL
  bool is_terminal() const;                       // FILLED, CANCELLED or REJECTED
  double average_fill_price() const;              // quantity-weighted; 0.0 without fills
  OrderStatus status() const { return status_; }
  long long filled_quantity() const { return filled_; }
  const std::string& broker_id() const { return broker_id_; }

 private:
  bool refuse(std::string_view what) const;
  long long quantity_;
  long long filled_ = 0;
  double fill_value_ = 0.0;
  std::string broker_id_;
  OrderStatus status_ = OrderStatus::PENDING;
};

}  // namespace order_model

}  // namespace kestrelvane
