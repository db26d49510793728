/*
 * Pins which strings and numbers the validators accept, the texts given for order and HTTP status
 * codes, and where the data folders lie.
 */
#include "BaseEnums.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

// Case and spelling must match exactly: "Paper" passes and "PAPER" does not. Order sides include
// -1 but not 0, and order types stop at 4.
TEST(BaseEnums, ValidatorsAreExactAndCaseSensitive) {
  EXPECT_TRUE(is_valid_trend("RESET"));
  EXPECT_FALSE(is_valid_trend("reset"));
  EXPECT_TRUE(is_valid_trend("Bullish"));
  EXPECT_TRUE(is_valid_trend(PREVIOUS_TRADE));
  EXPECT_FALSE(is_valid_order_side(0));
  EXPECT_TRUE(is_valid_order_side(-1));
  EXPECT_TRUE(is_valid_order_type(4));
  EXPECT_FALSE(is_valid_order_type(5));
  EXPECT_TRUE(is_valid_bot_mode("Paper"));
  EXPECT_FALSE(is_valid_bot_mode("PAPER"));
  EXPECT_TRUE(is_valid_option_type(CALL));
  EXPECT_FALSE(is_valid_option_type("call"));
  EXPECT_TRUE(is_valid_price_type("Open/Close"));
  EXPECT_TRUE(is_valid_operator("!="));
  EXPECT_FALSE(is_valid_operator("=<"));
  EXPECT_TRUE(is_valid_product_type("INTRADAY"));
  EXPECT_TRUE(is_valid_trade_action("Exit Short"));
  EXPECT_TRUE(is_valid_backtest_status("Completed"));
  EXPECT_TRUE(is_valid_trade_type("Expiry"));
  EXPECT_TRUE(StopType.is_valid("TRAILING"));
  // The count fails as soon as a trend is added or removed, and the index below pins the order.
  EXPECT_EQ(ALL_TRENDS.size(), 11u);
  EXPECT_EQ(TRENDS[3], "Exit Put");
}

TEST(BaseEnums, StatusDescriptions) {
  EXPECT_EQ(get_order_status_description(2), "Confirmed");
  EXPECT_EQ(get_order_status_description(0), "Pending");
  EXPECT_EQ(get_order_status_description(5), "Completed");
  // An unlisted code keeps its number in the text, so it can still be traced.
  EXPECT_EQ(get_order_status_description(7), "Unknown (7)");
  EXPECT_EQ(get_http_status_description(429), "Too Many Requests");
  EXPECT_EQ(get_http_status_description(504), "Gateway Timeout");
  EXPECT_EQ(get_http_status_description(418), "Unknown (418)");
}

}  // namespace
}  // namespace kestrelvane

namespace kestrelvane {
namespace {

TEST(BaseEnums, DataFoldersLieUnderTheDataFolderAndAreNotMadeHere) {
  // The temporary folder must be in place before the paths are asked for, since they are expected
  // to lie under it.
  test::TempDataDir dir;
  EXPECT_EQ(LOG_PATH(), dir.path() / "Data");
  EXPECT_EQ(CONFIG_PATH(), dir.path() / "config");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Data"));  // the start-up hook makes them
}

}  // namespace
}  // namespace kestrelvane
