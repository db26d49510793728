// One table of fault scenarios: each row is a trading day of the real engine
// (its decision step, executor, position monitor and restart settlement) with
// the real adapter against a loopback broker -- Kite (Zerodha) or Noren
// (Shoonya) -- that loses replies, cannot read its book, rests orders, fills
// market orders away from the quote or in part, rejects, fails a funds read,
// or has the engine's process killed (SIGKILL, a forked child) at a chosen
// moment -- a broker call, or exactly before, inside or after one of the
// journal's writes -- after which a fresh engine starts on the same database
// and broker; or whose database refuses every write for a while.
//
// Every row is judged by the broker's own order log and the database: at most
// one entry per signal (the children of one split count once), never more
// held than one entry, sold = bought at the end, the database's P&L equal to
// the broker's fills to the paisa, and after a restart nothing PENDING or OPEN
// that the broker does not hold. Time is the fake clock: the engine's waits
// and the adapter's retries move it on, so a row runs in well under a second.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "BaseEnums.h"
#include "Utils/clock.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "broker/BrokerFactory.h"
#include "broker/ShoonyaBroker.h"
#include "broker/ZerodhaBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/noren/noren_wire.h"
#include "broker/order_tag.h"
#include "broker/noren/shoonya_login.h"
#include "data/signal_types.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/db_installer.h"
#include "db/installation_mark.h"
#include "db/records_crud.h"
#include "db/settings_crud.h"
#include "db/storage_time.h"
#include "support/sanitizers.h"
#include "support/singletons.h"
#include "support/fakes/noren/fake_noren_server.h"
#include "support/fakes/zerodha/fake_kite_server.h"
#include "support/loopback_engine_broker.h"
#include "support/trading_app_test.h"
#include "broker/order_limits.h"
#include "trade/exit_retry_pace.h"
#include "trade/order_executor.h"
#include "trade/order_journal.h"
#include "trade/position_monitor.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::FakeKiteServer;
using test::FakeNorenServer;

using Peer = test::LoopbackPeer;

constexpr long long ENTRY_SHARES = 130;  // 13,000 at 100: two lots of 65
constexpr const char* KITE_CALL = "NFO:NIFTY2532022500CE";
constexpr const char* NOREN_CALL = "NFO|NIFTY18MAR25C22500";
// The ATM call once the index has moved a strike up.
constexpr const char* KITE_MOVED_CALL = "NFO:NIFTY2532022600CE";
constexpr const char* NOREN_MOVED_CALL = "NFO|NIFTY18MAR25C22600";

// Where the child process is ended.
enum class Kill { None, AfterEntrySent, AfterExitSent, WithPositionOpen, AtJournalWrite };

// The journal write at which a child is killed (Kill::AtJournalWrite).
using JournalPoint = std::function<bool(const journal::WritePoint&)>;

// Whether `pid` has ended (a zombie waiting to be reaped), within a bound.
bool dead(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z')) return true;
    std::this_thread::yield();
  }
  return false;
}

// Raised by a row that would fork where forking cannot be trusted (below).
struct ForkNotTrusted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The rows are plain functions of the fixture, so its members are open to them.
class FaultTableTest : public test::TradingAppTest {
 public:
  using EngineTest::clock;
  using EngineTest::logs;
  using EngineTest::state;
  using EngineTest::telegram;
  using TradingAppTest::config;
  using TradingAppTest::eventually;

  void SetUp() override {
    TradingAppTest::SetUp();
    config->set("telegram_enabled", false);
  }
  void TearDown() override {
    engine_.reset();
    if (kite_) kite_->on_order_placed(nullptr);
    if (noren_) noren_->on_order_placed(nullptr);
    set_broker_host("zerodha", "rest", std::nullopt);
    set_broker_host("shoonya", "rest", std::nullopt);
    set_broker_host("shoonya", "feed", std::nullopt);
    TradingAppTest::TearDown();
  }

  // The loopback broker of a row and the real adapter the engine builds for it.
  void use(Peer peer) {
    peer_ = peer;
    test::use_loopback_broker(peer, clock(), kite_, noren_);
  }

  std::string call() const { return peer_ == Peer::Kite ? KITE_CALL : NOREN_CALL; }

  // A fresh LIVE engine on the stored settings, the day's contract on the state.
  TradingApp& start() {
    engine_ = make_shared(mode_setting(TradingMode::LIVE));
    engine_->set_error_callback([this](const std::string& m) {
      std::lock_guard lock(notices_mutex_);
      notices_.push_back(m);
    });
    engine_->set_trade_closed_listener([this](const ClosedTrade& trade) {
      std::lock_guard lock(notices_mutex_);
      closed_.push_back(trade);
    });
    EXPECT_TRUE(engine_->initialize());
    engine_->_hold_stage2(true, test::reset_key());
    auto& st = state();
    st.set_derivative("NIFTY");
    st.set_call_option(call());
    st.set_call_current_close(100.0);
    st.set_account_balance(13000.0);
    st.set_cancel_after(5);
    OptionChain chain;
    chain.insert_or_assign(call(), OptionQuote{100.0, 100.05, 99.95});
    st.set_option_chain(chain);
    st.set_all_symbols({call()});  // subscribed already: no feed in these rows
    return *engine_;
  }

  // The engine's decision step on a fresh BUY_CALL signal; the BUY orders it
  // placed are checked against one entry.
  bool signal_entry() {
    const auto before = broker_orders();
    SignalResult r;
    r.signal = to_option_signal("BUY_CALL");
    r.signal_value = "BUY_CALL";
    r.available = true;
    state().set_option_signal_result(std::make_shared<const SignalResult>(r));
    state().set_trend(std::string(ENTER_CALL));
    engine_->_store_market_status(true, epoch_of(now_utc()));
    engine_->execute_based_on_trend();
    long long bought = 0;
    const auto after = broker_orders();
    for (std::size_t i = before.size(); i < after.size(); ++i)
      if (after[i].buy) bought += after[i].filled;
    EXPECT_LE(bought, entry_shares) << "one signal bought more than one entry";
    check_held();
    return state().current_position().has_value();
  }

  // An exit on the engine's own signal at `tick`, the broker filling its sell there.
  bool signal_exit(double tick) {
    state().set_current_price(tick);
    if (kite_) kite_->fill_orders_at(tick);
    if (noren_) noren_->fill_orders_at(tick);
    state().set_trend(std::string(EXIT_CALL));
    engine_->_store_market_status(true, epoch_of(now_utc()));
    engine_->execute_based_on_trend();
    check_held();
    return !state().current_position().has_value();
  }

  // One Stage-2 pass of what looks after orders and the position.
  void pass() {
    engine_->settle_orders();
    engine_->monitor()->update_trailing_sl_tp_from_snapshot(engine_->broker().get(),
                                                            state_manager().get_position_snapshot());
    check_held();
  }

  void wait(double seconds) { clock().advance(std::chrono::duration<double>(seconds)); }

  // The option's price reaches `tick`; the engine's stop and target check
  // runs, the broker filling a sell there. Whether the position was closed.
  bool price_moves_to(double tick) {
    state().set_current_price(tick);
    fill_at(tick);
    engine_->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
    check_held();
    return !state().current_position().has_value();
  }
  std::size_t told_count(const std::string& part) {
    std::lock_guard lock(notices_mutex_);
    return static_cast<std::size_t>(
        std::count_if(notices_.begin(), notices_.end(), [&](const std::string& n) { return n.find(part) != n.npos; }));
  }

  struct BrokerOrder {
    bool buy = false;
    long long filled = 0;
    std::string status;
  };
  std::vector<BrokerOrder> broker_orders() const {
    std::vector<BrokerOrder> out;
    if (kite_) {
      for (const auto& o : kite_->order_book())
        out.push_back({o["transaction_type"] == "BUY", o.value("filled_quantity", 0LL), o["status"]});
    } else {
      for (const auto& o : noren_->order_book())
        out.push_back({o["trantype"] == "B", std::atoll(o.value("fillshares", std::string("0")).c_str()),
                       o.value("status", std::string())});
    }
    return out;
  }
  struct Money {
    long long bought = 0, sold = 0;
    double buy_value = 0.0, sell_value = 0.0;
  };
  // What the engine's own orders bought and sold (an order the user placed
  // by hand carries no remark of ours and is not counted, nor one another
  // copy of the program placed).
  Money fills() const {
    Money m;
    auto add = [&m](bool buy, long long qty, double price) {
      if (qty <= 0) return;
      (buy ? m.bought : m.sold) += qty;
      (buy ? m.buy_value : m.sell_value) += price * static_cast<double>(qty);
    };
    if (kite_) {
      for (const auto& o : kite_->order_book()) {
        if (another_copy_.count(o.value("order_id", std::string()))) continue;
        add(o["transaction_type"] == "BUY", o.value("filled_quantity", 0LL), o.value("average_price", 0.0));
      }
    } else {
      for (const auto& o : noren_->order_book()) {
        if (another_copy_.count(o.value("norenordno", std::string()))) continue;
        if (o.value("remarks", std::string()).empty()) continue;
        add(o["trantype"] == "B", std::atoll(o.value("fillshares", std::string("0")).c_str()),
            std::atof(o.value("avgprc", std::string("0")).c_str()));
      }
    }
    return m;
  }
  // Never more held than one entry.
  void check_held() {
    const auto f = fills();
    EXPECT_LE(f.bought - f.sold, entry_shares) << "two positions at the broker";
    EXPECT_GE(f.bought - f.sold, 0) << "sold more than was bought";
  }

  static std::vector<Json> rows_with(const std::string& where) {
    return get_db()->execute("SELECT * FROM orders WHERE " + where + " ORDER BY id").rows;
  }
  // The end of a day: flat at the broker, and the database's P&L its fills'.
  void check_settled_day() {
    const auto f = fills();
    EXPECT_EQ(f.sold, f.bought) << "sold = bought";
    double pnl = 0.0;
    for (const auto& row : rows_with("status = 'CLOSED'")) pnl += row.value("pnl", 0.0);
    EXPECT_NEAR(pnl, f.sell_value - f.buy_value, 0.005) << "database P&L = broker fills";
    EXPECT_TRUE(rows_with("status IN ('PENDING', 'OPEN')").empty());
    EXPECT_FALSE(state().current_position().has_value());
  }
  // At the end of a day with a restart: the engine's clean-up closes its
  // session, and the sessions' totals add up to the day -- each trade once,
  // in the session that made it, however the runs ended.
  void check_sessions_add_up() {
    engine_->cleanup();
    long long trades = 0, winners = 0, losers = 0;
    double pnl = 0.0;
    for (const auto& s : get_db()->execute("SELECT * FROM trade_sessions WHERE EXISTS "
                                           "(SELECT 1 FROM orders WHERE orders.session_id = trade_sessions.id)")
                             .rows) {
      EXPECT_FALSE(s["ended_at"].is_null()) << "session " << s["id"];
      trades += s.value("total_trades", 0LL);
      winners += s.value("winning_trades", 0LL);
      losers += s.value("losing_trades", 0LL);
      pnl += s.value("total_pnl", 0.0);
    }
    const auto day = orders().period_statistics("today");
    EXPECT_EQ(trades, day.total_trades);
    EXPECT_EQ(winners, day.winners);
    EXPECT_EQ(losers, day.losers);
    EXPECT_NEAR(pnl, day.total_pnl, 0.005);
  }
  // After a restart: the rows still open, less what their sells sold, are
  // what the broker holds.
  void check_rows_match_broker() {
    long long open_rows = 0;
    for (const auto& row : rows_with("status IN ('PENDING', 'OPEN')")) {
      EXPECT_NE(row.value("side", std::string()), "SELL") << "a sell left unsettled";
      open_rows += row.value("quantity", 0LL);
      for (const auto& sell : rows_with("side = 'SELL' AND status = 'CONFIRMED' AND parent_id = " +
                                        std::to_string(row["id"].get<long long>())))
        open_rows -= sell.value("quantity", 0LL);
    }
    const auto f = fills();
    EXPECT_EQ(open_rows, f.bought - f.sold) << "rows open that the broker does not hold";
    EXPECT_EQ(state().positions_hold(), f.bought - f.sold);
  }
  std::string notice_with(const std::string& part) {
    std::lock_guard lock(notices_mutex_);
    for (const auto& n : notices_)
      if (n.find(part) != std::string::npos) return n;
    return {};
  }
  bool told(const std::string& part) {
    std::lock_guard lock(notices_mutex_);
    for (const auto& n : notices_)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }

  // Runs the first part of a day in a forked child that the broker ends with
  // SIGKILL where `kill` says; back in this process nothing of it is left but
  // the database and the broker.
  void run_killed(Kill kill, JournalPoint at = nullptr, const std::function<void()>& part = nullptr) {
#if KESTREL_UNDER_ASAN
    // The address sanitizer's allocator is not fork-safe: a child forked while
    // another thread allocates waits on the allocator's lock for ever. The
    // plain build runs these rows.
    throw ForkNotTrusted("a killed run needs fork, which the address sanitizer's allocator does not survive");
#endif
    std::atomic<pid_t> child{0};
    auto hook = [this, &child, kill](const Json& order) {
      const bool buy = order.contains("transaction_type") ? order["transaction_type"] == "BUY"
                                                          : order.value("trantype", std::string()) == "B";
      if (placed_) placed_(buy);
      if ((kill == Kill::AfterEntrySent && buy) || (kill == Kill::AfterExitSent && !buy)) {
        while (child.load() == 0) std::this_thread::yield();
        ::kill(child.load(), SIGKILL);
        // The reply goes out only once the child is dead.
        EXPECT_TRUE(dead(child.load()));
      }
    };
    if (kite_) kite_->on_order_placed(hook);
    if (noren_) noren_->on_order_placed(hook);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // On a thread of the child's own: its own database connection.
      std::thread([&] {
        if (kill == Kill::AtJournalWrite) {
          journal::set_write_hook(
              [at](const journal::WritePoint& p) {
                if (at(p)) std::raise(SIGKILL);
              },
              test::reset_key());
        }
        if (part) {
          part();
          std::raise(SIGKILL);
        }
        start();
        if (!signal_entry()) std::_Exit(3);
        if (kill == Kill::WithPositionOpen) std::raise(SIGKILL);
        pass();
        signal_exit(110.0);
        std::_Exit(4);
      }).join();
      std::_Exit(5);
    }
    child.store(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended " << status;
    if (kite_) kite_->on_order_placed(nullptr);
    if (noren_) noren_->on_order_placed(nullptr);
  }

  // A fresh engine holding one entry of the call, bought at 100: its stop.
  double holding_a_call() {
    start();
    fill_at(100.0);
    EXPECT_TRUE(signal_entry());
    pass();
    return state().stop_loss().value_or(0.0);
  }

  // On `peer`: bought at 99, the exit's market sell fills at 92 and the run is
  // killed before its reply; market orders then fill as the broker's book
  // prices them. Skipped (IsSkipped) where a killed run cannot be had.
  void exit_filled_at_92_then_killed(Peer peer) {
    use(peer);
    fill_at(99.0);
    if (kite_) kite_->fill_market_orders_at(92.0);
    if (noren_) noren_->fill_market_orders_at(92.0);
    try {
      run_killed(Kill::AfterExitSent);
    } catch (const ForkNotTrusted& e) {
      GTEST_SKIP() << e.what();
    }
    if (kite_) kite_->fill_market_orders_at(std::nullopt);
    if (noren_) noren_->fill_market_orders_at(std::nullopt);
  }

  // Runs `part` of a day in a forked child that is killed (SIGKILL) when it ends.
  void run_then_killed(const std::function<void()>& part) { run_killed(Kill::None, nullptr, part); }

  // Entries after an exit wait for nothing but the engine's own checks (and
  // the close of the bar the exit fell in).
  void allow_reentry_at_once() {
    state().set_reentry_allow(true);
    state().set_reentry_min_candles_sl(0);
    state().set_reentry_min_candles_tp(0);
    state().set_reentry_min_candles_signal(0);
    state().set_reentry_min_candles_default(0);
    state().set_reentry_require_new_signal(false);
    state().set_reentry_price_filter_enabled(false);
  }

  // The engine's exit signal at `tick`, the broker doing what it was set to.
  void exit_signal_at(double tick) {
    state().set_current_price(tick);
    state().set_trend(std::string(EXIT_CALL));
    engine_->_store_market_status(true, epoch_of(now_utc()));
    engine_->execute_based_on_trend();
  }

  // What a killed process leaves of itself: the database and the broker. The
  // engine goes without its clean-up, and the process-wide state with it.
  void die() {
    engine_.reset();
    TradeStateManager::reset_for_tests(test::reset_key());
    candle_store_manager().reset();
    journal::reset(test::reset_key());
  }

  // The index has moved a strike since the position was bought: the ATM call
  // is another contract now, quoted at `price`, and the feed carries both.
  std::string moved_call() const { return peer_ == Peer::Kite ? KITE_MOVED_CALL : NOREN_MOVED_CALL; }
  void strike_moved(double price) {
    auto& st = state();
    st.set_call_option(moved_call());
    st.set_call_current_close(price);
    OptionChain chain = st.option_chain();
    chain.insert_or_assign(moved_call(), OptionQuote{price, price + 0.05, price - 0.05});
    st.set_option_chain(chain);
    st.set_all_symbols({call(), moved_call()});
  }
  // A tick of `symbol` through the engine's intake, its bid 0.05 below `ltp`.
  void tick(const std::string& symbol, double ltp) {
    NormalizedTick t;
    t.symbol = symbol;
    t.ltp = ltp;
    t.bid = ltp - 0.05;
    t.ask = ltp + 0.05;
    engine_->on_message(t);
  }
  // One pass of Stage2Worker on the state as it stands (the history counts
  // as fresh, so nothing goes to the pool).
  void stage2_pass() {
    state().set_last_index_updated(ist_now());
    engine_->_store_market_status(true, epoch_of(now_utc()));
    engine_->_process_snapshot_stage2(state_manager().get_position_snapshot());
    check_held();
  }
  // The next `reads` reads of the broker's positions give no answer (HTTP 502).
  void positions_fail_next(int reads) {
    for (int i = 0; i < reads; ++i) {
      if (kite_) {
        // The adapter tries a read that many times before it gives up.
        for (int attempt = 0; attempt < BaseBroker::MAX_RETRIES; ++attempt)
          kite_->enqueue_error("GET", "/portfolio/positions", 502, "NetworkException", "Bad Gateway");
      }
      if (noren_) noren_->enqueue_reply("/PositionBook", FakeNorenServer::not_ok("Bad Gateway"), 502);
    }
  }
  void refuse_sells(std::optional<std::string> message) {
    if (kite_) kite_->refuse_sells(message);
    if (noren_) noren_->refuse_sells(message);
  }
  // The sell requests that reached the broker, taken or not.
  std::size_t sells_sent() const {
    if (kite_) {
      std::size_t n = 0;
      for (const auto& r : kite_->requests_to("POST", "/orders/regular")) n += r.param("transaction_type") == "SELL";
      return n;
    }
    std::size_t n = 0;
    for (const auto& r : noren_->requests_to("/PlaceOrder")) n += r.jdata.value("trantype", std::string()) == "S";
    return n;
  }

  void fill_at(std::optional<double> price) {
    if (kite_) kite_->fill_orders_at(price);
    if (noren_) noren_->fill_orders_at(price);
  }
  void lose_next_reply() {
    if (kite_) kite_->lose_order_replies(1);
    if (noren_) noren_->lose_order_replies(1);
  }
  void book_down_for(double seconds) {
    const Instant until =
        now_utc() + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
    if (kite_) kite_->make_book_unreadable_until(until);
    if (noren_) noren_->make_book_unreadable_until(until);
  }

  // Told in this process (the broker's) of each order a killed run placed:
  // what the fake does next is set here, never in the child, whose copy of
  // the fake serves nobody.
  std::function<void(bool buy)> placed_;
  long long entry_shares = ENTRY_SHARES;  // one entry of the row's balance
  Peer peer_ = Peer::Kite;
  std::unique_ptr<FakeKiteServer> kite_;
  std::unique_ptr<FakeNorenServer> noren_;
  std::shared_ptr<TradingApp> engine_;
  std::mutex notices_mutex_;
  std::vector<std::string> notices_;
  std::vector<ClosedTrade> closed_;  // as the window hears them
  std::set<std::string> another_copy_;  // book orders another copy of the program placed

  std::vector<ClosedTrade> closed_trades() {
    std::lock_guard lock(notices_mutex_);
    return closed_;
  }
};

struct Row {
  const char* name;
  Peer peer;
  std::function<void(FaultTableTest&)> day;
};

class FaultTable : public FaultTableTest, public testing::WithParamInterface<Row> {};

TEST_P(FaultTable, OneDay) {
  use(GetParam().peer);
  try {
    GetParam().day(*this);
  } catch (const ForkNotTrusted& e) {
    GTEST_SKIP() << e.what();
  }
  if (!HasFatalFailure()) check_settled_day();
}

// A plain entry and exit, the base every row varies.
void clean_day(FaultTableTest& t) {
  t.start();
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  t.pass();
  ASSERT_TRUE(t.signal_exit(110.0));
}

// The reply of the entry is lost and the book cannot be read for a while.
// Within the reconciliation's patience: the order is found filled and adopted.
void lost_reply_book_down_10s(FaultTableTest& t) {
  t.start();
  t.fill_at(100.0);
  t.lose_next_reply();
  t.book_down_for(10.0);
  ASSERT_TRUE(t.signal_entry());
  EXPECT_TRUE(t.logs.contains("[reconcile] get_orderbook() raised:")) << "the book was down";
  EXPECT_TRUE(t.logs.contains("[reconcile] ⚠️  Recovered position from broker orderbook"));
  EXPECT_DOUBLE_EQ(t.state().current_buy_price().value_or(0), 100.0);
  EXPECT_TRUE(t.state().current_trade_confirmed());
  t.pass();
  ASSERT_TRUE(t.signal_exit(110.0));
}

// Longer than the reconciliation waits: entries stay fenced (the user is
// told) and the next signal buys nothing; once the book answers, the fill is
// adopted as the position.
void lost_reply_book_down_long(FaultTableTest& t) {
  t.start();
  t.fill_at(100.0);
  t.lose_next_reply();
  t.book_down_for(120.0);
  EXPECT_FALSE(t.signal_entry());
  EXPECT_TRUE(t.told("Entries paused"));
  t.wait(31.0);  // past the cooldown
  t.state().set_previous_position(std::nullopt);
  EXPECT_FALSE(t.signal_entry()) << "fenced while the outcome is unknown";
  t.wait(120.0);
  t.pass();
  ASSERT_TRUE(t.state().current_position().has_value()) << "the fill is adopted";
  EXPECT_TRUE(t.told("Entries resumed"));
  EXPECT_EQ(t.state().positions_hold(), ENTRY_SHARES);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// The lost order rests and would fill 30 s later: found resting, it is
// cancelled; the next signal enters once (the market attempt fills).
void lost_reply_resting_fills_later(FaultTableTest& t) {
  t.start();
  t.kite_->rest_limit_orders(true, 30.0);
  t.kite_->fill_market_orders_at(101.0);
  t.lose_next_reply();
  t.book_down_for(3.0);
  EXPECT_FALSE(t.signal_entry());
  EXPECT_TRUE(t.logs.contains("found resting at the broker — cancelling it"));
  const auto first = t.broker_orders();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, "CANCELLED");
  t.wait(40.0);
  t.state().set_previous_position(std::nullopt);
  ASSERT_TRUE(t.signal_entry());
  EXPECT_DOUBLE_EQ(t.state().current_buy_price().value_or(0), 101.0);
  t.pass();
  ASSERT_TRUE(t.signal_exit(110.0));
}

// The market attempt fills 3 % above the quote: the position is priced at the fill.
void market_fill_away_from_quote(FaultTableTest& t) {
  t.start();
  t.kite_->rest_limit_orders(true);
  t.kite_->fill_market_orders_at(103.0);
  ASSERT_TRUE(t.signal_entry());
  EXPECT_DOUBLE_EQ(t.state().current_buy_price().value_or(0), 103.0);
  EXPECT_NEAR(t.state().stop_loss().value_or(0), 103.0 * (1 - t.state().stoploss_percentage() / 100), 1e-9);
  const auto rows = FaultTableTest::rows_with("side = 'BUY' AND status = 'OPEN'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0]["entry_price"].get<double>(), 103.0);
  EXPECT_EQ(rows[0]["price_source"], "BROKER");
  t.kite_->fill_market_orders_at(std::nullopt);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// Half the market order fills and the exchange cancels the rest: a confirmed
// position of the filled half, no cancel ever sent for the ended order.
void partial_market_fill(FaultTableTest& t) {
  t.start();
  t.kite_->rest_limit_orders(true);
  t.kite_->fill_market_orders_at(100.0, 0.5, 65);
  ASSERT_TRUE(t.signal_entry());
  EXPECT_EQ(t.state().positions_hold(), 65);
  EXPECT_TRUE(t.state().current_trade_confirmed());
  EXPECT_TRUE(t.state().stop_loss().has_value());
  const std::string market_order = t.kite_->order_book().back()["order_id"].get<std::string>();
  for (int i = 0; i < 5; ++i) {
    t.wait(3.0);
    t.pass();
  }
  EXPECT_TRUE(t.kite_->requests_to("DELETE", "/orders/regular/" + market_order).empty())
      << "no cancel for an order the broker reports finished";
  t.kite_->fill_market_orders_at(std::nullopt);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// Every order rejected: the rows keep REJECTED and the broker's reason; nothing held.
void rejection(FaultTableTest& t) {
  t.start();
  t.kite_->reject_next_orders(10, "RMS:Margin Exceeds, Required:13000, Available:500");
  EXPECT_FALSE(t.signal_entry());
  const auto rows = FaultTableTest::rows_with("side = 'BUY'");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    EXPECT_EQ(row["status"], "REJECTED");
    EXPECT_EQ(row["reason_to_exit"], "RMS:Margin Exceeds, Required:13000, Available:500");
  }
}

// The funds read after the exit fails: the known balance stays.
void failed_balance_read(FaultTableTest& t) {
  t.start();
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  for (int i = 0; i < 3; ++i)
    t.kite_->enqueue_error("GET", "/user/margins/equity", 503, "NetworkException", "Kite OMS is not reachable");
  ASSERT_TRUE(t.signal_exit(110.0));
  EXPECT_DOUBLE_EQ(t.state().account_balance(), 13000.0);
}

// Killed after the entry went out, before its reply: the restart finds it
// filled by its tag and manages it; a new signal does not buy on top.
void killed_after_entry_sent(FaultTableTest& t) {
  t.fill_at(100.0);
  t.run_killed(Kill::AfterEntrySent);
  const auto pending = FaultTableTest::rows_with("status = 'PENDING'");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0]["broker_order_id"].is_null()) << "the row was written before the request";
  t.start();
  t.check_rows_match_broker();
  ASSERT_TRUE(t.state().current_position().has_value());
  EXPECT_TRUE(t.state().current_trade_confirmed());
  EXPECT_DOUBLE_EQ(t.state().current_buy_price().value_or(0), 100.0);
  EXPECT_TRUE(t.state().stop_loss().has_value());
  EXPECT_TRUE(t.signal_entry()) << "the adopted position stays the only one";
  EXPECT_EQ(t.broker_orders().size(), 1u);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// Killed after the exit sell went out: the restart closes the entry at the sell's fill.
void killed_after_exit_sent(FaultTableTest& t) {
  t.fill_at(100.0);                                    // the entry's limit order
  if (t.kite_) t.kite_->fill_market_orders_at(110.0);  // the exit's market sell
  if (t.noren_) t.noren_->fill_market_orders_at(110.0);
  t.run_killed(Kill::AfterExitSent);
  if (t.kite_) t.kite_->fill_market_orders_at(std::nullopt);
  if (t.noren_) t.noren_->fill_market_orders_at(std::nullopt);
  const auto sells = FaultTableTest::rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0]["status"], "PENDING") << "the sell's row was written before it went out";
  t.start();
  t.check_rows_match_broker();
  EXPECT_FALSE(t.state().current_position().has_value());
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_DOUBLE_EQ(closed[0]["exit_price"].get<double>(), 110.0);
  EXPECT_NEAR(closed[0]["pnl"].get<double>(), 10.0 * ENTRY_SHARES, 1e-6);
  // The day goes on: one more trade.
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  ASSERT_TRUE(t.signal_exit(105.0));
  EXPECT_EQ(orders().count_by_period("today"), 2);
  t.check_sessions_add_up();
}

// Killed with a position open: the restart manages it with stop and target.
void killed_with_position_open(FaultTableTest& t) {
  t.fill_at(100.0);
  t.run_killed(Kill::WithPositionOpen);
  t.start();
  t.check_rows_match_broker();
  ASSERT_TRUE(t.state().current_position().has_value());
  EXPECT_TRUE(t.state().tp_point().has_value());
  const auto sessions_open =
      get_db()
          ->execute("SELECT id FROM trade_sessions WHERE ended_at IS NULL AND id != ?", {Json(*t.state().session_id())})
          .rows;
  for (const auto& s : sessions_open)
    EXPECT_TRUE(orders().list_for_session(s["id"].get<long long>()).empty()) << "the killed run's session is closed";
  ASSERT_TRUE(t.signal_exit(95.0));
  // The trade this run took over and closed stays the killed run's.
  EXPECT_EQ(orders().count_by_period("today"), 1);
  t.check_sessions_add_up();
}

// The user bought the same contract and quantity by hand a moment before: a
// lost reply is settled with the engine's own order, never the user's.
void hand_placed_order_beside_a_lost_reply(FaultTableTest& t) {
  t.start();
  const std::string placed = ist_now().strftime("%H:%M:%S %d-%m-%Y");
  t.noren_->add_order_row(Json{{"stat", "Ok"},
                               {"norenordno", "25031700000001"},
                               {"uid", "FA12345"},
                               {"actid", "FA12345"},
                               {"exch", "NFO"},
                               {"tsym", "NIFTY18MAR25C22500"},
                               {"qty", "130"},
                               {"trantype", "B"},
                               {"prctyp", "MKT"},
                               {"prd", "I"},
                               {"prc", "0"},
                               {"remarks", ""},
                               {"norentm", placed},
                               {"status", "COMPLETE"},
                               {"avgprc", "98.00"},
                               {"fillshares", "130"}});
  t.fill_at(100.0);
  t.lose_next_reply();
  t.book_down_for(10.0);
  ASSERT_TRUE(t.signal_entry());
  const auto records = t.state().orders();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].broker_id, std::string("25031700000001"));
  EXPECT_DOUBLE_EQ(t.state().current_buy_price().value_or(0), 100.0);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// Killed at one write of the journal while the market attempt fills in part
// (the limits rest; the exchange cancels half the market order): after the
// restart one managed position of the filled half, with stop and target --
// or nothing bought and flat -- and entries fenced no longer than the grace a
// book may lag by (a row killed before it was named may stand at the broker).
void killed_in_partial_fill(FaultTableTest& t, const JournalPoint& at,
                            const std::function<void()>& after_kill = nullptr) {
  t.kite_->rest_limit_orders(true);
  t.kite_->fill_market_orders_at(100.0, 0.5, 65);
  t.run_killed(Kill::AtJournalWrite, at);
  if (after_kill) after_kill();
  t.kite_->fill_market_orders_at(std::nullopt);
  t.start();
  t.wait(31.0);
  t.pass();
  t.check_rows_match_broker();
  EXPECT_EQ(t.engine_->executor()->fence_reason(), "") << "entries fenced after the restart";
  std::set<std::string> live;
  for (const auto& row : FaultTableTest::rows_with("status IN ('PENDING', 'OPEN') AND broker_order_id IS NOT NULL")) {
    EXPECT_TRUE(live.insert(row["broker_order_id"].get<std::string>()).second) << "two live rows name one order";
  }
  const auto f = t.fills();
  if (f.bought == f.sold) {
    EXPECT_FALSE(t.state().current_position().has_value());
    return;
  }
  EXPECT_EQ(f.bought - f.sold, 65);
  ASSERT_TRUE(t.state().current_position().has_value()) << "what the broker holds is managed";
  EXPECT_EQ(t.state().positions_hold(), 65);
  EXPECT_TRUE(t.state().stop_loss().has_value());
  EXPECT_TRUE(t.state().tp_point().has_value());
  ASSERT_TRUE(t.signal_exit(110.0));
}

// The n-th write of `write` at `phase` (writes of the market attempt's row
// only, when `market`).
JournalPoint nth(journal::Write write, journal::Phase phase, int n = 1, bool market = false) {
  auto seen = std::make_shared<int>(0);
  auto market_row = std::make_shared<long long>(0);
  return [=](const journal::WritePoint& p) {
    if (p.write == journal::Write::Open && p.phase == journal::Phase::After && p.attempt == ATTEMPT_MARKET)
      *market_row = p.row;
    if (p.write != write || p.phase != phase) return false;
    if (market && !(p.attempt == ATTEMPT_MARKET || (*market_row > 0 && p.row == *market_row))) return false;
    return ++*seen == n;
  };
}

using journal::Phase;
using journal::Write;

void killed_before_market_row(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Open, Phase::Before, 1, true)); }
void killed_after_market_row(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Open, Phase::After, 1, true)); }
void killed_before_market_named(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Named, Phase::Before, 1, true)); }
void killed_after_market_named(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Named, Phase::After, 1, true)); }
void killed_before_split(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Split, Phase::Before)); }
void killed_inside_split(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Split, Phase::Within)); }
void killed_after_split(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Split, Phase::After)); }
// A database an older version left: it wrote the split as two commits and was
// killed between them, so the PARTIAL row and the child it came from are both live.
void older_split_left_two_live_rows(FaultTableTest& t) {
  killed_in_partial_fill(t, nth(Write::Split, Phase::After), [] {
    const auto changed = get_db()->execute(
        "UPDATE orders SET status = 'PENDING', reason_to_exit = NULL, exited_at = NULL, cancelled_at = NULL "
        "WHERE status = 'CANCELLED' AND attempt = 'MARKET' AND broker_order_id IN "
        "(SELECT broker_order_id FROM orders WHERE attempt = 'PARTIAL')");
    ASSERT_EQ(changed.rowcount, 1) << "the child's row made live again";
  });
}
void killed_before_part_confirmed(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Confirmed, Phase::Before)); }
void killed_after_part_confirmed(FaultTableTest& t) { killed_in_partial_fill(t, nth(Write::Confirmed, Phase::After)); }

// The disk fills while a position is held and the stop is hit: the sell goes
// out at once all the same, the user is told once (and once more when the
// database recovers), the log is not flooded, entries place nothing, and once
// writes are taken again the rows say what the broker did.
void stop_hit_while_database_refuses_writes(FaultTableTest& t) {
  t.start();
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  t.pass();
  const double stop = t.state().stop_loss().value_or(0.0);
  ASSERT_GT(stop, 0.0);
  refuse_writes(true, test::reset_key());
  const Instant hit = now_utc();
  const auto orders_before = t.broker_orders().size();
  ASSERT_TRUE(t.price_moves_to(stop - 1.0)) << "the stop's sell goes out while nothing can be written";
  EXPECT_EQ(t.broker_orders().size(), orders_before + 1);
  EXPECT_LE(std::chrono::duration<double>(now_utc() - hit).count(), OrderExecutor::EXIT_CONFIRM_SECONDS + 6.0)
      << "no later than an exit takes with a database that writes";
  EXPECT_EQ(t.told_count("The database cannot be written"), 1u);

  // A quarter of an hour of passes and signals with the disk still full.
  t.wait(31.0);
  t.state().set_previous_position(std::nullopt);
  t.allow_reentry_at_once();
  t.engine_->_on_bar_closed_reentry_tick();
  EXPECT_FALSE(t.signal_entry()) << "no entry while the exit's rows wait in memory";
  EXPECT_TRUE(t.logs.contains("[BUY] Entry refused — 4 order row write(s) wait for the database"));
  EXPECT_EQ(t.broker_orders().size(), orders_before + 1);
  for (int i = 0; i < 900; ++i) {
    t.wait(1.0);
    t.pass();
  }
  EXPECT_EQ(t.told_count("The database cannot be written"), 1u) << "said once per episode";
  // The exit's two refused writes, the refused entry's try, then one write
  // tried at a time on a back-off that grows to two minutes: not one a tick.
  EXPECT_LE(t.logs.count("[OrderCRUD."), 16u) << "the log is not flooded";
  EXPECT_EQ(FaultTableTest::rows_with("side = 'SELL'").size(), 0u);

  refuse_writes(false, test::reset_key());
  t.wait(121.0);
  t.pass();
  EXPECT_EQ(journal::kept_writes(), 0u);
  EXPECT_EQ(t.told_count("The database takes writes again"), 1u);
  const auto sells = FaultTableTest::rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0]["status"], "CONFIRMED");
  EXPECT_DOUBLE_EQ(sells[0]["exit_price"].get<double>(), stop - 1.0);
}

// The fill of a market child cannot be written after it went out: the row is
// set right (the broker's price, not the quote) once the database takes writes.
void fill_row_refused_then_written(FaultTableTest& t) {
  t.start();
  t.kite_->rest_limit_orders(true);
  t.kite_->fill_market_orders_at(103.0);
  journal::set_write_hook(
      [](const journal::WritePoint& p) {
        if (p.write == journal::Write::EntryFilled && p.phase == journal::Phase::Before)
          refuse_writes(true, test::reset_key());
      },
      test::reset_key());
  ASSERT_TRUE(t.signal_entry());
  journal::set_write_hook(nullptr, test::reset_key());
  EXPECT_DOUBLE_EQ(t.state().current_buy_price().value_or(0), 103.0);
  auto market = FaultTableTest::rows_with("attempt = 'MARKET'");
  ASSERT_EQ(market.size(), 1u);
  EXPECT_TRUE(market[0]["price_source"].is_null()) << "the fill was not written";
  refuse_writes(false, test::reset_key());
  t.wait(3.0);
  t.pass();
  market = FaultTableTest::rows_with("attempt = 'MARKET'");
  EXPECT_DOUBLE_EQ(market[0]["entry_price"].get<double>(), 103.0);
  EXPECT_EQ(market[0]["price_source"], "BROKER");
  EXPECT_EQ(market[0]["status"], "OPEN");
  t.kite_->fill_market_orders_at(std::nullopt);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// The database refuses writes before any order: the entry's row cannot be
// written, so nothing is bought.
void no_row_no_buy(FaultTableTest& t) {
  t.start();
  t.fill_at(100.0);
  refuse_writes(true, test::reset_key());
  EXPECT_FALSE(t.signal_entry());
  EXPECT_TRUE(t.logs.contains(std::string("[journal] BUY ") + t.call() + " x130 not written: the order is not sent"));
  EXPECT_TRUE(t.broker_orders().empty());
  refuse_writes(false, test::reset_key());
}

// The stop sells at a loss of 1,040 while the disk is full; the disk
// recovers and a signal comes 3 s later, inside the catch-up's back-off: the
// entry first writes what was kept, and the loss limit refuses it. No entry
// is tried during the outage: a refused try holds entries back for a while
// by itself, and only the gate may be what refuses this one.
void signal_in_the_catch_up_window_meets_the_loss_limit(FaultTableTest& t) {
  t.start();
  t.allow_reentry_at_once();
  t.state().set_max_daily_loss(-500.0);
  t.state().set_stoploss_percentage(7.0);
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  t.pass();
  ASSERT_DOUBLE_EQ(t.state().stop_loss().value_or(0.0), 93.0);
  refuse_writes(true, test::reset_key());
  ASSERT_TRUE(t.price_moves_to(92.0));
  ASSERT_GT(journal::kept_writes(), 0u) << "the close waits in memory";
  const auto [allowed, reason] = t.engine_->risk_manager()->should_allow_trade();
  EXPECT_FALSE(allowed) << "the gate judges no day while its close waits";
  EXPECT_NE(reason.find("order row write(s) wait for the database"), std::string::npos) << reason;

  t.wait(1.0);
  t.engine_->_on_bar_closed_reentry_tick();
  refuse_writes(false, test::reset_key());
  t.wait(3.0);
  t.state().set_previous_position(std::nullopt);
  EXPECT_FALSE(t.signal_entry());
  EXPECT_TRUE(t.logs.contains("Daily loss limit hit (₹-1040.00 ≤ ₹-500.00)"));
  EXPECT_EQ(journal::kept_writes(), 0u);
  EXPECT_EQ(FaultTableTest::rows_with("side = 'BUY'").size(), 1u) << "one entry's row in the day";
  long long buys = 0;
  for (const auto& o : t.broker_orders()) buys += o.buy ? 1 : 0;
  EXPECT_EQ(buys, 1) << "one entry at the broker";
  EXPECT_NEAR(orders().period_statistics("today").total_pnl, -1040.0, 0.005) << "the day holds the loss";
}

// The exchange fills 65 of the exit's 130-share market sell while the disk
// is full, and the process is killed with the sell's rows in memory: the
// restart finds the sell in the book, gives it its row and manages the 65
// left with stop and target.
void killed_in_a_part_filled_exit_with_its_rows_kept(FaultTableTest& t) {
  t.fill_at(100.0);                                // the entry's limit order
  t.kite_->fill_market_orders_at(110.0, 0.5, 65);  // the exit's market sell
  t.run_then_killed([&t] {
    t.start();
    if (!t.signal_entry()) std::_Exit(3);
    t.pass();
    refuse_writes(true, test::reset_key());
    t.signal_exit(110.0);
    if (t.state().positions_hold() != 65) std::_Exit(6);  // what is held after the part sold
  });
  t.kite_->fill_market_orders_at(std::nullopt);
  EXPECT_TRUE(FaultTableTest::rows_with("side = 'SELL'").empty()) << "the sell's row never reached the database";
  t.start();
  t.check_rows_match_broker();
  EXPECT_EQ(t.engine_->executor()->fence_reason(), "") << "nothing the book cannot explain";
  ASSERT_TRUE(t.state().current_position().has_value()) << "the 65 left are managed";
  EXPECT_EQ(t.state().positions_hold(), 65);
  EXPECT_TRUE(t.state().stop_loss().has_value());
  EXPECT_TRUE(t.state().tp_point().has_value());
  const auto sells = FaultTableTest::rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0]["status"], "CONFIRMED");
  EXPECT_EQ(sells[0]["quantity"], 65);
  EXPECT_DOUBLE_EQ(sells[0]["exit_price"].get<double>(), 110.0);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// The stop sells while the disk is full and the trader stops and closes:
// the rows that could not be written are told, and the next start records
// the program's own exit at its price from the broker's book.
void orderly_end_while_the_database_refuses(FaultTableTest& t) {
  const double stop = t.holding_a_call();
  ASSERT_TRUE(t.state().current_position().has_value());
  refuse_writes(true, test::reset_key());
  ASSERT_TRUE(t.price_moves_to(stop - 1.0));
  t.engine_->cleanup();
  const std::string told = t.engine_->rows_not_written();
  EXPECT_NE(told.find("The order rows of 2 order(s) could not be written"), std::string::npos) << told;
  EXPECT_NE(told.find(std::string("SELL ") + t.call() + " x130 (order "), std::string::npos) << told;
  EXPECT_TRUE(t.logs.contains("[TradingApp.cleanup] The order rows of 2 order(s) could not be written"));

  // The process ends: what it kept ends with it, and the next one starts
  // without this run's session on its state.
  journal::reset(test::reset_key());
  t.state().set_session_id(std::nullopt);
  refuse_writes(false, test::reset_key());
  t.start();
  t.check_rows_match_broker();
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason_to_exit"], "Exit filled at the broker before the restart");
  EXPECT_DOUBLE_EQ(closed[0]["exit_price"].get<double>(), stop - 1.0);
  EXPECT_NEAR(closed[0]["pnl"].get<double>(), (stop - 1.0 - 100.0) * ENTRY_SHARES, 1e-6);
  t.check_sessions_add_up();
}

// The exit's market sell rests (a price band) while the disk is full, and
// the process is killed: the restart cancels the sell no row names before
// anything else, and manages the position the broker still holds -- never
// a second sell on top of the first.
void kept_sell_resting_at_a_kill(FaultTableTest& t) {
  t.fill_at(100.0);
  // Once the entry filled, every later order rests.
  t.placed_ = [&t](bool buy) {
    if (buy) t.fill_at(std::nullopt);
  };
  t.run_then_killed([&t] {
    t.start();
    if (!t.signal_entry()) std::_Exit(3);
    t.pass();
    refuse_writes(true, test::reset_key());
    t.exit_signal_at(90.0);
  });
  t.placed_ = nullptr;
  const auto book = t.broker_orders();
  ASSERT_EQ(book.size(), 2u);
  EXPECT_TRUE(book[1].status == "OPEN" || book[1].status == "PENDING") << book[1].status;
  t.start();
  EXPECT_NE(t.broker_orders()[1].status, book[1].status) << "the resting sell was cancelled";
  t.check_rows_match_broker();
  ASSERT_TRUE(t.state().current_position().has_value());
  EXPECT_EQ(t.state().positions_hold(), ENTRY_SHARES);
  EXPECT_EQ(t.engine_->executor()->fence_reason(), "");
  ASSERT_TRUE(t.signal_exit(110.0));
}

// The rows of a sell made while the disk was full carry the sell's own
// time, not the time the database took them minutes later (Noren matches a
// sell row to its book order by that time).
void kept_rows_carry_the_events_time(FaultTableTest& t) {
  const double stop = t.holding_a_call();
  ASSERT_TRUE(t.state().current_position().has_value());
  refuse_writes(true, test::reset_key());
  const Instant hit = now_utc();
  ASSERT_TRUE(t.price_moves_to(stop - 1.0));
  const std::string sold_by = storage_time::stamp();
  t.wait(300.0);
  refuse_writes(false, test::reset_key());
  t.pass();
  ASSERT_EQ(journal::kept_writes(), 0u);
  const auto sells = FaultTableTest::rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 1u);
  for (const char* stamp : {"created_at", "exited_at"}) {
    const std::string at = sells[0][stamp].get<std::string>();
    EXPECT_GE(at, storage_time::stamp(hit)) << stamp;
    EXPECT_LE(at, sold_by) << stamp << ": the sell's time, not the catch-up's";
  }
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_LE(closed[0]["exited_at"].get<std::string>(), sold_by);

  // A restart settles nothing afresh: the sell stays the sell it was.
  t.start();
  t.check_rows_match_broker();
  EXPECT_EQ(FaultTableTest::rows_with("side = 'SELL' AND status = 'CONFIRMED'").size(), 1u);
}

// Killed holding the call; at each restart the broker's first reads give no
// answer (its positions, or its order book) while the index has moved a
// strike, so the position is taken over on a later pass while the ATM call --
// another contract, its ticks on every pass -- is quoted far past the held
// call's stop (or its target). Three such restarts: the position is never
// sold on that contract's price. The held call's own ticks then judge it, and
// its stop (or target) sells it at its own price.
enum class FirstReads { Positions, Book };
void taken_over_late_after_the_strike_moved(FaultTableTest& t, FirstReads failing, bool stop_side) {
  t.start();
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  t.pass();
  const double stop = t.state().stop_loss().value_or(0.0);
  const double target = t.state().tp_point().value_or(0.0);
  ASSERT_TRUE(stop > 0 && target > 100.0);
  const double atm = stop_side ? stop - 30.0 : target + 30.0;
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    t.die();
    if (failing == FirstReads::Positions) {
      t.positions_fail_next(2);
    } else {
      t.book_down_for(45.0);
    }
    t.start();
    t.strike_moved(atm);
    ASSERT_FALSE(t.state().current_position().has_value()) << "the first reads gave no answer";
    for (int passes = 0; passes < 12 && !t.state().current_position(); ++passes) {
      t.tick(t.moved_call(), atm);
      t.wait(16.0);
      t.stage2_pass();
    }
    ASSERT_TRUE(t.state().current_position().has_value()) << "taken over on a later pass";
    EXPECT_TRUE(t.engine_->_held_price_awaited());
    for (int i = 0; i < 5; ++i) {
      t.tick(t.moved_call(), atm);
      t.stage2_pass();
    }
    ASSERT_TRUE(t.state().current_position().has_value()) << "sold on another contract's price";
    EXPECT_EQ(t.sells_sent(), 0u);
    EXPECT_NE(t.state().current_price(), std::optional<double>(atm - 0.05));
  }
  t.tick(t.call(), 98.0);
  t.stage2_pass();
  EXPECT_FALSE(t.engine_->_held_price_awaited());
  EXPECT_EQ(t.state().current_price(), std::optional<double>(97.95));
  ASSERT_TRUE(t.state().current_position().has_value());
  const double exit_bid = stop_side ? stop - 1.0 : target + 1.0;
  t.fill_at(exit_bid);
  t.tick(t.call(), exit_bid + 0.05);
  t.stage2_pass();
  ASSERT_FALSE(t.state().current_position().has_value()) << "judged on its own price";
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_DOUBLE_EQ(closed[0]["exit_price"].get<double>(), exit_bid);
  EXPECT_NE(closed[0]["reason_to_exit"].get<std::string>().find(stop_side ? "stop loss" : "Target profit hit"),
            std::string::npos);
  t.check_sessions_add_up();
}
void late_takeover_positions_read_false_stop(FaultTableTest& t) {
  taken_over_late_after_the_strike_moved(t, FirstReads::Positions, true);
}
void late_takeover_positions_read_false_target(FaultTableTest& t) {
  taken_over_late_after_the_strike_moved(t, FirstReads::Positions, false);
}
void late_takeover_book_read_false_stop(FaultTableTest& t) {
  taken_over_late_after_the_strike_moved(t, FirstReads::Book, true);
}
void late_takeover_book_read_false_target(FaultTableTest& t) {
  taken_over_late_after_the_strike_moved(t, FirstReads::Book, false);
}

// A position taken over at a restart whose contract sends no price for a
// minute: its stop is not working, and the trader hears so once, with the
// wait as it was -- and again when prices come.
void taken_over_without_a_price_for_a_minute(FaultTableTest& t) {
  t.holding_a_call();
  ASSERT_TRUE(t.state().current_position().has_value());
  t.die();
  t.start();
  ASSERT_TRUE(t.state().current_position().has_value());
  ASSERT_TRUE(t.engine_->_held_price_awaited());
  const std::string late = "No price of " + t.call() + " has come for 61 s since the position was taken over:";
  t.wait(30.0);
  t.stage2_pass();
  EXPECT_EQ(t.told_count(late), 0u);
  t.wait(31.0);
  t.stage2_pass();
  t.wait(60.0);
  t.stage2_pass();
  EXPECT_EQ(t.told_count(late), 1u) << "told once";
  t.tick(t.call(), 101.0);
  t.stage2_pass();
  EXPECT_EQ(t.told_count("Prices of " + t.call() + " come again"), 1u);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// The broker refuses every sell (its RMS) while the stop is hit. The trader
// hears of it within seconds -- the status line, one ERROR line, Telegram --
// with the broker's words, naming the sell (which got no id), not the entry.
// The sell is tried again on every check, logged at DEBUG only; once the
// broker takes sells again the exit goes through, and that is told too.
void sells_refused_while_the_stop_is_hit(FaultTableTest& t) {
  constexpr const char* RMS = "RMS:Blocked for Sell Order: scrip in ban period";
  t.config->set("telegram_enabled", true);
  t.start();
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  t.pass();
  const std::string entry_id = t.state().orders().front().broker_id.value_or("");
  ASSERT_FALSE(entry_id.empty());
  const double stop = t.state().stop_loss().value_or(0.0);
  t.refuse_sells(RMS);

  const Instant hit = now_utc();
  const std::size_t errors_before = t.logs.messages(LogLevel::Error).size();
  EXPECT_FALSE(t.price_moves_to(stop - 1.0));
  EXPECT_LE(std::chrono::duration<double>(now_utc() - hit).count(), OrderExecutor::EXIT_CONFIRM_SECONDS + 6.0);
  ASSERT_EQ(t.told_count("Exit refused by the broker"), 1u);
  const std::string notice = t.notice_with("Exit refused by the broker");
  EXPECT_NE(notice.find(RMS), std::string::npos) << notice;
  EXPECT_NE(notice.find(t.call() + " x" + std::to_string(ENTRY_SHARES)), std::string::npos) << notice;
  EXPECT_NE(notice.find("stop loss"), std::string::npos) << notice;
  EXPECT_NE(notice.find("the sell got no order id"), std::string::npos) << notice;
  EXPECT_EQ(notice.find(entry_id), std::string::npos) << "the entry's id is not the sell's: " << notice;
  EXPECT_NE(notice.find("The sell is tried again in 2 s, then at pauses that grow to 60 s at most, until it goes "
                        "through; your own Exit goes at once."),
            std::string::npos)
      << notice;
  const auto refusal_errors = t.logs.messages(LogLevel::Error);
  EXPECT_EQ(std::count_if(refusal_errors.begin() + static_cast<long>(errors_before), refusal_errors.end(),
                          [](const std::string& m) { return m.find("Exit refused by the broker") != m.npos; }),
            1);
  ASSERT_TRUE(t.telegram.wait_for_texts(1));
  EXPECT_TRUE(t.eventually([&] {
    for (const auto& text : t.telegram.texts())
      if (text.find("Exit refused by the broker") != std::string::npos && text.find(RMS) != std::string::npos)
        return true;
    return false;
  })) << "told on Telegram";

  // A minute of checks with the stop still hit: tried again after 2, 6, 14
  // and 30 s, not on every check.
  const std::size_t sells_before = t.sells_sent();
  const std::size_t lines_before = t.logs.messages(LogLevel::Warning).size();
  const Instant minute = now_utc() + std::chrono::seconds(60);
  while (now_utc() < minute) {
    t.wait(1.0);
    EXPECT_FALSE(t.price_moves_to(stop - 1.0));
  }
  EXPECT_EQ(t.sells_sent() - sells_before, 4u) << "tried again, spaced, not once a check";
  EXPECT_EQ(t.told_count("Exit refused by the broker"), 1u) << "told once per episode";
  EXPECT_EQ(t.logs.messages(LogLevel::Warning).size(), lines_before) << "the retries log below WARNING";

  // The broker takes sells again: the next try (within the pace's cap) sells.
  t.refuse_sells(std::nullopt);
  const Instant taken = now_utc();
  bool sold = false;
  while (!sold && now_utc() < taken + std::chrono::seconds(120)) {
    t.wait(1.0);
    sold = t.price_moves_to(stop - 1.0);
  }
  ASSERT_TRUE(sold);
  EXPECT_EQ(t.told_count("Exit done"), 1u);
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_DOUBLE_EQ(closed[0]["exit_price"].get<double>(), stop - 1.0);
}

// 130 bought at 99; the exit's market sell fills at 92 and the process is
// killed before its reply. The book shows the sell COMPLETE without an
// average price: the restart prices it as the exit would -- the order's own
// details, else the contract's quote -- never at 0.00. The trade is told as
// an exit tells one, and the gate reads the true loss: the day goes on.
void sell_priced_without_a_book_average(FaultTableTest& t, FakeKiteServer::FillPrices shown) {
  t.fill_at(99.0);
  t.kite_->fill_market_orders_at(92.0);
  t.run_killed(Kill::AfterExitSent);
  t.kite_->fill_market_orders_at(std::nullopt);
  t.kite_->show_fill_prices(shown);
  if (shown == FakeKiteServer::FillPrices::Nowhere)
    t.kite_->set_quote(KITE_CALL, FakeKiteServer::quote_row(92.0, 91.95, 92.05));
  t.config->set("telegram_enabled", true);
  t.start();
  t.check_rows_match_broker();
  const auto sells = FaultTableTest::rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0]["status"], "CONFIRMED");
  EXPECT_DOUBLE_EQ(sells[0]["exit_price"].get<double>(), 92.0);
  EXPECT_EQ(sells[0]["price_source"], shown == FakeKiteServer::FillPrices::Nowhere ? "QUOTE" : "BROKER");
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_DOUBLE_EQ(closed[0]["exit_price"].get<double>(), 92.0);
  EXPECT_NEAR(closed[0]["pnl"].get<double>(), -910.0, 1e-6);

  const auto trades = t.closed_trades();
  ASSERT_EQ(trades.size(), 1u) << "the window hears the trade the restart closed";
  EXPECT_NEAR(trades[0].pnl, -910.0, 1e-6);
  EXPECT_EQ(trades[0].qty, ENTRY_SHARES);
  EXPECT_TRUE(trades[0].settled);
  EXPECT_TRUE(t.eventually([&] {
    for (const auto& text : t.telegram.texts())
      if (text.find("*EXIT*") != std::string::npos && text.find("92.00") != std::string::npos &&
          text.find("-910.00") != std::string::npos)
        return true;
    return false;
  })) << "the exit's Telegram message";

  t.kite_->show_fill_prices(FakeKiteServer::FillPrices::Everywhere);
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry()) << "the gate judges the day on -910";
  ASSERT_TRUE(t.signal_exit(105.0));
  t.check_sessions_add_up();
}
void sell_priced_from_its_details(FaultTableTest& t) {
  sell_priced_without_a_book_average(t, FakeKiteServer::FillPrices::HistoryOnly);
}
void sell_priced_from_a_quote(FaultTableTest& t) {
  sell_priced_without_a_book_average(t, FakeKiteServer::FillPrices::Nowhere);
}

// One entry fills as 130 (the mid-price limit in part, at 99) and 65 (the
// last-price limit, at 100). With the disk full, its exit's first sell (the
// 130 child) is refused, the 65 child sells at 92, the retry sells the 130
// at 95; the process is killed with none of those rows written. The restart
// puts each sell under the child it sold, and the day's P&L is the fills'.
void lost_sells_of_two_children_sold_out_of_order(FaultTableTest& t) {
  constexpr const char* RMS = "RMS:Margin Exceeds";
  int buys = 0, sells = 0;
  t.fill_at(99.0);
  t.kite_->fill_next_limit_in_part(130);
  t.kite_->fill_market_orders_at(92.0);
  t.placed_ = [&](bool buy) {
    if (buy && ++buys == 1) t.fill_at(100.0);                                  // the rest fills at 100
    if (buy && buys == 2) t.kite_->reject_next_orders(1, RMS);                 // the first sell is refused
    if (!buy && ++sells == 2) t.kite_->fill_market_orders_at(95.0);            // the retry fills at 95
  };
  t.run_then_killed([&t] {
    t.start();
    t.state().set_account_balance(19600.0);
    if (!t.signal_entry()) std::_Exit(3);
    if (t.state().positions_hold() != 195 || t.state().orders().size() != 2) std::_Exit(6);
    t.pass();
    refuse_writes(true, test::reset_key());
    for (int i = 0; i < 20 && t.state().current_position(); ++i) {
      t.exit_signal_at(92.0);
      t.wait(5.0);
    }
    if (t.state().current_position()) std::_Exit(7);
  });
  t.placed_ = nullptr;
  t.kite_->fill_market_orders_at(std::nullopt);
  EXPECT_TRUE(FaultTableTest::rows_with("side = 'SELL'").empty()) << "no sell's row reached the database";

  t.start();
  t.check_rows_match_broker();
  EXPECT_EQ(t.engine_->executor()->fence_reason(), "");
  EXPECT_FALSE(t.state().current_position().has_value());
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED' AND side = 'BUY'");
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& row : closed) {
    const bool big = row["quantity"] == 130;
    SCOPED_TRACE(big ? "the 130 child" : "the 65 child");
    EXPECT_EQ(row["exit_price"], big ? 95.0 : 92.0);
    ASSERT_TRUE(row["pnl"].is_number()) << "priced";
    EXPECT_NEAR(row["pnl"].get<double>(), big ? (95.0 - 99.0) * 130 : (92.0 - 100.0) * 65, 1e-6);
    const auto sold = FaultTableTest::rows_with("side = 'SELL' AND parent_id = " + std::to_string(row["id"].get<long long>()));
    ASSERT_EQ(sold.size(), 1u) << "one sell under each child";
    EXPECT_EQ(sold[0]["quantity"], row["quantity"]);
  }
  const auto trades = t.closed_trades();
  ASSERT_EQ(trades.size(), 1u) << "one trade, told once";
  EXPECT_NEAR(trades[0].pnl, -1040.0, 1e-6);
  EXPECT_EQ(trades[0].qty, 195);
  t.check_sessions_add_up();
}

// Another copy of the program trades the same account: while this one lay
// killed holding 130, the other bought 65 of the same call (and sold them, or
// still holds them). Those orders are not this copy's: they neither fence
// its entries nor change the position it takes over.
void another_copy_traded_the_same_call(FaultTableTest& t, bool sold_again) {
  t.fill_at(100.0);
  t.run_killed(Kill::WithPositionOpen);
  t.wait(60.0);
  const std::size_t orders = sold_again ? 2 : 1;
  if (t.kite_) {
    std::string mark = installation_mark();
    mark[0] = mark[0] == 'f' ? '0' : 'f';
    int n = 0;
    for (const auto& [side, price] : std::vector{std::pair{"BUY", 98.0}, std::pair{"SELL", 101.0}}) {
      if (static_cast<std::size_t>(n) == orders) break;
      const std::string id = "OTHER" + std::to_string(++n);
      t.kite_->add_order(id, {"PUT ORDER REQ RECEIVED", "VALIDATION PENDING", "OPEN PENDING", "COMPLETE"},
                         Json{{"transaction_type", side},
                              {"quantity", 65},
                              {"filled_quantity", 65},
                              {"average_price", price},
                              {"tag", "kv" + mark + "00000000000" + std::to_string(n)}});
      t.another_copy_.insert(id);
      t.wait(30.0);
    }
  } else {
    int n = 0;
    for (const auto& [side, price] : std::vector{std::pair{"B", "98.00"}, std::pair{"S", "101.00"}}) {
      if (static_cast<std::size_t>(n) == orders) break;
      const std::string id = "2503170000990" + std::to_string(++n);
      t.noren_->add_order_row(Json{{"stat", "Ok"},           {"norenordno", id},      {"uid", "FA12345"},
                                   {"actid", "FA12345"},     {"exch", "NFO"},         {"tsym", "NIFTY18MAR25C22500"},
                                   {"qty", "65"},            {"trantype", side},      {"prctyp", "MKT"},
                                   {"prd", "I"},             {"prc", "0"},            {"remarks", std::string(noren::ORDER_REMARK)},
                                   {"norentm", ist_now().strftime("%H:%M:%S %d-%m-%Y")},
                                   {"status", "COMPLETE"},   {"avgprc", price},       {"fillshares", "65"}});
      t.another_copy_.insert(id);
      t.wait(30.0);
    }
  }
  t.start();
  EXPECT_EQ(t.engine_->executor()->fence_reason(), "") << "another copy's orders fence nothing";
  ASSERT_TRUE(t.state().current_position().has_value());
  EXPECT_EQ(t.state().positions_hold(), ENTRY_SHARES) << "the position held is this copy's whole";
  t.check_rows_match_broker();
  ASSERT_TRUE(t.signal_exit(110.0));
}
void another_copy_made_a_round_trip(FaultTableTest& t) { another_copy_traded_the_same_call(t, true); }
void another_copy_still_holds_its_buy(FaultTableTest& t) { another_copy_traded_the_same_call(t, false); }

// The broker refuses every sell for thirty minutes of open market while the
// stop stays hit (Kite places and then REJECTs them, as its RMS does; Noren
// refuses them outright), then the price comes back above the stop: the exit
// is tried on, on each check and between checks, but inside the broker's
// published order limits -- doubling pauses from 2 s, then one a minute --
// and the history shows the refusal as one row, not one per try. Once the
// broker takes sells, the next try sells at the latest price.
void sells_refused_for_thirty_minutes(FaultTableTest& t) {
  constexpr const char* RMS = "RMS:Rule: Check circuit limit including square off order exceeds";
  t.start();
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  t.pass();
  const double stop = t.state().stop_loss().value_or(0.0);
  if (t.kite_) t.kite_->reject_next_orders(1000000, RMS);
  if (t.noren_) t.noren_->refuse_sells(std::string(RMS));

  const std::string broker = t.peer_ == Peer::Kite ? "zerodha" : "shoonya";
  const auto& quotas = published_order_quotas(broker);
  const ExitRetryPace pace(quotas);
  const std::size_t before = t.sells_sent();
  std::vector<double> tried_at;  // seconds since the stop was hit, by the fake clock
  const double hit = epoch_seconds_now();
  // A check each second of thirty minutes (a try takes time of its own).
  for (double since = 0.0; since < 30 * 60; since = epoch_seconds_now() - hit) {
    const std::size_t sent = t.sells_sent();
    if (since < 15 * 60) {
      EXPECT_FALSE(t.price_moves_to(stop - 1.0));  // a pass: the stop still hit
    } else {
      t.state().set_current_price(stop + 2.0);  // above the stop: only the timer tries again
      t.engine_->_stage2_idle_checks();
    }
    for (std::size_t i = sent; i < t.sells_sent(); ++i) tried_at.push_back(since);
    t.wait(1.0);
  }
  ASSERT_TRUE(t.state().current_position().has_value());
  const std::size_t total = t.sells_sent() - before;
  std::size_t busiest = 0;
  for (std::size_t i = 0; i < tried_at.size(); ++i)
    busiest = std::max<std::size_t>(
        busiest, std::lower_bound(tried_at.begin(), tried_at.end(), tried_at[i] + 60.0) - tried_at.begin() - i);
  std::cout << "[ MEASURED ] " << broker << ": " << total << " sells in 30 minutes, at most " << busiest
            << " in a minute, then one every " << pace.cap_seconds(1) << " s\n";
  // Every window of a published quota shorter than an hour carries at most
  // half of it, of an hour or longer at most a quarter; after the quick
  // first tries (0, 2, 6, 14, 30 s) one a minute.
  for (const auto& q : quotas) {
    const double share = q.window_seconds < ExitRetryPace::LONG_WINDOW_SECONDS ? 0.5 : 0.25;
    for (std::size_t i = 0; i < tried_at.size(); ++i) {
      std::size_t in = 0;
      for (std::size_t j = i; j < tried_at.size() && tried_at[j] < tried_at[i] + q.window_seconds; ++j) ++in;
      EXPECT_LE(static_cast<double>(in), std::max(1.0, share * q.orders)) << "window of " << q.window_seconds << " s";
    }
  }
  EXPECT_EQ(total, 5u + 29u) << "tried on all along";
  for (std::size_t i = 1; i < tried_at.size(); ++i)
    EXPECT_LE(tried_at[i] - tried_at[i - 1], pace.cap_seconds(1) + 1.0) << "try " << i;
  EXPECT_GE(tried_at.back(), 30 * 60 - pace.cap_seconds(1) - 1.0) << "tried on after the price came back";
  EXPECT_EQ(t.told_count("Exit refused by the broker"), 1u);
  const auto refused = FaultTableTest::rows_with("side = 'SELL'");
  ASSERT_EQ(refused.size(), 1u) << "one row shows the refusal";
  EXPECT_EQ(refused[0]["status"], "REJECTED");
  EXPECT_NE(refused[0]["reason_to_exit"].get<std::string>().find(RMS), std::string::npos) << "the broker's words";

  // The broker takes sells again: the next try sells at the latest price.
  if (t.kite_) t.kite_->reject_next_orders(0, RMS);
  if (t.noren_) t.noren_->refuse_sells(std::nullopt);
  t.fill_at(stop + 2.0);
  for (int second = 0; second <= pace.cap_seconds(1) && t.state().current_position(); ++second) {
    t.wait(1.0);
    t.engine_->_stage2_idle_checks();
  }
  ASSERT_FALSE(t.state().current_position().has_value());
  const auto sells = FaultTableTest::rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 2u);
  EXPECT_EQ(sells[0]["status"], "REJECTED");
  EXPECT_EQ(sells[1]["status"], "CONFIRMED");
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_DOUBLE_EQ(closed[0]["exit_price"].get<double>(), stop + 2.0);
  EXPECT_EQ(t.told_count("Exit done"), 1u);
}

// A position bought in `children` children (the mid-price limit fills one
// lot and the rest goes to the next attempts), its stop hit while the broker
// refuses every sell for `refusal` seconds; the engine checks the stop each
// second. Whatever the number of children, the sell is tried again 2, 6, 14,
// 30 s ... after the first, and the broker's own fills show the try that
// sells every child within the refusal (at most 60 s) plus 2 s of the broker
// taking sells again. Its sells go out back to back: nothing but the
// adapter's own request limit spaces the children's sales -- a sell takes two
// of its slots, and a window found full costs 1.1 s -- never the fill of the
// child before.
void stop_refused_for_a_while(FaultTableTest& t, int children, int refusal) {
  constexpr const char* RMS = "RMS:Blocked for Sell Order: scrip in ban period";
  constexpr long long LOT = 65;
  t.start();
  t.fill_at(100.0);
  if (children == 3) {
    t.state().set_account_balance(19600.0);  // three lots
    t.entry_shares = 3 * LOT;
  }
  const auto part_fill = [&t](long long shares) {
    if (t.kite_) t.kite_->fill_next_limit_in_part(shares);
    if (t.noren_) t.noren_->fill_next_limit_in_part(shares);
  };
  if (children >= 2) part_fill(LOT);
  // On the fake's thread, as each order enters the book.
  auto buys = std::make_shared<std::atomic<int>>(0);
  // When the broker filled the first and the last sell, by the fake clock.
  auto first_sale = std::make_shared<std::atomic<double>>(0.0);
  auto last_sale = std::make_shared<std::atomic<double>>(0.0);
  const auto placed = [children, buys, first_sale, last_sale, part_fill](bool buy, bool filled) {
    if (buy && ++*buys == 1 && children == 3) part_fill(LOT);  // the last-price limit fills a lot too
    if (buy || !filled) return;
    double none = 0.0;
    first_sale->compare_exchange_strong(none, epoch_seconds_now());
    last_sale->store(epoch_seconds_now());
  };
  if (t.kite_)
    t.kite_->on_order_placed(
        [placed](const Json& o) { placed(o["transaction_type"] == "BUY", o.value("filled_quantity", 0LL) > 0); });
  if (t.noren_)
    t.noren_->on_order_placed([placed](const Json& o) {
      placed(o.value("trantype", std::string()) == "B", o.value("status", std::string()) == "COMPLETE");
    });
  ASSERT_TRUE(t.signal_entry());
  ASSERT_EQ(t.state().orders().size(), static_cast<std::size_t>(children));
  ASSERT_EQ(t.state().positions_hold(), t.entry_shares);
  t.pass();
  const double stop = t.state().stop_loss().value_or(0.0);
  t.refuse_sells(RMS);

  const Instant hit = now_utc();
  const std::size_t sells_before = t.sells_sent();
  EXPECT_FALSE(t.price_moves_to(stop - 1.0));
  std::optional<double> taken;  // when the broker took sells again, by the fake clock
  std::size_t refused_sells = 0;
  bool sold = false;
  while (!sold && now_utc() < hit + std::chrono::seconds(refusal + 120)) {
    t.wait(1.0);
    if (!taken && now_utc() >= hit + std::chrono::seconds(refusal)) {
      refused_sells = t.sells_sent() - sells_before;
      t.refuse_sells(std::nullopt);
      taken = epoch_seconds_now();
    }
    t.price_moves_to(stop - 1.0);
    const auto f = t.fills();
    sold = f.bought > 0 && f.sold == f.bought;
  }
  ASSERT_TRUE(sold) << "never sold";
  const double refused_for = *taken - std::chrono::duration<double>(hit.time_since_epoch()).count();
  const double after = first_sale->load() - *taken;
  std::cout << "[ MEASURED ] " << children << " child(ren), refused " << refused_for << " s: sold "
            << after << " s after the broker took sells again, the last child " << last_sale->load() - *taken
            << " s after\n";
  const double bound = std::min(refused_for, 60.0) + 2.0;
  EXPECT_LE(after, bound);
  EXPECT_LE(last_sale->load() - *taken, bound) << "every child sold in time";
  const int limit = t.kite_ ? ZerodhaBroker::MAX_REQUESTS_PER_SECOND : ShoonyaBroker::MAX_REQUESTS_PER_SECOND;
  const double spacing = 1.1 * ((2 * children - 1) / limit);
  EXPECT_LE(last_sale->load() - first_sale->load(), spacing + 0.01) << "the children's sells went out together";
  EXPECT_EQ(t.sells_sent() - sells_before - refused_sells, static_cast<std::size_t>(children))
      << "one try sold every child";
  // Each try sent a sell of every child: the tries while it refused, at 0, 2, 6, 14, 30, 62 s.
  std::size_t tries = 0;
  for (const int at : {0, 2, 6, 14, 30, 62})
    if (at < refusal) ++tries;
  EXPECT_EQ(refused_sells, tries * static_cast<std::size_t>(children));
  EXPECT_FALSE(t.state().current_position().has_value());
  EXPECT_EQ(t.told_count("Exit refused by the broker"), 1u);
  EXPECT_EQ(t.told_count("Exit done"), 1u);
}

// The disk fills while the call is held; the stop sells it and the process
// is killed with the sell's rows in memory. The trader starts again before
// making space: the session row cannot be made, the restart cannot write what
// it settles, and the trader is told the database cannot be written -- not
// that it refuses what it would take. Once space returns the restart settles,
// "takes writes again" is said once every kept write went in, and the first
// entry is placed with every one of its rows written under a session made
// then.
void crash_on_a_full_disk_and_a_restart_before_space(FaultTableTest& t) {
  t.fill_at(100.0);
  // Once the entry filled, the market sells at 90.
  t.placed_ = [&t](bool buy) {
    if (buy) t.fill_at(90.0);
  };
  t.run_then_killed([&t] {
    t.start();
    if (!t.signal_entry()) std::_Exit(3);
    t.pass();
    refuse_writes(true, test::reset_key());
    if (!t.price_moves_to(t.state().stop_loss().value_or(0.0) - 1.0)) std::_Exit(6);
  });
  t.placed_ = nullptr;
  ASSERT_EQ(t.broker_orders().size(), 2u) << "the entry and the stop's sell";
  EXPECT_TRUE(FaultTableTest::rows_with("side = 'SELL'").empty()) << "the sell's row never reached the database";

  refuse_writes(true, test::reset_key());
  {
    std::lock_guard lock(t.notices_mutex_);
    t.notices_.clear();
  }
  t.start();
  EXPECT_EQ(t.engine_->executor()->fence_reason().empty(), false) << "the earlier run is not settled yet";
  EXPECT_FALSE(t.state().session_id().has_value()) << "no session row could be made";
  EXPECT_EQ(t.told_count("The database cannot be written"), 1u);
  t.wait(31.0);
  t.state().set_previous_position(std::nullopt);
  EXPECT_FALSE(t.signal_entry()) << "nothing bought while the disk is full";

  refuse_writes(false, test::reset_key());
  for (int i = 0; i < 40 && !t.engine_->executor()->fence_reason().empty(); ++i) {
    t.wait(1.0);
    t.pass();
  }
  EXPECT_EQ(t.engine_->executor()->fence_reason(), "");
  EXPECT_EQ(journal::kept_writes(), 0u);
  EXPECT_EQ(t.told_count("The database takes writes again"), 1u);
  EXPECT_EQ(t.told_count("cannot be written:"), 0u) << "no write was refused for good";
  t.check_rows_match_broker();
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_DOUBLE_EQ(closed[0]["exit_price"].get<double>(), 90.0);

  t.fill_at(100.0);
  t.wait(31.0);
  t.allow_reentry_at_once();
  t.engine_->_on_bar_closed_reentry_tick();
  t.state().set_previous_position(std::nullopt);
  ASSERT_TRUE(t.signal_entry()) << "the first entry after space returns is placed";
  const auto session = t.state().session_id();
  ASSERT_TRUE(session.has_value()) << "made with the first row";
  ASSERT_TRUE(t.signal_exit(110.0));
  EXPECT_EQ(t.told_count("The database cannot be written"), 1u) << "said once, and only while it was true";
  EXPECT_EQ(FaultTableTest::rows_with("session_id NOT IN (SELECT id FROM trade_sessions)").size(), 0u);
  const auto placed = t.kite_->order_book();
  ASSERT_EQ(placed.size(), 4u);
  for (const auto& o : placed) {
    EXPECT_EQ(FaultTableTest::rows_with("broker_order_id = '" + o["order_id"].get<std::string>() + "'").size(), 1u)
        << "every order has its row: " << o["order_id"];
  }
  EXPECT_EQ(FaultTableTest::rows_with("session_id = " + std::to_string(*session)).size(), 2u);
  t.check_sessions_add_up();
}

// Telegram's exit messages (texts holding `part` too, when given).
std::size_t exit_messages(FaultTableTest& t, const std::string& part = {}) {
  std::size_t n = 0;
  for (const auto& text : t.telegram.texts())
    n += text.find("*EXIT*") != std::string::npos && text.find(part) != std::string::npos;
  return n;
}

// The exit sells at 110 while the disk is full, Telegram hears of it, and the
// process is killed with the exit's rows in memory. The restart closes the
// trade again from the broker's book -- the window hears of it, the day holds
// its P&L -- but Telegram is not told it a second time.
void exit_told_then_its_rows_lost(FaultTableTest& t) {
  t.fill_at(100.0);  // the entry's limit order
  if (t.kite_) t.kite_->fill_market_orders_at(110.0);  // the exit's market sell
  if (t.noren_) t.noren_->fill_market_orders_at(110.0);
  t.config->set("telegram_enabled", true);
  t.run_then_killed([&t] {
    t.start();
    if (!t.signal_entry()) std::_Exit(3);
    t.pass();
    refuse_writes(true, test::reset_key());
    if (!t.signal_exit(110.0)) std::_Exit(6);
    // Killed once Telegram took every message of the run.
    if (!t.engine_->notifier()->shutdown(std::chrono::seconds(10))) std::_Exit(7);
  });
  if (t.kite_) t.kite_->fill_market_orders_at(std::nullopt);
  if (t.noren_) t.noren_->fill_market_orders_at(std::nullopt);
  EXPECT_TRUE(FaultTableTest::rows_with("side = 'SELL'").empty()) << "the sell's row never reached the database";
  const std::string told_exit = "Exit: ₹110.00";
  ASSERT_EQ(exit_messages(t, told_exit), 1u) << "the killed run told its exit";

  t.start();
  t.check_rows_match_broker();
  EXPECT_FALSE(t.state().current_position().has_value());
  const auto f = t.fills();
  const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_DOUBLE_EQ(closed[0]["exit_price"].get<double>(), 110.0);
  EXPECT_NEAR(closed[0]["pnl"].get<double>(), f.sell_value - f.buy_value, 0.005);
  const auto trades = t.closed_trades();
  ASSERT_EQ(trades.size(), 1u) << "the window hears the trade the restart closed";
  EXPECT_NEAR(trades[0].pnl, f.sell_value - f.buy_value, 0.005);
  EXPECT_TRUE(trades[0].settled);

  // The day goes on: the next trade's exit is told after anything the restart queued.
  t.fill_at(100.0);
  ASSERT_TRUE(t.signal_entry());
  ASSERT_TRUE(t.signal_exit(105.0));
  ASSERT_TRUE(t.eventually([&] { return exit_messages(t, "Exit: ₹105.00") == 1; }));
  EXPECT_EQ(exit_messages(t, told_exit), 1u) << "told once";
  EXPECT_EQ(exit_messages(t), 2u);
  t.check_sessions_add_up();
}

// One entry fills as 130 at 99 (the mid-price limit, in part) and 130 at 100
// (the last-price limit): 99.50 a share. Its exit sells the first child at
// 105, the broker refuses the second's sell, and the process is killed. The
// restart takes over the 130 left, whose exit tells the whole trade once,
// entered at its fills' price -- not at the held child's 100.00 -- with the
// P&L of the broker's fills.
void split_entry_taken_over_in_part(FaultTableTest& t) {
  constexpr const char* RMS = "RMS:Margin Exceeds";
  int buys = 0, sells = 0;
  t.fill_at(99.0);
  t.kite_->fill_next_limit_in_part(130);
  t.kite_->fill_market_orders_at(105.0);
  t.placed_ = [&](bool buy) {
    if (buy && ++buys == 1) t.fill_at(100.0);                        // the rest fills at 100
    if (!buy && ++sells == 1) t.kite_->reject_next_orders(1, RMS);  // the second sell is refused
  };
  t.run_then_killed([&t] {
    t.start();
    t.state().set_account_balance(26100.0);
    if (!t.signal_entry()) std::_Exit(3);
    if (t.state().positions_hold() != 260 || t.state().orders().size() != 2) std::_Exit(6);
    t.pass();
    t.exit_signal_at(105.0);
    if (t.state().positions_hold() != 130) std::_Exit(7);
  });
  t.placed_ = nullptr;
  t.kite_->fill_market_orders_at(std::nullopt);
  EXPECT_EQ(exit_messages(t), 0u);

  t.config->set("telegram_enabled", true);
  t.start();
  ASSERT_TRUE(t.state().current_position().has_value()) << "the 130 left are taken over";
  EXPECT_EQ(t.state().positions_hold(), 130);
  ASSERT_TRUE(t.signal_exit(110.0));

  const auto f = t.fills();
  ASSERT_EQ(f.bought, 260);
  ASSERT_EQ(f.sold, 260);
  const double entry = f.buy_value / static_cast<double>(f.bought);
  const double exit = f.sell_value / static_cast<double>(f.sold);
  const double pnl = f.sell_value - f.buy_value;
  ASSERT_NEAR(entry, 99.5, 1e-9) << "the fills this row is built on";
  const auto trades = t.closed_trades();
  ASSERT_EQ(trades.size(), 1u) << "one trade, told once";
  EXPECT_NEAR(trades[0].buy_price, entry, 0.005);
  EXPECT_NEAR(trades[0].pnl, pnl, 0.005);
  EXPECT_EQ(trades[0].qty, 260);
  const std::string told = "Entry: ₹" + fixed(entry, 2) + " → Exit: ₹" + fixed(exit, 2) + "\nP&L: ₹+" + fixed(pnl, 2);
  ASSERT_TRUE(t.eventually([&] { return exit_messages(t) >= 1; }));
  EXPECT_EQ(exit_messages(t, told), 1u) << told << " in\n" << t.telegram.texts().back();
  EXPECT_EQ(exit_messages(t), 1u);
  t.check_sessions_add_up();
}

// A restart before the open with the call held overnight: the position is
// taken over at 09:05 and no price of it comes. The ten minutes before the
// open are no wait; from the open another contract ticks every second and the
// held one does not, and the trader hears so after a minute of open market
// -- with that wait -- and again when its prices come.
void restart_before_the_open(FaultTableTest& t) {
  t.holding_a_call();
  ASSERT_TRUE(t.state().current_position().has_value());
  t.die();
  t.clock().set(test::ist_instant(2025, 3, 18, 9, 5, 0));
  ASSERT_TRUE(tokens().save_token(FakeKiteServer::DEFAULT_TOKEN, "", "2025-03-18T08:00:00+05:30",
                                  "2025-03-19T06:00:00+05:30"));
  t.start();
  ASSERT_TRUE(t.state().current_position().has_value());
  ASSERT_TRUE(t.engine_->_held_price_awaited());
  const std::string late = "No price of " + t.call() + " has come for ";
  while (now_utc() < test::ist_instant(2025, 3, 18, 9, 15, 0)) {
    t.wait(1.0);
    t.engine_->_stage2_idle_checks();
  }
  EXPECT_EQ(t.told_count(late), 0u) << "a closed market is no wait";
  t.strike_moved(120.0);
  for (int second = 0; second < 59; ++second) {
    t.tick(t.moved_call(), 120.0);
    t.stage2_pass();
    t.wait(1.0);
  }
  EXPECT_EQ(t.told_count(late), 0u) << "under a minute of open market";
  for (int second = 0; second < 3; ++second) {
    t.tick(t.moved_call(), 120.0);
    t.stage2_pass();
    t.wait(1.0);
  }
  ASSERT_EQ(t.told_count(late), 1u);
  const std::string notice = t.notice_with(late);
  EXPECT_TRUE(notice.find("has come for 60 s of open market since") != std::string::npos ||
              notice.find("has come for 61 s of open market since") != std::string::npos)
      << notice;
  t.tick(t.call(), 101.0);
  t.stage2_pass();
  EXPECT_EQ(t.told_count("Prices of " + t.call() + " come again"), 1u);
  EXPECT_EQ(t.told_count(late), 1u);
  ASSERT_TRUE(t.signal_exit(110.0));
}

// A position taken over in open market while the feed sends nothing at all:
// no pass runs, yet Stage2Worker's own clock tells the trader after a minute,
// and the held contract's first tick -- at the stop -- sells it.
void silent_feed_after_a_takeover(FaultTableTest& t) {
  t.holding_a_call();
  const double stop = t.state().stop_loss().value_or(0.0);
  t.die();
  t.start();
  ASSERT_TRUE(t.engine_->_held_price_awaited());
  const std::string late = "No price of " + t.call() + " has come for ";
  t.wait(50.0);
  t.engine_->_stage2_idle_checks();
  EXPECT_EQ(t.told_count(late), 0u);

  // From here the worker alone: no tick ever comes.
  t.state().set_last_index_updated(ist_now());
  t.engine_->set_stage2_token_wait(0.01);
  t.engine_->_hold_stage2(false, test::reset_key());
  t.wait(11.0);
  ASSERT_TRUE(t.eventually([&] { return t.told_count(late) == 1; })) << "told with a silent feed";
  EXPECT_NE(t.notice_with(late).find(" s since the position was taken over"), std::string::npos);

  t.fill_at(stop - 1.0);
  t.tick(t.call(), stop - 1.0 + 0.05);
  ASSERT_TRUE(t.eventually([&] { return !t.state().current_position().has_value(); }));
  ASSERT_TRUE(t.eventually([&] { return t.told_count("Prices of " + t.call() + " come again") == 1; }));
  t.engine_->_hold_stage2(true, test::reset_key());
}

// The machine is renamed, or the data folder is reached by another spelling
// (a link to it), between a killed run and the next start.
enum class Renamed { Host, DataPath };
// What the broker did with the exit's sell before the kill.
enum class ExitSell { Whole, Part, Resting };

// A new process on the same data after `how`: the start-up check runs again.
void start_up_renamed(Renamed how) {
  if (how == Renamed::Host) {
    set_host_name_for_tests("desk-after-the-rename", test::reset_key());
  } else {
    namespace fs = std::filesystem;
    const fs::path config = fs::path(default_db_path()).parent_path();
    const fs::path link = config.parent_path() / "config-by-a-link";
    fs::create_directory_symlink(config, link);
    ::setenv("TRADING_DB_PATH", (link / "trading.db").c_str(), 1);  // the data folder's fixture restores it
    reset_db();
    forget_default_db_path(test::reset_key());
  }
  forget_installation_marks(test::reset_key());
  reset_startup_check();
  ASSERT_TRUE(run_startup_check()->ok);
}

// 130 held at 100; the disk fills and the exit sells (all 130 at 92, or 65
// of them, or the sell rests); the process is killed with the sell's rows in
// memory and starts again renamed. The sell in the book is still this
// installation's: the day's P&L is the fills', what is held is managed, and
// no sell is left resting.
void exit_sold_then_renamed(FaultTableTest& t, ExitSell sell, Renamed how) {
  set_host_name_for_tests("desk-before-the-rename", test::reset_key());
  t.fill_at(100.0);  // the entry's limit order
  if (sell == ExitSell::Whole) t.kite_->fill_market_orders_at(92.0);
  if (sell == ExitSell::Part) t.kite_->fill_market_orders_at(92.0, 0.5, 65);
  if (sell == ExitSell::Resting) {
    t.placed_ = [&t](bool buy) {
      if (buy) t.fill_at(std::nullopt);  // once the entry filled, every later order rests
    };
  }
  t.run_then_killed([&t] {
    t.start();
    if (!t.signal_entry()) std::_Exit(3);
    t.pass();
    refuse_writes(true, test::reset_key());
    t.exit_signal_at(92.0);
  });
  t.placed_ = nullptr;
  t.kite_->fill_market_orders_at(std::nullopt);
  ASSERT_TRUE(FaultTableTest::rows_with("side = 'SELL'").empty()) << "the sell's row never reached the database";
  ASSERT_EQ(t.broker_orders().size(), 2u) << "the entry and its exit's sell";

  start_up_renamed(how);
  t.start();
  t.check_rows_match_broker();
  EXPECT_EQ(t.engine_->executor()->fence_reason(), "") << "nothing the book cannot explain";
  if (sell == ExitSell::Whole) {
    EXPECT_FALSE(t.state().current_position().has_value());
    const auto closed = FaultTableTest::rows_with("status = 'CLOSED'");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["reason_to_exit"], "Exit filled at the broker before the restart");
    EXPECT_EQ(closed[0]["exit_price"], 92.0);
    EXPECT_NEAR(orders().period_statistics("today").total_pnl, -1040.0, 0.005) << "the day holds the loss";
  } else {
    ASSERT_TRUE(t.state().current_position().has_value()) << "what the broker holds is managed";
    EXPECT_EQ(t.state().positions_hold(), sell == ExitSell::Part ? 65 : ENTRY_SHARES);
    EXPECT_TRUE(t.state().stop_loss().has_value());
    EXPECT_TRUE(t.state().tp_point().has_value());
    ASSERT_TRUE(t.signal_exit(110.0));
  }
  for (const auto& o : t.broker_orders()) {
    EXPECT_TRUE(o.status == "COMPLETE" || o.status == "CANCELLED" || o.status == "REJECTED")
        << (o.buy ? "a buy" : "a sell") << " left " << o.status << " at the broker";
  }
  t.check_sessions_add_up();
}
void whole_exit_sold_then_host_renamed(FaultTableTest& t) {
  exit_sold_then_renamed(t, ExitSell::Whole, Renamed::Host);
}
void part_exit_sold_then_host_renamed(FaultTableTest& t) { exit_sold_then_renamed(t, ExitSell::Part, Renamed::Host); }
void exit_resting_then_host_renamed(FaultTableTest& t) {
  exit_sold_then_renamed(t, ExitSell::Resting, Renamed::Host);
}
void whole_exit_sold_then_data_path_spelled_anew(FaultTableTest& t) {
  exit_sold_then_renamed(t, ExitSell::Whole, Renamed::DataPath);
}
void part_exit_sold_then_data_path_spelled_anew(FaultTableTest& t) {
  exit_sold_then_renamed(t, ExitSell::Part, Renamed::DataPath);
}
void exit_resting_then_data_path_spelled_anew(FaultTableTest& t) {
  exit_sold_then_renamed(t, ExitSell::Resting, Renamed::DataPath);
}

const Row ROWS[] = {
    {"kite_clean_day", Peer::Kite, clean_day},
    {"kite_lost_reply_book_down_10s", Peer::Kite, lost_reply_book_down_10s},
    {"kite_lost_reply_book_down_long", Peer::Kite, lost_reply_book_down_long},
    {"kite_lost_reply_resting_fills_later", Peer::Kite, lost_reply_resting_fills_later},
    {"kite_market_fill_away_from_quote", Peer::Kite, market_fill_away_from_quote},
    {"kite_partial_market_fill", Peer::Kite, partial_market_fill},
    {"kite_rejection", Peer::Kite, rejection},
    {"kite_failed_balance_read", Peer::Kite, failed_balance_read},
    {"kite_killed_after_entry_sent", Peer::Kite, killed_after_entry_sent},
    {"kite_killed_after_exit_sent", Peer::Kite, killed_after_exit_sent},
    {"kite_killed_with_position_open", Peer::Kite, killed_with_position_open},
    {"noren_lost_reply_book_down_10s", Peer::Noren, lost_reply_book_down_10s},
    {"noren_lost_reply_book_down_long", Peer::Noren, lost_reply_book_down_long},
    {"noren_killed_after_entry_sent", Peer::Noren, killed_after_entry_sent},
    {"noren_killed_after_exit_sent", Peer::Noren, killed_after_exit_sent},
    {"noren_killed_with_position_open", Peer::Noren, killed_with_position_open},
    {"noren_hand_placed_order_beside_a_lost_reply", Peer::Noren, hand_placed_order_beside_a_lost_reply},
    {"kite_killed_before_market_row", Peer::Kite, killed_before_market_row},
    {"kite_killed_after_market_row", Peer::Kite, killed_after_market_row},
    {"kite_killed_before_market_named", Peer::Kite, killed_before_market_named},
    {"kite_killed_after_market_named", Peer::Kite, killed_after_market_named},
    {"kite_killed_before_split", Peer::Kite, killed_before_split},
    {"kite_killed_inside_split", Peer::Kite, killed_inside_split},
    {"kite_killed_after_split", Peer::Kite, killed_after_split},
    {"kite_older_split_left_two_live_rows", Peer::Kite, older_split_left_two_live_rows},
    {"kite_killed_before_part_confirmed", Peer::Kite, killed_before_part_confirmed},
    {"kite_killed_after_part_confirmed", Peer::Kite, killed_after_part_confirmed},
    {"kite_stop_hit_while_database_refuses_writes", Peer::Kite, stop_hit_while_database_refuses_writes},
    {"noren_stop_hit_while_database_refuses_writes", Peer::Noren, stop_hit_while_database_refuses_writes},
    {"kite_fill_row_refused_then_written", Peer::Kite, fill_row_refused_then_written},
    {"kite_no_row_no_buy", Peer::Kite, no_row_no_buy},
    {"kite_signal_in_the_catch_up_window_meets_the_loss_limit", Peer::Kite,
     signal_in_the_catch_up_window_meets_the_loss_limit},
    {"kite_killed_in_a_part_filled_exit_with_its_rows_kept", Peer::Kite,
     killed_in_a_part_filled_exit_with_its_rows_kept},
    {"kite_orderly_end_while_the_database_refuses", Peer::Kite, orderly_end_while_the_database_refuses},
    {"noren_orderly_end_while_the_database_refuses", Peer::Noren, orderly_end_while_the_database_refuses},
    {"kite_kept_sell_resting_at_a_kill", Peer::Kite, kept_sell_resting_at_a_kill},
    {"noren_kept_sell_resting_at_a_kill", Peer::Noren, kept_sell_resting_at_a_kill},
    {"noren_kept_rows_carry_the_events_time", Peer::Noren, kept_rows_carry_the_events_time},
    {"kite_late_takeover_positions_read_false_stop", Peer::Kite, late_takeover_positions_read_false_stop},
    {"kite_late_takeover_positions_read_false_target", Peer::Kite, late_takeover_positions_read_false_target},
    {"kite_late_takeover_book_read_false_stop", Peer::Kite, late_takeover_book_read_false_stop},
    {"kite_late_takeover_book_read_false_target", Peer::Kite, late_takeover_book_read_false_target},
    {"noren_late_takeover_positions_read_false_stop", Peer::Noren, late_takeover_positions_read_false_stop},
    {"noren_late_takeover_positions_read_false_target", Peer::Noren, late_takeover_positions_read_false_target},
    {"noren_late_takeover_book_read_false_stop", Peer::Noren, late_takeover_book_read_false_stop},
    {"noren_late_takeover_book_read_false_target", Peer::Noren, late_takeover_book_read_false_target},
    {"kite_sells_refused_while_the_stop_is_hit", Peer::Kite, sells_refused_while_the_stop_is_hit},
    {"kite_taken_over_without_a_price_for_a_minute", Peer::Kite, taken_over_without_a_price_for_a_minute},
    {"noren_sells_refused_while_the_stop_is_hit", Peer::Noren, sells_refused_while_the_stop_is_hit},
    {"kite_sell_priced_from_its_details", Peer::Kite, sell_priced_from_its_details},
    {"kite_sell_priced_from_a_quote", Peer::Kite, sell_priced_from_a_quote},
    {"kite_lost_sells_of_two_children_sold_out_of_order", Peer::Kite, lost_sells_of_two_children_sold_out_of_order},
    {"kite_another_copy_made_a_round_trip", Peer::Kite, another_copy_made_a_round_trip},
    {"noren_another_copy_made_a_round_trip", Peer::Noren, another_copy_made_a_round_trip},
    {"kite_another_copy_still_holds_its_buy", Peer::Kite, another_copy_still_holds_its_buy},
    {"noren_another_copy_still_holds_its_buy", Peer::Noren, another_copy_still_holds_its_buy},
    {"kite_sells_refused_for_thirty_minutes", Peer::Kite, sells_refused_for_thirty_minutes},
    {"noren_sells_refused_for_thirty_minutes", Peer::Noren, sells_refused_for_thirty_minutes},
    {"kite_stop_refused_3s_one_child", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 1, 3); }},
    {"kite_stop_refused_15s_one_child", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 1, 15); }},
    {"kite_stop_refused_60s_one_child", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 1, 60); }},
    {"kite_stop_refused_3s_two_children", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 2, 3); }},
    {"kite_stop_refused_15s_two_children", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 2, 15); }},
    {"kite_stop_refused_60s_two_children", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 2, 60); }},
    {"kite_stop_refused_3s_three_children", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 3, 3); }},
    {"kite_stop_refused_15s_three_children", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 3, 15); }},
    {"kite_stop_refused_60s_three_children", Peer::Kite, [](FaultTableTest& t) { stop_refused_for_a_while(t, 3, 60); }},
    {"noren_stop_refused_3s_one_child", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 1, 3); }},
    {"noren_stop_refused_15s_one_child", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 1, 15); }},
    {"noren_stop_refused_60s_one_child", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 1, 60); }},
    {"noren_stop_refused_3s_two_children", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 2, 3); }},
    {"noren_stop_refused_15s_two_children", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 2, 15); }},
    {"noren_stop_refused_60s_two_children", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 2, 60); }},
    {"noren_stop_refused_3s_three_children", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 3, 3); }},
    {"noren_stop_refused_15s_three_children", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 3, 15); }},
    {"noren_stop_refused_60s_three_children", Peer::Noren, [](FaultTableTest& t) { stop_refused_for_a_while(t, 3, 60); }},
    {"kite_crash_on_a_full_disk_and_a_restart_before_space", Peer::Kite,
     crash_on_a_full_disk_and_a_restart_before_space},
    {"kite_exit_told_then_its_rows_lost", Peer::Kite, exit_told_then_its_rows_lost},
    {"noren_exit_told_then_its_rows_lost", Peer::Noren, exit_told_then_its_rows_lost},
    {"kite_split_entry_taken_over_in_part", Peer::Kite, split_entry_taken_over_in_part},
    {"kite_restart_before_the_open", Peer::Kite, restart_before_the_open},
    {"kite_silent_feed_after_a_takeover", Peer::Kite, silent_feed_after_a_takeover},
    {"kite_whole_exit_sold_then_host_renamed", Peer::Kite, whole_exit_sold_then_host_renamed},
    {"kite_part_exit_sold_then_host_renamed", Peer::Kite, part_exit_sold_then_host_renamed},
    {"kite_exit_resting_then_host_renamed", Peer::Kite, exit_resting_then_host_renamed},
    {"kite_whole_exit_sold_then_data_path_spelled_anew", Peer::Kite, whole_exit_sold_then_data_path_spelled_anew},
    {"kite_part_exit_sold_then_data_path_spelled_anew", Peer::Kite, part_exit_sold_then_data_path_spelled_anew},
    {"kite_exit_resting_then_data_path_spelled_anew", Peer::Kite, exit_resting_then_data_path_spelled_anew},
};

INSTANTIATE_TEST_SUITE_P(LoopbackBrokers, FaultTable, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The same sell with no price anywhere -- not in the book, the order's
// details or a quote: the trade closes without a price, never at 0.00, the
// trader is told to look it up, and the gate reads no false loss.
TEST_F(FaultTableTest, ASellNoPriceCanBeHadOfClosesUnpricedAndIsTold) {
  exit_filled_at_92_then_killed(Peer::Kite);
  if (IsSkipped()) return;
  kite_->show_fill_prices(FakeKiteServer::FillPrices::Nowhere);
  start();
  check_rows_match_broker();
  const auto sells = rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0]["status"], "CONFIRMED");
  EXPECT_TRUE(sells[0]["exit_price"].is_null());
  EXPECT_TRUE(sells[0]["price_source"].is_null());
  const auto closed = rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0]["exit_price"].is_null());
  EXPECT_TRUE(closed[0]["pnl"].is_null()) << "never a P&L from a price of 0.00";
  EXPECT_EQ(closed[0]["reason_to_exit"], "Exit filled at the broker before the restart");
  EXPECT_NE(notice_with("gives no price for them").find(std::string(KITE_CALL) + " x130"), std::string::npos);
  ASSERT_EQ(closed_trades().size(), 1u);
  EXPECT_FALSE(closed_trades()[0].won);

  kite_->show_fill_prices(FakeKiteServer::FillPrices::Everywhere);
  fill_at(100.0);
  EXPECT_TRUE(signal_entry()) << "no false loss refuses the entry";
  EXPECT_FALSE(logs.contains("Daily loss limit hit"));
  EXPECT_TRUE(signal_exit(105.0));
}

// Noren gives no fill price but the book's, and here the book shows none:
// the restart prices the sell from the contract's quote, 120, far from its
// fill at 92. The rows keep the estimate (the broker's fills say -910, the
// quote +2,730), but nothing passes it off as a fill: the trader hears once
// of the quote, its time and the contract note; the exit's Telegram message
// and the history mark the price a quote's; and the loss limit counts none
// of the estimated gain.
TEST_F(FaultTableTest, ASellPricedFromAQuoteIsToldAndMarkedAsAnEstimate) {
  exit_filled_at_92_then_killed(Peer::Noren);
  if (IsSkipped()) return;
  noren_->show_fill_prices(false);
  noren_->set_quote("43210", Json{{"lp", "120.00"}, {"bp1", "119.95"}, {"sp1", "120.05"}});
  config->set("telegram_enabled", true);
  const Instant before = now_utc();
  start();
  const Instant after = now_utc();
  check_rows_match_broker();
  const auto f = fills();
  ASSERT_EQ(f.sold, ENTRY_SHARES);
  EXPECT_NEAR(f.sell_value - f.buy_value, -910.0, 1e-6) << "the broker's fills";

  const auto sells = rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_DOUBLE_EQ(sells[0]["exit_price"].get<double>(), 120.0);
  EXPECT_EQ(sells[0]["price_source"], "QUOTE");
  const auto closed = rows_with("status = 'CLOSED'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NEAR(closed[0]["pnl"].get<double>(), 2730.0, 1e-6) << "the quote's estimate";

  const std::string told = notice_with("is priced from a quote of 120.00 taken at ");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told_count("is priced from a quote of"), 1u) << "once per trade";
  EXPECT_NE(told.find("The sell of " + call() + " x130 of an earlier run"), std::string::npos) << told;
  EXPECT_NE(told.find("the broker's contract note has the price"), std::string::npos) << told;
  EXPECT_NE(told.find("The trade's P&L is an estimate; the quote was taken after the sale, so the loss limit counts "
                      "none of its gain and no more than a sale at the trade's stop;"),
            std::string::npos)
      << told;
  bool at_its_time = false;
  for (Instant t = before; t <= after + 1s; t += 1s)
    at_its_time = at_its_time || told.find("taken at " + fmt_display(ist_from_instant(t), false, true) + ":") !=
                                     std::string::npos;
  EXPECT_TRUE(at_its_time) << told;
  EXPECT_TRUE(logs.contains("is priced from a quote of 120.00"));

  const auto trades = closed_trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_TRUE(trades[0].exit_quoted);
  EXPECT_TRUE(eventually([&] {
    for (const auto& text : telegram.texts())
      if (text.find("*EXIT*") != std::string::npos && text.find("120.00") != std::string::npos &&
          text.find("exit price a quote's: the P&L is an estimate") != std::string::npos)
        return true;
    return false;
  })) << "the exit's Telegram message marks the price";
  EXPECT_TRUE(eventually([&] {
    for (const auto& text : telegram.texts())
      if (text.find("contract note") != std::string::npos) return true;
    return false;
  })) << "the notice reaches Telegram";

  const auto history = orders().get_page_by_period("today", 10, 0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["exit_quoted"], 1) << "the history reads the price as a quote's";
  // The quote was read long after the sale: the loss limit counts the sell no
  // better than a sale at the trade's stop, never at 0.00.
  const auto bought = rows_with("side = 'BUY'");
  ASSERT_EQ(bought.size(), 1u);
  ASSERT_TRUE(bought[0]["stop_loss"].is_number());
  const double stop = bought[0]["stop_loss"].get<double>();
  EXPECT_DOUBLE_EQ(sells[0]["stop_loss"].get<double>(), stop) << "the sell's row carries the level it counts at";
  const double at_stop = (stop - 99.0) * static_cast<double>(ENTRY_SHARES);
  ASSERT_LT(at_stop, 0.0);
  EXPECT_NEAR(engine_->risk_manager()->get_risk_summary()["pnl_today"].get<double>(), at_stop, 1e-6)
      << "the estimated gain does not hide the loss";

  wait(31.0);
  engine_->settle_orders();
  EXPECT_EQ(told_count("is priced from a quote of"), 1u) << "told once";
}

// The same on a running exit: the stop's sell fills at 92 and Noren's book
// gives no price for it, so the exit prices it from the quote it sold at,
// 120. The trader hears once of the quote and its time; the Telegram
// message, the window and the history mark the price a quote's; the loss
// limit counts none of the estimated gain.
TEST_F(FaultTableTest, ARunningExitPricedFromAQuoteIsToldAndMarkedAsAnEstimate) {
  use(Peer::Noren);
  config->set("telegram_enabled", true);
  start();
  fill_at(99.0);
  ASSERT_TRUE(signal_entry());
  pass();
  noren_->show_fill_prices(false);
  noren_->fill_market_orders_at(92.0);
  const std::string at = fmt_display(ist_from_instant(now_utc()), false, true);
  ASSERT_TRUE(signal_exit(120.0));
  const auto f = fills();
  ASSERT_EQ(f.sold, ENTRY_SHARES);
  EXPECT_NEAR(f.sell_value - f.buy_value, -910.0, 1e-6) << "the broker's fills";
  const auto sells = rows_with("side = 'SELL'");
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0]["price_source"], "QUOTE");

  EXPECT_EQ(told_count("is priced from a quote of"), 1u);
  const std::string told = notice_with("is priced from a quote of");
  EXPECT_EQ(told, "The sell of " + call() + " x130 is priced from a quote of 120.00 taken at " + at +
                      ": the broker gives no fill price for it. The trade's P&L is an estimate and the loss limit "
                      "counts none of its gain; the broker's contract note has the price.");
  const auto trades = closed_trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_TRUE(trades[0].exit_quoted);
  EXPECT_NEAR(trades[0].pnl, 2730.0, 1e-6) << "the quote's estimate";
  EXPECT_TRUE(eventually([&] {
    for (const auto& text : telegram.texts())
      if (text.find("*EXIT*") != std::string::npos && text.find("120.00") != std::string::npos &&
          text.find("exit price a quote's: the P&L is an estimate") != std::string::npos)
        return true;
    return false;
  })) << "the exit's Telegram message marks the price";
  const auto history = orders().get_page_by_period("today", 10, 0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["exit_quoted"], 1);
  EXPECT_DOUBLE_EQ(engine_->risk_manager()->get_risk_summary()["pnl_today"].get<double>(), 0.0)
      << "the estimated gain does not lift the day";


  wait(31.0);
  pass();
  EXPECT_EQ(told_count("is priced from a quote of"), 1u) << "told once";
}

// A restart on the next day, after a day whose order writes the database
// refused from one of the entry's (its order id, its fill) or from the exit
// on, and whose process ended with them in memory: the book no longer shows
// that day's orders. The broker's fills say the entry was bought and sold.
// An exit sell's row shows that it traded: it closes, as of that day and
// without a price, as the program's own exit, and the trader is told. With
// no such row nothing shows either way: the row is cancelled (never "never
// reached the broker") and the trader is told the broker may have filled it.
struct NextDayCase {
  const char* name;
  std::optional<journal::Write> refused_from;  // the entry's write from which on none went in (none: the exit's)
  bool sell_row;                               // the exit's sell row went in
  const char* status;                          // the entry row after the restart
  const char* reason;
};

class NextDayRestart : public FaultTableTest, public testing::WithParamInterface<NextDayCase> {};

TEST_P(NextDayRestart, SettlesWhatTheEarlierDaysRowsShow) {
  const NextDayCase& c = GetParam();
  use(Peer::Kite);
  fill_at(100.0);
  try {
    run_then_killed([this, &c] {
      auto refused = std::make_shared<bool>(false);
      journal::set_write_hook(
          [&c, refused](const journal::WritePoint& p) {
            if (c.refused_from && p.write == *c.refused_from && p.phase == journal::Phase::Before && !*refused) {
              *refused = true;
              refuse_writes(true, test::reset_key());
            }
            // Only the exit's sell row goes in.
            if (c.sell_row && p.write == journal::Write::Open && p.attempt == ATTEMPT_EXIT)
              refuse_writes(p.phase == journal::Phase::After, test::reset_key());
          },
          test::reset_key());
      const double stop = holding_a_call();
      if (!state().current_position()) std::_Exit(3);
      if (!c.sell_row) refuse_writes(true, test::reset_key());
      if (!price_moves_to(stop - 1.0)) std::_Exit(6);
    });
  } catch (const ForkNotTrusted& e) {
    GTEST_SKIP() << e.what();
  }
  const auto f = fills();
  ASSERT_EQ(f.bought, ENTRY_SHARES);
  ASSERT_EQ(f.sold, ENTRY_SHARES) << "the broker bought and sold the entry";
  ASSERT_EQ(rows_with("side = 'SELL'").size(), c.sell_row ? 1u : 0u);

  clock().set(test::ist_instant(2025, 3, 18, 10, 0, 0));
  ASSERT_TRUE(tokens().save_token(FakeKiteServer::DEFAULT_TOKEN, "", "2025-03-18T08:00:00+05:30",
                                  "2025-03-19T06:00:00+05:30"));
  kite_->start_next_day();
  start();
  EXPECT_EQ(engine_->executor()->fence_reason(), "");
  EXPECT_TRUE(rows_with("status IN ('PENDING', 'OPEN')").empty());
  const auto entries = rows_with("side = 'BUY'");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["status"], c.status);
  EXPECT_EQ(entries[0]["reason_to_exit"], c.reason);
  EXPECT_NE(entries[0]["reason_to_exit"], "Never reached the broker (found at restart)");
  EXPECT_EQ(orders().count_by_period("today"), 0) << "none of today's trades";
  if (std::string(c.status) == "CLOSED") {
    EXPECT_EQ(entries[0]["exited_at"], "2025-03-17T23:59:59");
    EXPECT_TRUE(entries[0]["pnl"].is_null()) << "no price is known of it";
    const std::string told = notice_with("an earlier day left open");
    EXPECT_NE(told.find(call() + " x130 of 2025-03-17, no price known"), std::string::npos) << told;
    EXPECT_NE(told.find("contract notes"), std::string::npos) << told;
    EXPECT_EQ(orders().count_by_period("all"), 1) << "the day's trade";
  } else {
    const std::string told = notice_with("no row shows them filled");
    EXPECT_NE(told.find(call() + " x130 of 2025-03-17"), std::string::npos) << told;
    EXPECT_NE(told.find("If the broker did fill them"), std::string::npos) << told;
  }
  if (c.sell_row) {
    const auto sells = rows_with("side = 'SELL'");
    EXPECT_EQ(sells[0]["status"], "CONFIRMED") << "the exit that sold it";
    EXPECT_TRUE(sells[0]["exit_price"].is_null());
  }

  fill_at(100.0);
  ASSERT_TRUE(signal_entry()) << "the day trades on";
  ASSERT_TRUE(signal_exit(105.0));
}

constexpr const char* NOT_IN_TODAYS_BOOK = "Not in the broker's order book today (found at restart)";
constexpr const char* BY_OUR_EXIT = "Exit filled at the broker before the restart";
constexpr const char* ELSEWHERE = "Closed at the broker outside this program (found at restart)";
const NextDayCase NEXT_DAY_CASES[] = {
    {"order_id_kept", Write::Named, false, "CANCELLED", NOT_IN_TODAYS_BOOK},
    {"order_id_kept_with_a_sell_row", Write::Named, true, "CLOSED", BY_OUR_EXIT},
    {"fill_kept", Write::EntryFilled, false, "CANCELLED", NOT_IN_TODAYS_BOOK},
    {"fill_kept_with_a_sell_row", Write::EntryFilled, true, "CLOSED", BY_OUR_EXIT},
    {"exit_kept_with_a_sell_row", std::nullopt, true, "CLOSED", BY_OUR_EXIT},
    {"exit_kept", std::nullopt, false, "CLOSED", ELSEWHERE},
};
INSTANTIATE_TEST_SUITE_P(KeptWritesLost, NextDayRestart, testing::ValuesIn(NEXT_DAY_CASES),
                         [](const testing::TestParamInfo<NextDayCase>& info) { return std::string(info.param.name); });

// A restart on a later day while the broker still holds an earlier day's
// entry (the margin product carries it overnight): its row is OPEN, or its
// fill, or its order id, was among the writes the database refused when the
// process ended. The book no longer shows that day's orders; the broker's
// positions do. The position is managed from the row's price, or, where the
// rows cannot tell it (they asked for more than the broker holds), entries
// wait and the trader is told to close it at the broker -- until it is closed
// there. A positions read without an answer is never taken for flat. The
// next signal never buys a second entry on top.
struct HeldOvernightCase {
  const char* name;
  std::optional<journal::Write> refused_from;  // the entry's write from which on none went in (none: the row is OPEN)
  long long sold_by_hand = 0;                  // shares the trader sold at the broker before the restart
  int positions_unanswered = 0;                // reads of the positions without an answer at the restart
  bool managed = true;                         // else entries wait
  Peer peer = Peer::Kite;
};

class HeldOvernight : public FaultTableTest, public testing::WithParamInterface<HeldOvernightCase> {
 public:
  // The trader's own sell at the broker, filled (the Kite rows only).
  void sold_by_hand(const std::string& id, long long shares) {
    ASSERT_TRUE(kite_);
    kite_->add_order(id, {"COMPLETE"},
                     {{"transaction_type", "SELL"}, {"quantity", shares}, {"filled_quantity", shares},
                      {"average_price", 101.0}});
  }
};

TEST_P(HeldOvernight, IsManagedOrEntriesWaitNeverBoughtTwice) {
  const HeldOvernightCase& c = GetParam();
  use(c.peer);
  fill_at(100.0);
  try {
    run_then_killed([this, &c] {
      auto refused = std::make_shared<bool>(false);
      journal::set_write_hook(
          [&c, refused](const journal::WritePoint& p) {
            if (c.refused_from && p.write == *c.refused_from && p.phase == journal::Phase::Before && !*refused) {
              *refused = true;
              refuse_writes(true, test::reset_key());
            }
          },
          test::reset_key());
      holding_a_call();
      if (!state().current_position()) std::_Exit(3);
    });
  } catch (const ForkNotTrusted& e) {
    GTEST_SKIP() << e.what();
  }
  ASSERT_EQ(fills().bought, ENTRY_SHARES);
  ASSERT_EQ(fills().sold, 0);
  const char* left = c.refused_from ? "PENDING" : "OPEN";
  ASSERT_EQ(rows_with("side = 'BUY'").size(), 1u);
  ASSERT_EQ(rows_with("side = 'BUY'")[0]["status"], left);

  clock().set(test::ist_instant(2025, 3, 18, 10, 0, 0));
  if (kite_) {
    ASSERT_TRUE(tokens().save_token(FakeKiteServer::DEFAULT_TOKEN, "", "2025-03-18T08:00:00+05:30",
                                    "2025-03-19T06:00:00+05:30"));
    kite_->start_next_day();
  } else {
    ASSERT_TRUE(tokens().save_token("noren-session-token", "", "2025-03-18T09:00:00+05:30",
                                    "2025-03-18T17:00:00+05:30"));
    noren_->start_next_day();
  }
  if (c.sold_by_hand > 0) sold_by_hand("HAND-1", c.sold_by_hand);
  const long long held = ENTRY_SHARES - c.sold_by_hand;
  positions_fail_next(c.positions_unanswered);
  start();
  std::size_t orders_placed = broker_orders().size();

  if (c.positions_unanswered > 0) {
    EXPECT_NE(engine_->executor()->fence_reason().find("the broker's positions give no answer"), std::string::npos)
        << engine_->executor()->fence_reason();
    EXPECT_EQ(rows_with("side = 'BUY'")[0]["status"], left) << "nothing closed or cancelled without the positions";
    EXPECT_FALSE(signal_entry());
    EXPECT_EQ(broker_orders().size(), orders_placed) << "nothing bought while the positions are not known";
    wait(31.0);
    pass();
  }

  const auto entry = rows_with("side = 'BUY'")[0];
  if (c.managed) {
    ASSERT_TRUE(state().current_position().has_value()) << "what the broker holds is managed";
    EXPECT_EQ(engine_->executor()->fence_reason(), "");
    EXPECT_TRUE(state().current_trade_confirmed());
    EXPECT_EQ(state().positions_hold(), held);
    EXPECT_DOUBLE_EQ(state().current_buy_price().value_or(0), 100.0);
    EXPECT_TRUE(state().stop_loss().has_value());
    EXPECT_TRUE(state().tp_point().has_value());
    EXPECT_EQ(entry["status"], "OPEN");
    EXPECT_DOUBLE_EQ(entry["entry_price"].get<double>(), 100.0);
    const std::string managed = notice_with("is held at the broker: it is now managed");
    EXPECT_NE(managed.find(call() + " x130"), std::string::npos) << managed;
    if (c.refused_from) {
      EXPECT_EQ(entry["price_source"], "LIMIT") << "the limit's own price, marked as such";
      EXPECT_NE(managed.find("the order's own price, 100.00, an estimate"), std::string::npos) << managed;
    }
    check_rows_match_broker();
    EXPECT_TRUE(signal_entry()) << "the managed position stays the only one";
    EXPECT_EQ(broker_orders().size(), orders_placed);
    ASSERT_TRUE(signal_exit(110.0));
    EXPECT_EQ(fills().sold, ENTRY_SHARES) << "sold once, what was held";
    const Json closed = orders().get(entry["id"].get<long long>());
    EXPECT_EQ(closed["status"], "CLOSED");
    EXPECT_NEAR(closed["pnl"].get<double>(), 10.0 * ENTRY_SHARES, 0.005);
    return;
  }

  EXPECT_FALSE(state().current_position().has_value());
  const std::string why = engine_->executor()->fence_reason();
  EXPECT_NE(why.find("a position is open at the broker"), std::string::npos) << why;
  EXPECT_NE(why.find(bare_contract(call()) + " x" + std::to_string(held)), std::string::npos) << why;
  EXPECT_NE(why.find("close the position at the broker"), std::string::npos) << why;
  EXPECT_TRUE(told("Entries paused: a position is open at the broker"));
  EXPECT_EQ(entry["status"], left) << "never forgotten";
  EXPECT_FALSE(signal_entry());
  EXPECT_EQ(broker_orders().size(), orders_placed) << "nothing bought on top";
  EXPECT_EQ(fills().bought - fills().sold, held) << "the broker holds what it held";

  // The trader closes it at the broker: the next look settles the row, and entries resume.
  sold_by_hand("HAND-2", held);
  wait(31.0);
  pass();
  EXPECT_EQ(engine_->executor()->fence_reason(), "");
  EXPECT_EQ(orders().get(entry["id"].get<long long>())["status"], "CANCELLED");
  EXPECT_EQ(orders().get(entry["id"].get<long long>())["reason_to_exit"], NOT_IN_TODAYS_BOOK);
  EXPECT_TRUE(told("no row shows them filled"));
}

const HeldOvernightCase HELD_OVERNIGHT_CASES[] = {
    {"open_row", std::nullopt},
    {"order_id_kept", Write::Named},
    {"fill_kept", Write::EntryFilled},
    {"fill_kept_positions_unanswered", Write::EntryFilled, 0, 1},
    {"order_id_kept_part_sold_by_hand", Write::Named, 65, 0, false},
    {"fill_kept_part_sold_by_hand", Write::EntryFilled, 65, 0, false},
    {"noren_order_id_kept", Write::Named, 0, 0, true, Peer::Noren},
    {"noren_fill_kept_positions_unanswered", Write::EntryFilled, 0, 1, true, Peer::Noren},
};
INSTANTIATE_TEST_SUITE_P(LaterDay, HeldOvernight, testing::ValuesIn(HELD_OVERNIGHT_CASES),
                         [](const testing::TestParamInfo<HeldOvernightCase>& info) {
                           return std::string(info.param.name);
                         });

// A row of today left PENDING without an order id at a kill: its request
// went out just before (the broker took it; its book shows it `lag` s late),
// or it never reached the broker (killed once its row was written). Taken,
// the restart finds it once the book shows it; never taken, the row is
// cancelled only after the grace a book may lag by, once the positions agree.
// Either way the broker buys and sells one entry.
struct LostRequestCase {
  const char* name;
  Peer peer;
  bool sell;                  // the stop's sell; else the entry's buy
  std::optional<double> lag;  // the book shows it this late; nothing: it never reached the broker
};

class LostRequestAtRestart : public FaultTableTest, public testing::WithParamInterface<LostRequestCase> {};

TEST_P(LostRequestAtRestart, IsBoughtOrSoldOnce) {
  const LostRequestCase& c = GetParam();
  use(c.peer);
  fill_at(100.0);
  const bool sell = c.sell;
  try {
    if (c.lag && sell) {
      // The buy shows at once; the restart comes a minute after the sell.
      const double lag = *c.lag;
      placed_ = [this, lag](bool buy) {
        if (buy) clock().advance(60s);
        if (!buy && kite_) kite_->lag_book(lag);
        if (!buy && noren_) noren_->lag_book(lag);
      };
    } else if (c.lag) {
      if (kite_) kite_->lag_book(*c.lag);
      if (noren_) noren_->lag_book(*c.lag);
    }
    const auto kill_at_open = [] {
      journal::set_write_hook(
          [](const journal::WritePoint& p) {
            if (p.write == journal::Write::Open && p.phase == journal::Phase::After) std::raise(SIGKILL);
          },
          test::reset_key());
    };
    run_killed(!c.lag ? Kill::None : sell ? Kill::AfterExitSent : Kill::AfterEntrySent, nullptr,
               [this, &c, sell, kill_at_open] {
                 if (!sell) {
                   if (!c.lag) kill_at_open();
                   start();
                   signal_entry();
                   std::_Exit(3);
                 }
                 const double stop = holding_a_call();
                 if (!state().current_position() || !(stop > 0)) std::_Exit(3);
                 if (!c.lag) kill_at_open();
                 price_moves_to(stop - 1.0);
                 std::_Exit(4);
               });
  } catch (const ForkNotTrusted& e) {
    GTEST_SKIP() << e.what();
  }
  placed_ = nullptr;
  const auto lost = rows_with(std::string("side = '") + (sell ? "SELL" : "BUY") + "'");
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(lost[0]["status"], "PENDING");
  ASSERT_TRUE(lost[0]["broker_order_id"].is_null()) << "the row was written before the request";
  ASSERT_EQ(fills().sold, c.lag && sell ? ENTRY_SHARES : 0);
  ASSERT_EQ(fills().bought, c.lag || sell ? ENTRY_SHARES : 0);

  start();
  const std::size_t placed = broker_orders().size();
  EXPECT_EQ(orders().get(lost[0]["id"].get<long long>())["status"], "PENDING") << "not given up at one look";
  if (c.lag && sell) {
    // Past the grace: the positions show the sell may have gone through, and the trader hears so.
    EXPECT_THAT(engine_->executor()->fence_reason(),
                ::testing::HasSubstr("is not in the broker's order book, but the broker holds 0 of that contract "
                                     "where this program's rows say"));
  } else {
    EXPECT_EQ(engine_->executor()->fence_reason(),
              "orders left by an earlier run are still being settled with the broker");
  }
  EXPECT_FALSE(signal_entry()) << "entries wait";
  EXPECT_EQ(broker_orders().size(), placed);

  wait(31.0);
  pass();
  EXPECT_EQ(engine_->executor()->fence_reason(), "");
  // The exit after the restart meets a book that shows orders at once.
  if (kite_) kite_->lag_book(std::nullopt);
  if (noren_) noren_->lag_book(std::nullopt);
  const Json row = orders().get(lost[0]["id"].get<long long>());
  if (!c.lag) {
    EXPECT_EQ(row["status"], "CANCELLED");
    EXPECT_EQ(row["reason_to_exit"], "Never reached the broker (found at restart)");
  }
  if (c.lag && sell) {
    // Sold before the restart: the trade closes at the sell's fill.
    EXPECT_EQ(row["status"], "CONFIRMED");
    EXPECT_FALSE(state().current_position().has_value());
    EXPECT_EQ(sells_sent(), 1u);
    check_settled_day();
    return;
  }
  if (c.lag || sell) {
    ASSERT_TRUE(state().current_position().has_value()) << "what the broker holds is managed";
    EXPECT_EQ(state().positions_hold(), ENTRY_SHARES);
    check_rows_match_broker();
    EXPECT_TRUE(signal_entry()) << "the managed position stays the only one";
    EXPECT_EQ(broker_orders().size(), placed);
  } else {
    EXPECT_FALSE(state().current_position().has_value());
    ASSERT_TRUE(signal_entry());
  }
  ASSERT_TRUE(signal_exit(110.0));
  EXPECT_EQ(fills().bought, ENTRY_SHARES) << "bought once";
  EXPECT_EQ(fills().sold, ENTRY_SHARES) << "sold once";
  check_settled_day();
}

const LostRequestCase LOST_REQUEST_CASES[] = {
    {"kite_sell_book_3s_late", Peer::Kite, true, 3.0},
    {"kite_sell_book_12s_late", Peer::Kite, true, 12.0},
    {"noren_sell_book_12s_late", Peer::Noren, true, 12.0},
    {"kite_buy_book_3s_late", Peer::Kite, false, 3.0},
    {"kite_buy_book_12s_late", Peer::Kite, false, 12.0},
    {"noren_buy_book_12s_late", Peer::Noren, false, 12.0},
    {"kite_sell_never_reached", Peer::Kite, true, std::nullopt},
    {"noren_sell_never_reached", Peer::Noren, true, std::nullopt},
    {"kite_buy_never_reached", Peer::Kite, false, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(KilledAfterTheRequest, LostRequestAtRestart, testing::ValuesIn(LOST_REQUEST_CASES),
                         [](const testing::TestParamInfo<LostRequestCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kestrelvane
