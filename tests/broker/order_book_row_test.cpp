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

TEST(OrderBookRow, TagFilledQuantityAndTimeOnlyWhereTheAdapterReadThem) {
  const Json kite = Json::parse(R"({"order_id":"1","tag":"kv0a1b2c3d4e5f","filled_quantity":30})");
  ReconciliationFields f{"1", "X", "BUY", BOOK_STATUS_OPEN, 75, std::nullopt, 101.0};
  const Json untouched = with_reconciliation_fields(kite, f);
  EXPECT_FALSE(untouched.contains("client_tag"));
  EXPECT_EQ(untouched["filled_quantity"], 30);
  f.client_tag = "kv0a1b2c3d4e5f";
  f.filled_quantity = 30;
  f.placed_at = "2025-03-17T10:00:05";
  const Json row = with_reconciliation_fields(kite, f);
  EXPECT_EQ(row["client_tag"], "kv0a1b2c3d4e5f");
  EXPECT_EQ(row["filled_quantity"], 30);
  EXPECT_FALSE(row.contains("broker_filled_quantity"));
  EXPECT_EQ(row["placed_at"], "2025-03-17T10:00:05");
}

TEST(OrderBookRow, SideForms) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {1, "BUY"}, {-1, "SELL"}, {"B", "BUY"}, {"s", "SELL"}, {"buy", "BUY"}, {"SELL", "SELL"}, {"x", ""}, {nullptr, ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(book_side(in), out) << in.dump();
}

}  // namespace
}  // namespace kestrelvane
