#include "broker/order_book_row.h"

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

TEST(OrderBookRow, AddsTheNeutralKeysAndKeepsConflictingBrokerValues) {
  const Json fyers = Json::parse(R"({"id":"25031800001","symbol":"NSE:NIFTY25MAR22500CE","side":1,"qty":75,"status":2})");
  ReconciliationFields f{"25031800001", "NIFTY25MAR22500CE", "BUY", BOOK_STATUS_COMPLETE, 75, 101.5, std::nullopt};
  const Json row = with_reconciliation_fields(fyers, f);
  EXPECT_EQ(row["status"], "COMPLETE");
  EXPECT_EQ(row["broker_status"], 2);
  EXPECT_EQ(row["side"], 1);  // untouched: not one of the neutral keys
  EXPECT_EQ(row["transaction_type"], "BUY");
  EXPECT_EQ(row["average_price"], 101.5);
  EXPECT_EQ(row["price"], 0.0);

  // A row that already says the same keeps its own values and gains no broker_ copies.
  const Json kite = Json::parse(R"({"order_id":"1","tradingsymbol":"X","transaction_type":"BUY","status":"COMPLETE",
                                    "quantity":75,"average_price":101.5,"price":0})");
  const Json same = with_reconciliation_fields(kite, {"1", "X", "BUY", "COMPLETE", 75, 101.5, std::nullopt});
  EXPECT_EQ(same, kite);
  EXPECT_TRUE(same["quantity"].is_number_integer());
  EXPECT_EQ(with_reconciliation_fields(Json::array(), f), Json::array());
}

TEST(OrderBookRow, SideForms) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {1, "BUY"}, {-1, "SELL"}, {"B", "BUY"}, {"s", "SELL"}, {"buy", "BUY"}, {"SELL", "SELL"}, {"x", ""}, {nullptr, ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(book_side(in), out) << in.dump();
}

}  // namespace
}  // namespace kestrelvane
