// The broker contract: what every adapter must do against its loopback fake,
// whatever its broker. Each adapter's test file supplies a harness (its fakes,
// stored credentials and adapter) and instantiates the suite:
//
//   // inside namespace kestrelvane::test:
//   using ZerodhaHarnesses = ::testing::Types<ZerodhaContractHarness>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(Zerodha, BrokerContract, ZerodhaHarnesses);
//
// The harness is built after the temporary database is installed, the trade
// state reset and the fake clock set to Monday 2025-03-17 10:00 IST; it is
// destroyed before any of them is undone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/BaseBroker.h"
#include "broker/broker_call.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/token_expiry_reporter.h"
#include "data/candle_frame.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/feed_recorder.h"
#include "support/storage_fixture.h"

namespace kestrelvane::test {

class BrokerContractHarness {
 public:
  virtual ~BrokerContractHarness() = default;

  // The adapter, built against the running fakes with a valid session; its
  // sleeper advances the fake clock and its jitter gives the low bound.
  virtual std::shared_ptr<BaseBroker> broker() = 0;
  // A tradable option the fakes know and an index, in the form the engine passes.
  virtual std::string option_symbol() const = 0;
  virtual std::string index_symbol() const = 0;
  virtual int order_quantity() const { return 75; }

  virtual void set_available_funds(double rupees) = 0;
  // False for a broker that publishes no candle history: its history operations must give nothing.
  virtual bool offers_history() const { return true; }
  // The fake's candle history of `symbol` (bars ascending, times in the recent days).
  virtual void set_one_minute_bars(const std::string& symbol, const std::vector<Candle>& bars) = 0;
  // Orders placed from now on fill at once at `price`; nullopt: they stay open.
  virtual void fill_orders_at(std::optional<double> price) = 0;
  // The next `n` placed orders enter the fake's book but their reply is lost.
  virtual void lose_order_replies(int n) = 0;
  // Whether the broker's book gives back an order's tag, and its entry time.
  virtual bool book_echoes_tag() const { return true; }
  virtual bool book_gives_entry_time() const { return true; }
  // The fake refuses the session from now on, as the broker refuses an expired one.
  virtual void expire_session() = 0;
  // The expiry of the stored token record.
  virtual Instant stored_token_expiry() const = 0;
  // Whether a refused session makes the operations throw TokenExpiredError.
  virtual bool server_expiry_throws() const { return true; }

  // The feed fake has received a subscription for `symbol`.
  virtual bool feed_has_subscription(const std::string& symbol) = 0;
  // The feed fake sends one tick of `symbol` at `ltp`, in the broker's layout.
  virtual void push_tick(const std::string& symbol, double ltp) = 0;

 protected:
  // Saves `setting` and a token record issued at `issued_at` (Indian time) that expires at
  // `expires_at`, then builds the adapter on them; its sleeper advances `clock`, its jitter
  // gives the low bound.
  template <class Broker>
  static std::shared_ptr<Broker> adapter_with_session(FakeClock& clock,
                                                      const std::shared_ptr<BrokerageSetting>& setting,
                                                      const std::string& token, const std::string& refresh_token,
                                                      const std::string& issued_at, const std::string& expires_at) {
    EXPECT_TRUE(setting->save());
    EXPECT_TRUE(tokens().save_token(token, refresh_token, issued_at, expires_at));
    auto broker = std::make_shared<Broker>(&TradeState::get_instance(), setting);
    broker->set_sleeper(
        [&clock](double s) { clock.advance(std::chrono::microseconds(static_cast<long long>(s * 1e6))); });
    broker->set_jitter([](double lo, double) { return lo; });
    return broker;
  }
};

struct ContractReporter : TokenExpiryReporter {
  std::mutex m;
  std::vector<std::string> messages;
  void handle_token_expired(const std::string&, const std::string& error_msg, std::function<void()>) override {
    std::lock_guard lock(m);
    messages.push_back(error_msg);
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return messages.size();
  }
};

template <class Harness>
class BrokerContract : public InstalledStorageTest {
 protected:
  void SetUp() override {
    InstalledStorageTest::SetUp();
    install_token_expiry_reporter(reporter);
    harness = std::make_unique<Harness>(*clk);
  }
  void TearDown() override {
    harness.reset();
    install_token_expiry_reporter(nullptr);
    InstalledStorageTest::TearDown();
  }

  std::optional<std::string> buy(BaseBroker& b, std::optional<std::string> client_tag = std::nullopt) {
    OrderRequest r;
    r.symbol = harness->option_symbol();
    r.qty = harness->order_quantity();
    r.side = b.side_buy();
    r.order_type = b.market_order_type();
    r.client_tag = std::move(client_tag);
    return b.place_order(r);
  }

  ScopedFakeClock clk{ist_instant(2025, 3, 17, 10, 0)};
  std::shared_ptr<ContractReporter> reporter = std::make_shared<ContractReporter>();
  std::unique_ptr<Harness> harness;
};

TYPED_TEST_SUITE_P(BrokerContract);

// The symbol without its exchange prefix, as order books spell it.
inline std::string contract_bare_symbol(const std::string& symbol) {
  const auto cut = symbol.find_last_of(":|");
  return cut == std::string::npos ? symbol : symbol.substr(cut + 1);
}

TYPED_TEST_P(BrokerContract, OpenOrderIsReportedOpenThenCancelled) {
  const auto b = this->harness->broker();
  this->harness->fill_orders_at(std::nullopt);
  const auto id = this->buy(*b);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(b->get_current_order_status(*id), ORDER_STATUS_OPEN);
  EXPECT_TRUE(b->cancel_order(*id));
  EXPECT_EQ(b->get_current_order_status(*id), ORDER_STATUS_REJECTED);
}

TYPED_TEST_P(BrokerContract, FilledOrderGivesItsFillPriceAndAReconcilableBookRow) {
  const auto b = this->harness->broker();
  this->harness->fill_orders_at(101.5);
  const auto id = this->buy(*b);
  ASSERT_TRUE(id);
  EXPECT_EQ(b->get_current_order_status(*id), ORDER_STATUS_FILLED);
  EXPECT_EQ(b->get_fill_price(*id), 101.5);

  const std::string bare = contract_bare_symbol(this->harness->option_symbol());
  bool found = false;
  for (const Json& row : b->get_orderbook()) {
    if (!row.is_object() || py_str(row.value("order_id", Json())) != *id) continue;
    found = true;
    const std::string sym = row.value("tradingsymbol", std::string());
    EXPECT_TRUE(!sym.empty() && (sym.find(bare) != std::string::npos || bare.find(sym) != std::string::npos))
        << row.dump();
    EXPECT_EQ(row.value("transaction_type", std::string()), "BUY") << row.dump();
    EXPECT_EQ(row.value("status", std::string()), "COMPLETE") << row.dump();
    EXPECT_EQ(row.value("quantity", 0.0), this->harness->order_quantity()) << row.dump();
    EXPECT_EQ(row.value("average_price", 0.0), 101.5) << row.dump();
  }
  EXPECT_TRUE(found) << "no order-book row with order_id " << *id;
}

// The book row of order `id`; null when there is none.
inline Json contract_book_row(const std::vector<Json>& book, const std::string& id) {
  for (const Json& row : book)
    if (row.is_object() && py_str(row.value("order_id", Json())) == id) return row;
  return Json();
}

TYPED_TEST_P(BrokerContract, ClientTagTravelsAsTheOrderTagAndBookRowsGiveTagFillAndEntryTime) {
  const auto b = this->harness->broker();
  const bool echoes = this->harness->book_echoes_tag();
  EXPECT_EQ(b->echoes_order_tag(), echoes);
  const Instant before = std::chrono::floor<std::chrono::seconds>(now_utc());
  const std::string filled_tag = new_order_tag("kv", 12);
  const std::string open_tag = new_order_tag("kv", 12);
  this->harness->fill_orders_at(101.5);
  const auto filled = this->buy(*b, filled_tag);
  this->harness->fill_orders_at(std::nullopt);
  const auto open = this->buy(*b, open_tag);
  ASSERT_TRUE(filled && open);
  const Instant after = now_utc();

  const struct {
    std::string id, tag;
    double filled_quantity;
  } cases[] = {{*filled, filled_tag, double(this->harness->order_quantity())}, {*open, open_tag, 0.0}};
  const auto book = b->get_orderbook();
  for (const auto& c : cases) {
    const Json row = contract_book_row(book, c.id);
    ASSERT_TRUE(row.is_object()) << "no order-book row with order_id " << c.id;
    EXPECT_EQ(row.value("client_tag", std::string("<none>")), echoes ? c.tag : "") << row.dump();
    EXPECT_EQ(row.value("filled_quantity", -1.0), c.filled_quantity) << row.dump();
    if (!this->harness->book_gives_entry_time()) {
      EXPECT_FALSE(row.contains("placed_at")) << row.dump();
      continue;
    }
    const auto placed = DateTime::parse_iso(row.value("placed_at", std::string()));
    ASSERT_TRUE(placed) << row.dump();
    EXPECT_GE(placed->instant(), before) << row.dump();
    EXPECT_LE(placed->instant(), after) << row.dump();
  }
}

TYPED_TEST_P(BrokerContract, LostReplyOfATaggedOrderIsFoundInTheBookNotSentAgain) {
  const auto b = this->harness->broker();
  this->harness->fill_orders_at(101.5);
  const std::size_t rows_before = b->get_orderbook().size();
  const std::string tag = new_order_tag("kv", 12);
  this->harness->lose_order_replies(1);
  const auto id = this->buy(*b, tag);
  ASSERT_TRUE(id);
  const auto book = b->get_orderbook();
  EXPECT_EQ(book.size(), rows_before + 1);
  const Json row = contract_book_row(book, *id);
  ASSERT_TRUE(row.is_object()) << "no order-book row with order_id " << *id;
  if (this->harness->book_echoes_tag()) {
    EXPECT_EQ(row.value("client_tag", std::string()), tag) << row.dump();
  }
}

TYPED_TEST_P(BrokerContract, ClientTagTheBrokerWouldRefuseIsNeitherSentNorCut) {
  const auto b = this->harness->broker();
  this->harness->fill_orders_at(101.5);
  const std::size_t rows_before = b->get_orderbook().size();
  const auto id = this->buy(*b, "kv-" + std::string(40, 'a') + "!");
  if (this->harness->book_echoes_tag()) {
    // The order is refused before it goes out: a cut tag would never be found again.
    EXPECT_FALSE(id);
    EXPECT_EQ(b->get_orderbook().size(), rows_before);
  } else {
    EXPECT_TRUE(id);  // the broker's book carries no tag of ours: the order goes out with the fixed remark
  }
}

TYPED_TEST_P(BrokerContract, OrderWithoutSymbolOrQuantityIsRefused) {
  const auto b = this->harness->broker();
  OrderRequest r;
  r.symbol = "";
  r.qty = this->harness->order_quantity();
  EXPECT_FALSE(b->place_order(r));
  r.symbol = this->harness->option_symbol();
  r.qty = 0;
  EXPECT_FALSE(b->place_order(r));
}

TYPED_TEST_P(BrokerContract, BalanceIsTheAvailableCashLessTheReserve) {
  const auto b = this->harness->broker();
  this->harness->set_available_funds(250000.0);
  EXPECT_DOUBLE_EQ(b->get_balance(0.0), 250000.0);
  EXPECT_DOUBLE_EQ(b->get_balance(50000.0), 200000.0);
  EXPECT_TRUE(b->get_profile());
  EXPECT_TRUE(b->is_connected());
}

TYPED_TEST_P(BrokerContract, HistoryGivesTheSharedFrameInTimeOrder) {
  const auto b = this->harness->broker();
  std::vector<Candle> bars;
  const Instant start = ist_instant(2025, 3, 17, 9, 15);
  for (int i = 0; i < 30; ++i) {
    const double base = 22000.0 + i;
    bars.push_back({start + std::chrono::minutes(i), base, base + 5.0, base - 5.0, base + 1.0, 1000.0 + i, {}});
  }
  this->harness->set_one_minute_bars(this->harness->index_symbol(), bars);
  const auto frame = b->get_history(this->harness->index_symbol(), "1", 400);
  if (!this->harness->offers_history()) {
    EXPECT_FALSE(frame);
    EXPECT_FALSE(b->get_history_for_timeframe(this->harness->index_symbol(), "5", 5));
    return;
  }
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    EXPECT_EQ(frame->time[i], bars[i].time) << "bar " << i;
    EXPECT_DOUBLE_EQ(frame->open[i], bars[i].open) << "bar " << i;
    EXPECT_DOUBLE_EQ(frame->close[i], bars[i].close) << "bar " << i;
  }
}

TYPED_TEST_P(BrokerContract, FeedDeliversSubscribedTicksAndStopsAfterDisconnect) {
  const auto b = this->harness->broker();
  const std::string symbol = this->harness->option_symbol();
  FeedRecorder rec;
  auto h = rec.open(*b);
  ASSERT_TRUE(h);
  std::thread connector([&] {
    b->ws_connect(h);
    if (b->subscribe_starts_feed()) b->ws_subscribe(h, {symbol});
  });
  if (!rec.wait([&] { return rec.connects >= 1; })) {
    b->ws_disconnect(h);
    connector.join();
    FAIL() << "on_connect was not called";
  }
  if (!b->subscribe_starts_feed()) b->ws_subscribe(h, {symbol});
  EXPECT_TRUE(eventually([&] { return this->harness->feed_has_subscription(symbol); }));

  this->harness->push_tick(symbol, 123.45);
  Json first;
  EXPECT_TRUE(rec.wait([&] {
    for (const auto& t : rec.ticks)
      if (const auto n = b->normalize_tick(t); n && n->ltp == 123.45) return true;
    return false;
  }));
  {
    std::lock_guard lock(rec.mutex);
    if (!rec.ticks.empty()) first = rec.ticks.back();
  }
  if (!first.is_null()) {
    const auto n = b->normalize_tick(first);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->symbol.empty());
  }

  b->ws_disconnect(h);
  connector.join();
  std::size_t delivered = 0;
  {
    std::lock_guard lock(rec.mutex);
    delivered = rec.ticks.size();
    EXPECT_LE(rec.closes.size(), 1u);
  }
  this->harness->push_tick(symbol, 130.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b->ws_disconnect(h);
  b->cleanup();
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.ticks.size(), delivered) << "a tick arrived after ws_disconnect";
  EXPECT_LE(rec.closes.size(), 1u);
  if (!first.is_null()) {
    EXPECT_FALSE(b->normalize_tick(first));
  }
}

TYPED_TEST_P(BrokerContract, StoredExpiryIsReportedAndThrown) {
  const auto b = this->harness->broker();
  this->clk->set(this->harness->stored_token_expiry() + std::chrono::minutes(1));
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  EXPECT_GE(this->reporter->count(), 1u);
  EXPECT_FALSE(b->is_connected());
}

TYPED_TEST_P(BrokerContract, RefusedSessionIsAnExpiredToken) {
  const auto b = this->harness->broker();
  this->harness->expire_session();
  if (this->harness->server_expiry_throws()) {
    EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  } else {
    try {
      EXPECT_EQ(b->get_balance(0.0), 0.0);
    } catch (const TokenExpiredError&) {
    }
  }
  bool connected = true;
  EXPECT_NO_THROW(connected = b->is_connected());
  EXPECT_FALSE(connected);
}

REGISTER_TYPED_TEST_SUITE_P(BrokerContract, OpenOrderIsReportedOpenThenCancelled,
                            FilledOrderGivesItsFillPriceAndAReconcilableBookRow,
                            ClientTagTravelsAsTheOrderTagAndBookRowsGiveTagFillAndEntryTime,
                            LostReplyOfATaggedOrderIsFoundInTheBookNotSentAgain,
                            ClientTagTheBrokerWouldRefuseIsNeitherSentNorCut,
                            OrderWithoutSymbolOrQuantityIsRefused, BalanceIsTheAvailableCashLessTheReserve,
                            HistoryGivesTheSharedFrameInTimeOrder, FeedDeliversSubscribedTicksAndStopsAfterDisconnect,
                            StoredExpiryIsReportedAndThrown, RefusedSessionIsAnExpiredToken);

}  // namespace kestrelvane::test
