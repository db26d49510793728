// The reads of the broker that the order path trusts (order book, positions,
// balance), on every adapter: an answer is the broker's own list or amount, an
// empty list included; a server error, a cut reply, a refusal, an unreadable
// body or a reply without the list is no answer, and the list forms then give
// their failure values (empty list, 0.0). Each adapter's contract test file
// makes its harness a BrokerReadHarness and instantiates the suite:
//
//   using DhanReadHarnesses = ::testing::Types<DhanContractHarness>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(Dhan, BrokerReads, DhanReadHarnesses);
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/broker_contract.h"
#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

enum class BrokerReadKind { OrderBook, Positions, Balance };

inline const char* read_name(BrokerReadKind read) {
  switch (read) {
    case BrokerReadKind::OrderBook: return "order book";
    case BrokerReadKind::Positions: return "positions";
    case BrokerReadKind::Balance: return "balance";
  }
  return "?";
}

class BrokerReadHarness : public BrokerContractHarness {
 public:
  // The REST fake and the (method, path) each read arrives at.
  using Route = std::pair<std::string, std::string>;
  struct ReadRoutes {
    Route order_book, positions, balance;
  };
  virtual BrokenRoutes& rest() = 0;
  virtual ReadRoutes read_routes() const = 0;
  // The broker's own refusal of a read: its error envelope with its HTTP status.
  virtual LoopbackReply refusal() const = 0;
  // One open position of the option, in the broker's layout.
  virtual void hold_position() = 0;
  // A filled buy of the option in the book whose average price field holds
  // `average` as the broker would write it (nothing: the field is left out);
  // gives its order id.
  virtual std::string add_filled_order(const std::optional<Json>& average) = 0;
};

template <class Harness>
class BrokerReads : public BrokerContract<Harness> {
 protected:
  BrokerReadHarness::Route route(BrokerReadKind read) const {
    const auto routes = this->harness->read_routes();
    switch (read) {
      case BrokerReadKind::OrderBook: return routes.order_book;
      case BrokerReadKind::Positions: return routes.positions;
      case BrokerReadKind::Balance: return routes.balance;
    }
    return {};
  }
  void break_read(BrokerReadKind read, std::optional<LoopbackReply> reply) {
    const auto [method, path] = route(read);
    this->harness->rest().break_route(method, path, std::move(reply));
  }
  int hits(BrokerReadKind read) {
    const auto [method, path] = route(read);
    return this->harness->rest().broken_route_hits(method, path);
  }
  // Whether `read` answered, with its error text when it did not.
  static std::pair<bool, std::string> read_once(BaseBroker& b, BrokerReadKind read) {
    switch (read) {
      case BrokerReadKind::OrderBook: {
        const auto r = b.read_orderbook();
        return {r.answered(), r.error};
      }
      case BrokerReadKind::Positions: {
        const auto r = b.read_positions();
        return {r.answered(), r.error};
      }
      case BrokerReadKind::Balance: {
        const auto r = b.read_balance(0.0);
        return {r.answered(), r.error};
      }
    }
    return {false, "?"};
  }
};

TYPED_TEST_SUITE_P(BrokerReads);

inline const std::vector<BrokerReadKind> ALL_READS = {BrokerReadKind::OrderBook, BrokerReadKind::Positions,
                                                      BrokerReadKind::Balance};

TYPED_TEST_P(BrokerReads, EmptyListsAndAmountsAreAnswers) {
  const auto b = this->harness->broker();
  const auto book = b->read_orderbook();
  ASSERT_TRUE(book.answered()) << book.error;
  EXPECT_TRUE(book.answer->empty());
  const auto positions = b->read_positions();
  ASSERT_TRUE(positions.answered()) << positions.error;
  EXPECT_TRUE(positions.answer->empty());

  this->harness->fill_orders_at(101.5);
  const auto id = this->buy(*b);
  ASSERT_TRUE(id);
  this->harness->hold_position();
  this->harness->set_available_funds(250000.0);
  const auto filled = b->read_orderbook();
  ASSERT_TRUE(filled.answered()) << filled.error;
  ASSERT_EQ(filled.answer->size(), 1u);
  EXPECT_EQ(py_str(filled.answer->front().value("order_id", Json())), *id);
  EXPECT_EQ(b->get_orderbook(), *filled.answer);
  const auto held = b->read_positions();
  ASSERT_TRUE(held.answered()) << held.error;
  EXPECT_EQ(held.answer->size(), 1u);
  EXPECT_EQ(b->get_positions().size(), 1u);
  const auto balance = b->read_balance(50000.0);
  ASSERT_TRUE(balance.answered()) << balance.error;
  EXPECT_DOUBLE_EQ(*balance.answer, 200000.0);
}

// A failed read is never an empty list: the read says "no answer" and why,
// the list forms keep their failure values, and the read's retries stay bounded.
TYPED_TEST_P(BrokerReads, FailedReadsAreNoAnswer) {
  const auto b = this->harness->broker();
  this->harness->fill_orders_at(101.5);
  ASSERT_TRUE(this->buy(*b));
  this->harness->hold_position();
  this->harness->set_available_funds(250000.0);
  LoopbackReply cut = LoopbackReply::json(200, Json::array());
  cut.cut = true;
  const struct {
    const char* name;
    LoopbackReply reply;
  } faults[] = {
      {"server error", {503, "<html><body>503 Service Temporarily Unavailable</body></html>", "text/html"}},
      {"cut reply", cut},
      {"refusal", this->harness->refusal()},
      {"unreadable body", {200, "<html><body>Maintenance</body></html>", "text/html"}},
      {"reply without the list", LoopbackReply::json(200, Json::object())},
  };
  for (const auto& fault : faults) {
    for (const BrokerReadKind read : ALL_READS) {
      SCOPED_TRACE(std::string(fault.name) + " on the " + read_name(read));
      this->break_read(read, fault.reply);
      const auto [answered, error] = this->read_once(*b, read);
      EXPECT_FALSE(answered);
      EXPECT_FALSE(error.empty());
      EXPECT_GE(this->hits(read), 1);
      EXPECT_LE(this->hits(read), BaseBroker::MAX_RETRIES);
      switch (read) {
        case BrokerReadKind::OrderBook: EXPECT_TRUE(b->get_orderbook().empty()); break;
        case BrokerReadKind::Positions: EXPECT_TRUE(b->get_positions().empty()); break;
        case BrokerReadKind::Balance: EXPECT_EQ(b->get_balance(0.0), 0.0); break;
      }
      this->break_read(read, std::nullopt);
      EXPECT_TRUE(this->read_once(*b, read).first) << "the mended route answers again";
    }
  }
}

// A filled order whose book row gives no usable average price stays a filled
// order: its row says the price is unknown (null), never 0 or NaN.
TYPED_TEST_P(BrokerReads, FilledOrderWithoutAUsablePriceStaysFilledWithItsPriceUnknown) {
  const auto b = this->harness->broker();
  const std::optional<Json> averages[] = {Json("NaN"), Json("inf"), Json(nullptr), Json(0), std::nullopt};
  std::vector<std::pair<std::string, std::string>> orders;
  for (const auto& average : averages)
    orders.emplace_back(this->harness->add_filled_order(average), average ? average->dump() : "left out");
  const auto book = b->read_orderbook();
  ASSERT_TRUE(book.answered()) << book.error;
  for (const auto& [id, average] : orders) {
    SCOPED_TRACE("average price " + average);
    const Json row = contract_book_row(*book.answer, id);
    ASSERT_TRUE(row.is_object()) << "no order-book row with order_id " << id;
    EXPECT_EQ(row.value("status", std::string()), "COMPLETE") << row.dump();
    EXPECT_TRUE(row.contains("average_price") && row["average_price"].is_null()) << row.dump();
    EXPECT_EQ(row.value("quantity", 0.0), this->harness->order_quantity()) << row.dump();
    EXPECT_EQ(b->get_current_order_status(id), ORDER_STATUS_FILLED);
    EXPECT_FALSE(b->get_fill_price(id));
  }
}

TYPED_TEST_P(BrokerReads, RefusedSessionLeavesEveryReadAsTokenExpiry) {
  if (!this->harness->server_expiry_throws()) GTEST_SKIP() << "this broker's refusal is not read as an expiry";
  const auto b = this->harness->broker();
  this->harness->expire_session();
  EXPECT_THROW(b->read_orderbook(), TokenExpiredError);
  EXPECT_THROW(b->read_positions(), TokenExpiredError);
  EXPECT_THROW(b->read_balance(0.0), TokenExpiredError);
}

REGISTER_TYPED_TEST_SUITE_P(BrokerReads, EmptyListsAndAmountsAreAnswers, FailedReadsAreNoAnswer,
                            FilledOrderWithoutAUsablePriceStaysFilledWithItsPriceUnknown,
                            RefusedSessionLeavesEveryReadAsTokenExpiry);

}  // namespace kestrelvane::test
