// Upstox feed codec: frames encoded by hand from the published field numbers
// and wire types (so a wrong number in our schema shows), frames built by the
// fake feed, and the tick normalisation.
#include "broker/upstox/upstox_feed.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/fakes/upstox/fake_upstox_feed.h"

namespace kestrelvane::upstox {
namespace {

// Minimal protobuf writer: varint (wire type 0), 64-bit (1), length-delimited (2).
std::string varint(std::uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
std::string f_varint(int field, std::uint64_t v) { return varint((field << 3) | 0) + varint(v); }
std::string f_double(int field, double d) {
  std::string s = varint((field << 3) | 1);
  char b[8];
  std::memcpy(b, &d, 8);
  return s + std::string(b, 8);
}
std::string f_bytes(int field, const std::string& payload) {
  return varint((field << 3) | 2) + varint(payload.size()) + payload;
}

// FeedResponse{type=live_feed, feeds={"NSE_FO|43885": option, "NSE_INDEX|Nifty 50": index}, currentTs}
std::string recorded_frame() {
  const std::string ltpc_opt = f_double(1, 101.5) + f_varint(2, 1742185799000ULL) + f_varint(3, 75) + f_double(4, 99.0);
  const std::string depth = f_bytes(1, f_varint(1, 0) + f_double(2, 0.0) + f_varint(3, 150) + f_double(4, 102.0)) +
                            f_bytes(1, f_varint(1, 75) + f_double(2, 101.0) + f_varint(3, 75) + f_double(4, 102.5));
  const std::string day = f_bytes(1, f_bytes(1, "I1") + f_double(2, 101) + f_double(5, 101.5)) +
                          f_bytes(1, f_bytes(1, "1d") + f_double(2, 90.0) + f_double(3, 110.0) + f_double(4, 88.0) +
                                         f_double(5, 101.5) + f_varint(6, 5000) + f_varint(7, 1742146200000ULL));
  const std::string market_ff = f_bytes(1, ltpc_opt) + f_bytes(2, depth) + f_bytes(4, day) + f_double(5, 100.2) +
                                f_varint(6, 123450) + f_double(7, 6789.0) + f_double(8, 0.14);
  const std::string option_feed = f_bytes(2, f_bytes(1, market_ff)) + f_varint(4, 1);
  const std::string index_feed =
      f_bytes(2, f_bytes(2, f_bytes(1, f_double(1, 22510.25) + f_double(4, 22400.0)))) + f_varint(4, 1);
  return f_varint(1, 1) + f_bytes(2, f_bytes(1, "NSE_FO|43885") + f_bytes(2, option_feed)) +
         f_bytes(2, f_bytes(1, "NSE_INDEX|Nifty 50") + f_bytes(2, index_feed)) + f_varint(3, 1742185800000ULL);
}

TEST(UpstoxFeed, RecordedFrameSplitsPerInstrumentInOrder) {
  const auto messages = decode_feed_frame(recorded_frame());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "live_feed");
  EXPECT_EQ(messages[0]["currentTs"], 1742185800000LL);
  ASSERT_TRUE(messages[0]["feeds"].contains("NSE_FO|43885"));
  const Json& opt = messages[0]["feeds"]["NSE_FO|43885"];
  EXPECT_EQ(opt["requestMode"], "full_d5");
  EXPECT_EQ(opt["fullFeed"]["marketFF"]["ltpc"]["ltt"], 1742185799000LL);
  EXPECT_EQ(opt["fullFeed"]["marketFF"]["marketLevel"]["bidAskQuote"].size(), 2u);
  EXPECT_EQ(messages[1]["feeds"].size(), 1u);
  EXPECT_TRUE(messages[1]["feeds"]["NSE_INDEX|Nifty 50"]["fullFeed"].contains("indexFF"));

  const auto t = normalize_feed_message(messages[0]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->symbol, "NSE:43885");
  EXPECT_EQ(t->ltp, 101.5);
  EXPECT_EQ(t->timestamp, "1742185799000");
  EXPECT_EQ(t->bid, 101.0);  // level 0 has no bid price
  EXPECT_EQ(t->ask, 102.0);
  EXPECT_EQ(t->volume, 123450.0);
  EXPECT_EQ(t->oi, 6789.0);
  EXPECT_EQ(t->open, 90.0);  // the "1d" bar, not the minute bar
  EXPECT_EQ(t->high, 110.0);
  EXPECT_EQ(t->low, 88.0);
  EXPECT_EQ(t->close, 101.5);

  const auto idx = normalize_feed_message(messages[1]);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->symbol, "NSE:Nifty 50");
  EXPECT_EQ(idx->ltp, 22510.25);
  EXPECT_EQ(idx->timestamp, "1742185800000");  // no trade time: the message time
  EXPECT_FALSE(idx->bid);
  EXPECT_FALSE(idx->volume);
  EXPECT_FALSE(idx->open);
}

TEST(UpstoxFeed, FramesWithoutTicks) {
  EXPECT_TRUE(decode_feed_frame(test::FakeUpstoxFeed::market_info_frame()).empty());
  EXPECT_TRUE(decode_feed_frame("").empty());
  EXPECT_THROW(decode_feed_frame(std::string("\x12\xff\xff\xff", 4)), std::runtime_error);
  EXPECT_THROW(decode_feed_frame("not a protobuf frame at all"), std::runtime_error);
  // A key that is not UTF-8 is refused without the protobuf library writing to standard error.
  testing::internal::CaptureStderr();
  EXPECT_THROW(decode_feed_frame(f_bytes(2, f_bytes(1, std::string("NSE_FO|\xff\xfe", 9)))), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A feed without a last price, a feed that is not a full feed, and no feeds at all give no tick.
  test::FakeUpstoxFeed::Tick no_price;
  no_price.key = "NSE_FO|43885";
  no_price.depth = {{101.0, 102.0}};
  const auto messages = decode_feed_frame(test::FakeUpstoxFeed::frame({no_price}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(normalize_feed_message(messages[0]));
  const std::string ltpc_only = f_bytes(2, f_bytes(1, "NSE_FO|1") + f_bytes(2, f_bytes(1, f_double(1, 5.0))));
  const auto ltpc_messages = decode_feed_frame(ltpc_only);
  ASSERT_EQ(ltpc_messages.size(), 1u);
  EXPECT_EQ(ltpc_messages[0]["feeds"]["NSE_FO|1"]["ltpc"]["ltp"], 5.0);
  EXPECT_FALSE(normalize_feed_message(ltpc_messages[0]));
  EXPECT_FALSE(normalize_feed_message(Json::parse(R"({"type":"live_feed"})")));
  EXPECT_FALSE(normalize_feed_message(Json("text")));
  // Numbers as text (the broker's own client turns 64-bit fields into text) are read too.
  const auto texty = normalize_feed_message(Json::parse(
      R"({"currentTs":"1742185800000","feeds":{"NSE_FO|9":{"fullFeed":{"marketFF":{"ltpc":{"ltp":7.5},"vtt":"42"}}}}})"));
  ASSERT_TRUE(texty);
  EXPECT_EQ(texty->timestamp, "1742185800000");
  EXPECT_EQ(texty->volume, 42.0);
}

TEST(UpstoxFeed, ClientRequestsAreJson) {
  EXPECT_EQ(feed_request("sub", {"NSE_FO|43885", "NSE_INDEX|Nifty 50"}, "full", "g1"),
            R"({"guid":"g1","method":"sub","data":{"instrumentKeys":["NSE_FO|43885","NSE_INDEX|Nifty 50"],"mode":"full"}})");
  EXPECT_EQ(feed_request("unsub", {"NSE_FO|1"}, "", "g2"),
            R"({"guid":"g2","method":"unsub","data":{"instrumentKeys":["NSE_FO|1"]}})");
}

}  // namespace
}  // namespace kestrelvane::upstox
