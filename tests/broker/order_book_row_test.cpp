/*
 * Checks how rows from different brokers' order books are brought to one set of neutral keys, and
 * how the program's order tags are made, checked and recognised. Most tests feed small tables or
 * hand-made rows to free functions and compare the result, so they need no broker and no network.
 * Unknown numbers and the broker's own conflicting values must survive the conversion visibly
 * instead of turning into plausible zeros. The fork test is the exception: it starts a real child
 * process and reads that child's tag through a pipe.
 */
#include "broker/order_book_row.h"
#include "broker/order_tag.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "Utils/date_time.h"
#include "broker/broker_call.h"
#include "support/fake_clock.h"
#include "support/sanitizers.h"

namespace kestrelvane {
namespace {

TEST(OrderBookRow, AddsTheNeutralKeysAndKeepsConflictingBrokerValues) {
  const Json fyers = Json::parse(R"({"id":"25031800001","symbol":"NSE:NIFTY25MAR22500CE","side":1,"qty":75,"status":2})");
  // The last two values are the average price and the order price. The order price is left out
  // here, which is why the row shows 0.0 for it below.
  ReconciliationFields f{"25031800001", "NIFTY25MAR22500CE", "BUY", BOOK_STATUS_COMPLETE, 75, 101.5, std::nullopt};
  const Json row = with_reconciliation_fields(fyers, f);
  EXPECT_EQ(row["status"], "COMPLETE");
  // The numeric 2 differs from the neutral COMPLETE, so it moves to a broker_ key and nothing the
  // broker said is lost.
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
  // The equality above would also hold for 75.0, because the JSON library compares numbers by
  // value. This shows that the broker's integer itself was kept.
  EXPECT_TRUE(same["quantity"].is_number_integer());
  // Anything but an object has no keys to add to and comes back as it was.
  EXPECT_EQ(with_reconciliation_fields(Json::array(), f), Json::array());
}

TEST(OrderBookRow, TagFilledQuantityAndTimeOnlyWhereTheAdapterReadThem) {
  const Json kite = Json::parse(R"({"order_id":"1","tag":"kv0a1b2c3d4e5f","filled_quantity":30})");
  ReconciliationFields f{"1", "X", "BUY", BOOK_STATUS_OPEN, 75, std::nullopt, 101.0};
  // With no tag and no filled quantity set in the fields, no client_tag key appears and the
  // broker's own filled_quantity of 30 stays as it is.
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

// A fill whose price the broker did not give is a fill at an unknown price
// (null), never a free fill (0) nor NaN; only an order that filled nothing
// keeps 0.0. Numbers that are not finite never reach the neutral keys.
TEST(OrderBookRow, AFillWithoutAUsablePriceSaysItsPriceIsUnknown) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Json unknown = nullptr;
  const struct {
    const char* status;
    std::optional<double> filled, average;
    Json expected;
  } cases[] = {
      {BOOK_STATUS_COMPLETE, 75, 101.5, 101.5},
      {BOOK_STATUS_COMPLETE, 75, nan, unknown},
      {BOOK_STATUS_COMPLETE, 75, inf, unknown},
      {BOOK_STATUS_COMPLETE, 75, -2.0, unknown},
      {BOOK_STATUS_COMPLETE, 75, 0.0, unknown},
      {BOOK_STATUS_COMPLETE, std::nullopt, std::nullopt, unknown},
      {BOOK_STATUS_CANCELLED, 30, nan, unknown},  // filled in part before the cancel
      {BOOK_STATUS_OPEN, 30, std::nullopt, unknown},
      {BOOK_STATUS_OPEN, nan, std::nullopt, unknown},  // how much filled is not known
      {BOOK_STATUS_OPEN, 0, std::nullopt, 0.0},
      {BOOK_STATUS_OPEN, std::nullopt, std::nullopt, 0.0},
      {BOOK_STATUS_REJECTED, 0, nan, 0.0},
  };
  // Each case starts from an empty row, so the average price can only come from the fields. For
  // example, OPEN with 30 filled and no average gives null, while OPEN with 0 filled gives 0.0.
  for (const auto& c : cases) {
    ReconciliationFields f{"1", "X", "BUY", c.status, 75, c.average, std::nullopt};
    f.filled_quantity = c.filled;
    const Json row = with_reconciliation_fields(Json::object(), f);
    EXPECT_EQ(row["average_price"], c.expected) << c.status << " filled " << c.filled.value_or(-1) << " at "
                                                << c.average.value_or(-1);
  }

  // Every number here is unusable. Quantity and filled quantity become null and the order price
  // falls back to 0.0. As the filled quantity is unknown, the average price must be null although
  // the order is merely open.
  ReconciliationFields f{"1", "X", "BUY", BOOK_STATUS_OPEN, nan, std::nullopt, inf};
  f.filled_quantity = -inf;
  const Json row = with_reconciliation_fields(Json{{"quantity", "NaN"}}, f);
  EXPECT_TRUE(row["quantity"].is_null());
  EXPECT_EQ(row["broker_quantity"], "NaN");
  EXPECT_TRUE(row["filled_quantity"].is_null());
  EXPECT_EQ(row["price"], 0.0);
  EXPECT_TRUE(row["average_price"].is_null());
}

TEST(OrderBookRow, ClientTagIsSentAsGivenOrRefusedNeverCut) {
  // A rule holds the greatest length and the characters allowed besides letters and digits. Twenty
  // characters pass the first rule and 21 are refused; a hyphen passes only the second rule.
  const OrderTagRule kite{20, ""};
  const OrderTagRule upstox{40, "-_"};
  const auto fresh = [] { return std::string("fresh0tag"); };
  const struct {
    std::optional<std::string> tag;
    OrderTagRule rule;
    std::optional<std::string> sent;  // nothing: refused
  } cases[] = {
      {std::nullopt, kite, "fresh0tag"},
      {"kv0a1b2c3d4e5f", kite, "kv0a1b2c3d4e5f"},
      {std::string(20, 'a'), kite, std::string(20, 'a')},
      {std::string(21, 'a'), kite, std::nullopt},
      {"kv-0a1b", kite, std::nullopt},
      {"kv-0a1b_2", upstox, "kv-0a1b_2"},
      {"kv 0a1b", upstox, std::nullopt},
      {"kv\u00e9ab", upstox, std::nullopt},
      {"", kite, std::nullopt},
  };
  for (const auto& c : cases) {
    // Dereferencing the tag in the refusal branch is sound because the one case without a tag
    // expects the generated one. An empty tag is not a missing tag: it is refused, not replaced.
    if (c.sent) {
      EXPECT_EQ(outgoing_order_tag(c.tag, c.rule, fresh), *c.sent);
    } else {
      EXPECT_THROW(outgoing_order_tag(c.tag, c.rule, fresh), std::invalid_argument) << *c.tag;
    }
  }
}

// The program's tags carry the installation's mark, fit every tagging
// broker (Angel One takes 19 characters at most) and tell this copy's
// orders from another copy's and from orders of nobody of the program's.
TEST(OrderBookRow, ClientTagsTellThisInstallationsOrdersFromAnotherCopys) {
  const std::string tag = new_client_order_tag();
  EXPECT_EQ(tag.size(), 18u);
  // The generator would be called only for a missing tag, so its empty result plays no part here.
  EXPECT_NO_THROW(outgoing_order_tag(tag, OrderTagRule{19, ""}, [] { return std::string(); }));
  EXPECT_NE(new_client_order_tag(), tag);
  const std::string mark = installation_mark();
  // The mark takes positions 2 to 5 of the 18 characters. The check is fatal because the altered
  // tag below relies on that place.
  ASSERT_EQ(tag.substr(2, 4), mark);
  std::string other = tag;
  // Swaps the first character of the mark for a different hex digit, whatever it was, so the
  // altered tag can't match this installation by chance.
  other[2] = other[2] == 'f' ? '0' : 'f';
  const std::pair<std::string, TagOwner> cases[] = {
      {tag, TagOwner::Ours},
      {other, TagOwner::AnotherCopy},
      {"kv0a1b2c3d4e5f", TagOwner::Ours},  // older tags carry no mark
      {"kv0a1b2c3d4e5", TagOwner::None},
      {"KV0A1B2C3D4E5F", TagOwner::None},
      {"", TagOwner::None},
      {"brontivex", TagOwner::None},
  };
  for (const auto& [text, owner] : cases) EXPECT_EQ(client_order_tag_owner(text), owner) << text;
  // Another copy's tag still counts as one of the program's; only the owner differs.
  EXPECT_TRUE(is_client_order_tag(other));
}

// A forked process (the restart tests' killed runs, a helper) draws tags of
// its own: the parent's next tag is never the one its child drew.
TEST(OrderBookRow, AForkedProcessDrawsTagsOfItsOwn) {
#if KESTREL_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer's allocator is not trusted across fork";
#endif
  for (const auto& draw : {std::function<std::string()>([] { return new_order_tag("kv", 12); }),
                           std::function<std::string()>([] { return new_client_order_tag(); })}) {
    const std::string before = draw();  // a generator, if any, is seeded before the fork
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The tag is far smaller than a pipe's buffer, so the write can't block while the parent is
      // not reading yet.
      const std::string tag = draw();
      const bool sent = ::write(pipe_ends[1], tag.data(), tag.size()) == static_cast<ssize_t>(tag.size());
      // Leaves without running exit handlers or flushing stdio buffers copied from the parent,
      // which would repeat the test runner's output.
      std::_Exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string child;
    char buffer[64];
    // The read ends only when every write end is closed. Had the parent kept its own copy open,
    // this loop would wait forever after the child's exit.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) child.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // An empty or cut tag would differ from the parent's trivially, so the length is checked
    // before the comparisons.
    ASSERT_EQ(child.size(), before.size());
    const std::string after = draw();
    EXPECT_NE(after, child);
    EXPECT_NE(before, child);
  }
}

TEST(OrderBookRow, BookTimesBecomeInstantsInIndianTime) {
  EXPECT_EQ(placed_at_from("2025-03-17 10:00:05", "%Y-%m-%d %H:%M:%S"), "2025-03-17T10:00:05+05:30");
  EXPECT_EQ(placed_at_from("10:00:05 17-03-2025", "%H:%M:%S %d-%m-%Y"), "2025-03-17T10:00:05+05:30");
  EXPECT_EQ(placed_at_from("17-Mar-2025 10:00:05", "%d-%b-%Y %H:%M:%S"), "2025-03-17T10:00:05+05:30");
  // Spaces around the text are accepted. Parsing the result back proves that it names the right
  // instant, not just the right characters.
  const auto t = DateTime::parse_iso(*placed_at_from(" 2025-03-17 10:00:05 ", "%Y-%m-%d %H:%M:%S"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->instant(), test::ist_instant(2025, 3, 17, 10, 0) + std::chrono::seconds(5));
  // Null, empty text, a date alone, another layout and a bare number all give no time instead of a
  // guessed one.
  for (const Json& bad : {Json(), Json(""), Json("0001-01-01"), Json("17/03/2025 10:00"), Json(1742185805)})
    EXPECT_FALSE(placed_at_from(bad, "%Y-%m-%d %H:%M:%S")) << bad.dump();
}

// Numbers, single letters and words are accepted, letters in either case. An unknown text or null
// gives an empty side and does not default to a buy.
TEST(OrderBookRow, SideForms) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {1, "BUY"}, {-1, "SELL"}, {"B", "BUY"}, {"s", "SELL"}, {"buy", "BUY"}, {"SELL", "SELL"}, {"x", ""}, {nullptr, ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(book_side(in), out) << in.dump();
}

}  // namespace
}  // namespace kestrelvane
