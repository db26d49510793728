// The typed feed path against the raw-message path: for recorded and built
// frames of the Kite, Dhan, Upstox, Fyers, Noren and Alice Blue feeds, the tick decoded straight from
// the bytes into one reused tick equals what normalize_tick makes of the
// decoded message, field for field (time included).
#include <gtest/gtest.h>

#include "broker/aliceblue/aliceblue_wire.h"
#include "broker/dhan/dhan_wire.h"
#include "broker/fyers/fyers_wire.h"
#include "broker/noren/noren_wire.h"
#include "broker/upstox/upstox_feed.h"
#include "broker/zerodha/kite_ticks.h"
#include "broker/zerodha/kite_wire.h"
#include "support/fakes/dhan/fake_dhan_feed.h"
#include "support/fakes/fyers/fake_fyers_feed.h"
#include "support/fakes/upstox/fake_upstox_feed.h"
#include "support/fakes/zerodha/fake_kite_feed.h"

namespace kestrelvane {
namespace {

using test::FakeDhanFeed;
using test::FakeKiteFeed;
using test::FakeUpstoxFeed;

// Shared by the Kite and Dhan cases. The Kite test also checks it as the literal text
// 2025-03-17T10:00:00+05:30, so changing this number means changing that text too.
constexpr std::uint32_t AT = 1742185800;  // 2025-03-17 10:00 IST

// Compares two tick lists position by position with the tick's own equality, so order matters as
// much as content. Both parameters have the same type: swapping them would still compile and pass
// or fail alike, but the failure text would label the two roads the wrong way round.
void expect_same_ticks(const std::vector<NormalizedTick>& by_map, const std::vector<NormalizedTick>& typed,
                       const std::string& name) {
  // The sizes must match before the loop, which indexes by_map with typed's count. A failed ASSERT
  // leaves this helper but not the calling test, so the remaining cases still run.
  ASSERT_EQ(typed.size(), by_map.size()) << name;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    // Both ticks are dumped as JSON because the comparison covers the whole tick, and a bare
    // mismatch would not show which field differs.
    EXPECT_EQ(typed[i], by_map[i]) << name << " tick " << i << "\n typed " << typed[i].to_json().dump()
                                   << "\n map   " << by_map[i].to_json().dump();
  }
}

// Runs each frame down both roads and compares error text, tick count and ticks. Afterwards it
// pins a few absolute values, since two roads that agree could still agree on a wrong result.
TEST(TypedFeed, KitePacketsGiveTheTicksOfTheirDecodedMaps) {
  // Maps instrument tokens to subscribed names. Tokens 777 and 256003, used further down, are left
  // out on purpose, so the fallback name is compared as well.
  const std::unordered_map<long long, std::string> symbols{{2560002, "NFO:NIFTY25MAR22000CE"},
                                                           {256265, "NSE:NIFTY 50"}};
  FakeKiteFeed::Quote q;
  q.token = 2560002;
  q.last = 12345;
  q.volume = 5000;
  q.open = 12000;
  q.high = 12500;
  q.low = 11900;
  q.close = 12100;
  q.oi = 7000;
  // Exchange time and last trade time differ by one second, 1742185800 against 1742185799, so the
  // time check at the end of the test can tell which of the two a full packet's tick carries.
  q.exchange_time = AT;
  q.last_trade_time = AT - 1;
  // Entries 0 to 4 are the bid levels and entries from 5 on the asks, so these two lines fill the
  // first level of each side: bid 12340 and ask 12350, with the price as the middle number.
  q.depth[0] = {75, 12340, 2};
  q.depth[5] = {150, 12350, 3};
  FakeKiteFeed::Quote empty_book = q;  // no bid, an ask only past the first level
  empty_book.token = 777;              // no subscription: named by its token
  empty_book.depth[0] = {};
  empty_book.depth[5] = {};
  empty_book.depth[6] = {75, 12360, 1};
  FakeKiteFeed::Quote currency = q;  // another price divisor
  // The low byte of the token selects the divisor: 1000 * 256 + 3 = 256003 ends in 3, while
  // 2560002 = 10000 * 256 + 2 ends in 2. The rest of the packet is the same as q, so the price
  // scale is what differs.
  currency.token = 1000 * 256 + 3;
  const std::string recorded = FakeKiteFeed::recorded_packet("ticker_full.packet");
  // Stops the test at once if the recorded data is not a whole full packet; otherwise the first
  // case would compare the two roads on a frame of some other kind.
  ASSERT_EQ(recorded.size(), kite::FULL_PACKET);
  // The expected tick count is stated apart from the comparison, because two roads that both
  // produced nothing would match perfectly. In the mixed frame eight packets go in and seven ticks
  // come out, the 13-byte packet being the one dropped.
  const struct {
    std::string name;
    std::string frame;
    std::size_t ticks;
  } cases[] = {
      {"recorded full packet", FakeKiteFeed::frame({recorded}), 1},
      {"recorded quote packet", FakeKiteFeed::frame({FakeKiteFeed::recorded_packet("ticker_quote.packet")}), 1},
      {"every kind in one frame",
       FakeKiteFeed::frame({FakeKiteFeed::ltp_packet(2560002, 12345), FakeKiteFeed::quote_packet(q, false),
                            FakeKiteFeed::quote_packet(q, true),
                            FakeKiteFeed::index_packet(256265, 2245050, 2250000, 2240000, 2241000, 2230000),
                            FakeKiteFeed::index_packet(256265, 2245050, 2250000, 2240000, 2241000, 0, 0, AT),
                            std::string(13, '\x01'),  // no known kind: skipped by both
                            FakeKiteFeed::quote_packet(empty_book, true), FakeKiteFeed::quote_packet(currency, true)}),
       7},
      {"heartbeat", std::string(1, '\0'), 0},
      {"truncated frame", FakeKiteFeed::frame({FakeKiteFeed::quote_packet(q, true)}).substr(0, 100), 0},
  };
  kite::Packet scratch;
  // Kept across packets and cases on purpose. A field that packet_tick failed to reset would
  // survive from the packet before, such as a full packet's bid showing up in the index tick that
  // follows, and the comparison with the freshly made map tick would catch it.
  NormalizedTick reused;
  for (const auto& c : cases) {
    std::vector<NormalizedTick> by_map;
    // The map road decodes the whole frame first and keeps the error beside the ticks, so a bad
    // frame is reported as text and not thrown.
    const kite::TickFrame frame = kite::decode_frame(c.frame);
    for (const Json& m : frame.ticks)
      if (auto t = kite::normalize_tick(m, symbols)) by_map.push_back(*t);
    std::vector<NormalizedTick> typed;
    // The typed road hands over one packet at a time through the callback and returns its error
    // text, which must equal the map road's. The tick is copied into the list because the next
    // packet overwrites it.
    const std::string error = kite::for_each_packet(c.frame, scratch, [&](const kite::Packet& p) {
      kite::packet_tick(p, symbols, reused);
      typed.push_back(reused);
    });
    EXPECT_EQ(error, frame.error) << c.name;
    EXPECT_EQ(typed.size(), c.ticks) << c.name;
    expect_same_ticks(by_map, typed, c.name);
  }
  // The full packet's time is its exchange time, as an instant and as the decoded map's text.
  kite::for_each_packet(FakeKiteFeed::frame({FakeKiteFeed::quote_packet(q, true)}), scratch,
                        [&](const kite::Packet& p) { kite::packet_tick(p, symbols, reused); });
  // The tick still holds the result of the single full packet read just above, as the callback
  // writes to the same object captured by reference.
  EXPECT_EQ(reused.timestamp, "2025-03-17T10:00:00+05:30");
  EXPECT_EQ(reused.time, Instant(std::chrono::seconds(AT)));
  EXPECT_EQ(reused.symbol, "NFO:NIFTY25MAR22000CE");
}

// The adapter's part of the Dhan path: subscribed symbols, the last OI packet
// and the previous close, as its feed puts them into the decoded messages.
struct DhanBook {
  // Keys are the exchange segment and security id joined by a colon, so segment 2 and id 43885
  // give 2:43885. Both roads must spell the key identically, or one would find names and stored
  // values that the other does not.
  std::map<std::string, std::string, std::less<>> symbols{{"2:43885", "NFO:NIFTY2531822500CE"}};
  // The transparent comparator std::less<> lets a string_view be looked up directly, without
  // building a std::string for each packet.
  std::map<std::string, double, std::less<>> last_oi, prev_close;

  // An absent key gives an empty optional and not 0, so a stored value of zero remains distinct
  // from no value at all.
  std::optional<double> find(const std::map<std::string, double, std::less<>>& m, std::string_view key) const {
    auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<double>(it->second);
  }
};

// Dhan sends open interest and previous close in packets of their own, so a tick depends on what
// came before it in the frame. The test plays the adapter on both roads: it stores those packets
// in a book and feeds the stored values into later ticks.
TEST(TypedFeed, DhanPacketsGiveTheTicksOfTheirDecodedMaps) {
  FakeDhanFeed::Market m;
  m.ltp = 101.5f;
  m.ltt = AT;
  m.volume = 5000;
  m.oi = 6000;
  m.open = 99.0f;
  m.high = 103.25f;
  m.low = 98.5f;
  m.bid = 101.45f;
  m.ask = 101.55f;
  FakeDhanFeed::Market closed = m;
  // This packet brings its own close, which must win over the stored previous close of 100 from
  // the same frame. The bid of zero covers an empty side of the book.
  closed.close = 104.25f;
  closed.bid = 0.0f;
  const struct {
    std::string name;
    std::string frame;
    // Packets that just update the book count for nothing here: the second case holds six packets,
    // of which the previous close and the OI give no tick, leaving 4. In the third case the ticker
    // with price 0 gives none.
    std::size_t ticks;
  } cases[] = {
      {"full before any previous close", FakeDhanFeed::full(2, 43885, m), 1},
      {"previous close, OI, then ticker, quote and full",
       FakeDhanFeed::prev_close(2, 43885, 100.0f, 0) + FakeDhanFeed::oi(2, 43885, 6100) +
           FakeDhanFeed::ticker(2, 43885, 101.0f, AT) + FakeDhanFeed::quote(2, 43885, m) +
           FakeDhanFeed::full(2, 43885, m) + FakeDhanFeed::full(2, 43885, closed),
       4},
      {"index ticker and unnamed instruments",
       FakeDhanFeed::ticker(0, 13, 22450.5f, AT) + FakeDhanFeed::ticker(2, 99999, 5.0f, 0) +
           FakeDhanFeed::market_status() + FakeDhanFeed::ticker(2, 43885, 0.0f, AT),
       2},
      {"stops at a truncated packet",
       FakeDhanFeed::ticker(2, 43885, 101.0f, AT) + FakeDhanFeed::full(2, 43885, m).substr(0, 40), 1},
  };
  // Both roads start each case with an empty book, so what one case stores cannot reach the next,
  // and the first case really runs before any previous close is known.
  for (const auto& c : cases) {
    // Raw-message path, as the adapter's feed completes the messages.
    DhanBook map_book;
    std::vector<NormalizedTick> by_map;
    dhan::FeedFrame frame = dhan::decode_feed_frame(c.frame);
    for (Json& msg : frame.messages) {
      // Builds the same segment:id text that feed_key gives on the typed road.
      const std::string key = std::to_string(msg["exchange_segment"].get<int>()) + ":" +
                              std::to_string(msg["security_id"].get<long long>());
      const std::string type = msg["type"];
      // An OI packet is stored and yields no tick of its own; the value goes into later messages
      // that carry no OI.
      if (type == "oi") {
        map_book.last_oi[key] = msg["OI"].get<double>();
        continue;
      }
      if (type == "prev_close") {
        map_book.prev_close[key] = msg["prev_close"].get<double>();
        continue;
      }
      // An instrument without a subscription gets no symbol member here, which leaves its naming
      // to normalize_tick. The typed road passes an empty name for the same purpose.
      if (auto it = map_book.symbols.find(key); it != map_book.symbols.end()) msg["symbol"] = it->second;
      // The stored OI fills a gap and does not override: a full packet with its own 6000 keeps it
      // although 6100 was stored earlier in the frame.
      if (!msg.contains("OI"))
        if (auto oi = map_book.find(map_book.last_oi, key)) msg["OI"] = *oi;
      // A close of zero counts as no close. With 100 stored, a packet with close 0 takes 100,
      // while one with close 104.25 keeps its own.
      if (!msg.contains("close") || msg["close"].get<double>() == 0.0)
        if (auto close = map_book.find(map_book.prev_close, key)) msg["close"] = *close;
      if (auto t = dhan::normalize_tick(msg)) by_map.push_back(*t);
    }
    // Typed path into one reused tick.
    DhanBook book;
    std::vector<NormalizedTick> typed;
    dhan::FeedReader reader(c.frame);
    dhan::FeedPacket p;
    NormalizedTick reused;
    // The reader yields packets until the frame ends or a packet is cut short. Both simply end the
    // loop, so error() has to be compared afterwards to tell them apart.
    while (reader.next(p)) {
      char digits[16];
      // Gives the key as a view made with the help of the local digits array, so it is to be used
      // within this round of the loop; the two stores below copy it into a std::string.
      const std::string_view key = dhan::feed_key(p, digits);
      if (p.code == dhan::PACKET_OI) {
        book.last_oi[std::string(key)] = p.oi;
        continue;
      }
      if (p.code == dhan::PACKET_PREV_CLOSE) {
        book.prev_close[std::string(key)] = p.prev_close;
        continue;
      }
      auto named = book.symbols.find(key);
      // The stored values go in as optionals, and packet_tick has to apply the precedence the map
      // road spells out above: the packet's own OI first, and the stored close where its own is
      // absent or zero. A false result means no tick, so the reused object is not copied then.
      if (dhan::packet_tick(p, named == book.symbols.end() ? "" : std::string_view(named->second),
                            book.find(book.last_oi, key), book.find(book.prev_close, key), reused))
        typed.push_back(reused);
    }
    EXPECT_EQ(reader.error(), frame.error) << c.name;
    EXPECT_EQ(typed.size(), c.ticks) << c.name;
    expect_same_ticks(by_map, typed, c.name);
  }
}

// Compares the Json road with the streaming decoder for Upstox frames, then checks that the
// decoder recovers from a frame it refuses.
TEST(TypedFeed, UpstoxFramesGiveTheTicksOfTheirDecodedMessages) {
  FakeUpstoxFeed::Tick option;
  option.key = "NSE_FO|43885";
  option.ltp = 101.5;
  // Upstox times are in milliseconds: this is AT with 123 ms added, and the last check of the test
  // expects those 123 ms to survive.
  option.ltt = 1742185800123LL;
  // Each pair is one book level, bid first and then ask, best level first.
  option.depth = {{101.45, 101.55}, {101.4, 101.6}};
  option.vtt = 5000;
  option.oi = 6000;
  option.day_ohlc = std::vector<double>{99.0, 103.25, 98.5, 101.5};
  FakeUpstoxFeed::Tick no_book = option;  // the first level empty; a bid that is no price ends the bid side
  no_book.key = "NSE_FO|43886";
  no_book.ltt = 0;  // the frame's time stands in
  // The table checks that both roads pick the same bid and ask from these levels; it states no
  // absolute price for them.
  no_book.depth = {{0.0, 0.0}, {-0.05, 101.7}, {101.3, 101.8}};
  no_book.vtt = 0;
  no_book.day_ohlc.reset();
  FakeUpstoxFeed::Tick index;
  index.key = "NSE_INDEX|Nifty 50";
  index.index = true;
  index.ltp = 22450.5;
  index.ltt = 1742185800500LL;
  index.day_ohlc = std::vector<double>{22400.0, 22500.0, 22390.0, 0.0};
  FakeUpstoxFeed::Tick unpriced = option;
  unpriced.key = "BSE_FO|1";
  // A price of zero yields no tick, which is why the first case puts in four instruments and
  // expects three.
  unpriced.ltp = 0.0;
  const struct {
    std::string name;
    std::string frame;
    std::size_t ticks;
  } cases[] = {
      {"option, empty first levels, index, no price", FakeUpstoxFeed::frame({option, no_book, index, unpriced}), 3},
      {"no frame time", FakeUpstoxFeed::frame({no_book}, 1, 0), 1},
      {"initial feed", FakeUpstoxFeed::frame({option}, 0), 1},
      {"market status", FakeUpstoxFeed::market_info_frame(), 0},
  };
  // One decoder serves all cases, so anything it kept from an earlier frame would show up as a
  // difference from the map road, which decodes every frame from scratch.
  upstox::FeedDecoder decoder;
  for (const auto& c : cases) {
    std::vector<NormalizedTick> by_map;
    for (const Json& m : upstox::decode_feed_frame(c.frame))
      if (auto t = upstox::normalize_feed_message(m)) by_map.push_back(*t);
    std::vector<NormalizedTick> typed;
    // The callback receives a reference to a tick and copies it, so the list does not depend on
    // what the decoder does with that tick afterwards.
    decoder.decode(c.frame, [&](NormalizedTick& t) { typed.push_back(t); });
    EXPECT_EQ(typed.size(), c.ticks) << c.name;
    expect_same_ticks(by_map, typed, c.name);
  }
  // These bytes are no valid message, and the decoder reports that by throwing, unlike the Kite
  // and Dhan readers, which return an error text.
  EXPECT_THROW(decoder.decode("\xff\xff\xff", [](NormalizedTick&) {}), std::runtime_error);
  // The decoder goes on after a refused frame.
  std::vector<NormalizedTick> after;
  decoder.decode(FakeUpstoxFeed::frame({option}), [&](NormalizedTick& t) { after.push_back(t); });
  ASSERT_EQ(after.size(), 1u);
  // No names are supplied on this road, so the symbol comes from the key: NSE_FO|43885 becomes
  // NSE:43885.
  EXPECT_EQ(after[0].symbol, "NSE:43885");
  EXPECT_EQ(after[0].time, Instant(std::chrono::milliseconds(1742185800123LL)));
}

// Noren touchline frames read from their text against the same frames parsed
// as maps. What the feed does with each: a Tick goes on typed, NoTick as a
// sign of life, Other is read as a map (so its tick is the map's by
// construction; the table pins which frames stay on the typed road).
TEST(TypedFeed, NorenTouchlineFramesGiveTheTicksOfTheirMaps) {
  using R = noren::TouchlineReader::Result;
  // The result column is part of the contract. A price text of inf is valid JSON without a usable
  // price, so it is NoTick, whereas the bare number 1e400 is refused by the JSON parser itself and
  // must be Other. The first entry has to stay the option snapshot, because the checks after the
  // loop read it again by index.
  const struct {
    std::string name;
    std::string frame;
    R result;
  } cases[] = {
      {"option snapshot",
       R"({"t":"tk","e":"NFO","tk":"43210","ts":"NIFTY18MAR25C22500","pp":"2","ls":"75","ti":"0.05","lp":"101.25",)"
       R"("pc":"1.20","v":"123456","o":"99.00","h":"104.10","l":"97.55","c":"100.05","ap":"101.02","oi":"4125000",)"
       R"("poi":"4000000","toi":"9000000","bp1":"101.20","sp1":"101.30","bq1":"750","sq1":"150","ft":"1742185800"})",
       R::Tick},
      {"index snapshot, no book or volume",
       R"({"t":"tk","e":"NSE","tk":"26000","ts":"Nifty 50","pp":"2","ls":"1","ti":"0.05","lp":"22450.10",)"
       R"("pc":"0.35","o":"22400.00","h":"22480.00","l":"22390.25","c":"22371.80","ft":"1742185801"})",
       R::Tick},
      {"change with price and bid only", R"({"t":"tf","e":"NFO","tk":"43210","lp":"101.40","bp1":"101.35"})", R::Tick},
      {"change without a price (book only)", R"({"t":"tf","e":"NFO","tk":"43210","bp1":"101.35","sq1":"300"})",
       R::NoTick},
      {"change with open interest only", R"({"t":"tf","e":"NFO","tk":"43210","oi":"4130000"})", R::NoTick},
      {"numbers as numbers", R"({"t":"tf","e":"NFO","tk":43210,"lp":101.5,"v":1200.9,"oi":7,"ft":1742185802})",
       R::Tick},
      {"flags and null", R"({"t":"tk","e":null,"tk":"1","lp":true,"bp1":false,"sp1":null,"ft":null})", R::Tick},
      {"no exchange, no token, no time", R"({"t":"tf","lp":"5"})", R::Tick},
      {"texts with blanks, exponent, sign", R"({"t":"tf","tk":"9","lp":" 1.5e2 ","o":"-3","h":"+4.25","l":"0x10"})",
       R::Tick},
      {"zero and negative book sides", R"({"t":"tf","tk":"9","lp":"5","bp1":"0","sp1":"-1.5"})", R::Tick},
      {"empty and non-finite price", R"({"t":"tf","tk":"9","lp":""})", R::NoTick},
      {"infinite price", R"({"t":"tf","tk":"9","lp":"inf"})", R::NoTick},
      {"price too large for a double", R"({"t":"tf","tk":"9","lp":1e400,"v":"2"})", R::Other},
      {"nested values", R"({"t":"tf","tk":"9","lp":"7","o":{"x":1},"h":[1,2],"extra":{"lp":"1"}})", R::Tick},
      {"repeated member: the last counts", R"({"t":"tf","tk":"9","lp":"1","lp":"2","e":"BFO"})", R::Tick},
      {"escaped text", R"({"t":"tf","e":"N\u0046O","tk":"43\u003210","lp":"10\u002e5"})", R::Tick},
      {"real number as token", R"({"t":"tf","tk":43210.0,"lp":"5"})", R::Other},
      {"signed number as time", R"({"t":"tf","tk":"9","lp":"5","ft":-1})", R::Other},
      {"nested exchange", R"({"t":"tf","e":["NFO"],"tk":"9","lp":"5"})", R::Other},
      {"depth message", R"({"t":"df","e":"NFO","tk":"43210","lp":"101.40"})", R::Other},
      {"order update", R"({"t":"om","norenordno":"1","status":"COMPLETE"})", R::Other},
      {"acknowledgement", R"({"t":"ck","s":"OK","uid":"FA12345"})", R::Other},
      {"kind as a number", R"({"t":1,"lp":"5"})", R::Other},
      {"truncated frame", R"({"t":"tf","e":"NFO","tk":"43210","lp":"101.)", R::Other},
      {"good frame after a bad one", R"({"t":"tf","e":"NFO","tk":"43210","lp":"101.45","ft":"1742185803"})", R::Tick},
      {"trailing text", R"({"t":"tf","tk":"9","lp":"5"} x)", R::Other},
      {"NUL inside", std::string(R"({"t":"tf","tk":"9","lp":"5"})") + '\0' + "junk", R::Other},
      {"invalid UTF-8 in a text", "{\"t\":\"tf\",\"tk\":\"9\",\"lp\":\"5\",\"ts\":\"\xff\"}", R::Other},
      {"lone low surrogate escape in a text", R"({"t":"tf","tk":"9","lp":"5","ts":"a\uDC01"})", R::Other},
      {"lone low surrogate escape in a nested key", R"({"t":"tf","tk":"9","lp":"5","x":{"\uDFFF":1}})", R::Other},
      {"surrogate bytes written out", "{\"t\":\"tf\",\"tk\":\"9\",\"lp\":\"5\",\"ts\":\"\xED\xA0\x80\"}", R::Other},
      {"surrogate pair escape", R"({"t":"tf","tk":"9","lp":"5","ts":"\uD83D\uDE00"})", R::Tick},
      {"not an object", R"([{"t":"tf","lp":"5"}])", R::Other},
      {"empty frame", "", R::Other},
  };
  noren::TouchlineReader reader;
  // Reused across the table, so order adds to the test: the index snapshot without a book comes
  // right after an option with bid 101.20 and ask 101.30, and either price left behind would make
  // it differ from the map's tick.
  NormalizedTick reused;
  for (const auto& c : cases) {
    // With exceptions turned off, a frame that is not JSON gives a discarded value. That value
    // still goes to normalize_tick, which therefore has to accept it and return nothing.
    const Json map = Json::parse(c.frame, nullptr, false);
    const std::optional<NormalizedTick> by_map = noren::normalize_tick(map);
    const R result = reader.read(c.frame, reused);
    EXPECT_EQ(result, c.result) << c.name;
    // A frame the map reader refuses is never taken on the typed road.
    if (result != R::Other) {
      // The rule runs one way. Other is also right for valid JSON, such as an order update or a
      // token written as 43210.0, which the map road then handles.
      EXPECT_FALSE(map.is_discarded()) << c.name;
    }
    switch (result) {
      case R::Tick:
        // Has to be an ASSERT, since by_map is dereferenced in the next check.
        ASSERT_TRUE(by_map) << c.name;
        EXPECT_EQ(reused, *by_map) << c.name << "\n typed " << reused.to_json().dump() << "\n map   "
                                   << by_map->to_json().dump();
        // The key is compared apart from the tick because the reader hands it out separately, and
        // it must match the one derived from the map.
        EXPECT_EQ(reader.key(), noren::feed_key_of(map)) << c.name;
        break;
      case R::NoTick:
        EXPECT_FALSE(by_map) << c.name;
        // A frame without a price must still be market data on the map road; otherwise the feed
        // would count a sign of life on one road and not on the other.
        EXPECT_EQ(noren::feed_event(map), noren::FeedEvent::MarketData) << c.name;
        break;
      case R::Other:
        break;
    }
  }
  // The time is the feed time read as epoch seconds, on both roads.
  ASSERT_EQ(reader.read(cases[0].frame, reused), R::Tick);
  EXPECT_EQ(reused.time, Instant(std::chrono::seconds(1742185800)));
  // The symbol is made of the exchange and the token, not of the trading name NIFTY18MAR25C22500
  // that the frame also carries.
  EXPECT_EQ(reused.symbol, "NFO:43210");
  EXPECT_EQ(reused.timestamp, "1742185800");
}

// A frame that ends inside a UTF-8 sequence: the encoding check takes the
// sequence's continuation bytes whatever comes, so the reader's buffer must
// hold them. Each frame goes to a fresh reader, whose buffer is then as long
// as the frame, so a read past it is caught by the address sanitizer.
TEST(TypedFeed, NorenTouchlineFramesCutInsideAUtf8SequenceAreReadWithinTheBuffer) {
  using R = noren::TouchlineReader::Result;
  // Stops inside the open price text, so whatever bytes are appended are the last of the frame. A
  // lead byte F0 announces three more bytes; with F0 9F 98 one is still due when the frame ends.
  const std::string head = R"({"t":"tk","e":"NFO","tk":"43210","lp":")";
  const struct {
    std::string name;
    std::string frame;
    R result;
  } cases[] = {
      {"four-byte lead alone", head + "\xF0", R::Other},
      {"four-byte lead and one more", head + "\xF0\x9F", R::Other},
      {"four-byte lead and two more", head + "\xF0\x9F\x98", R::Other},
      {"three-byte lead alone", head + "\xE2", R::Other},
      {"two-byte lead alone", head + "\xC3", R::Other},
      {"whole sequence in a text", "{\"t\":\"tk\",\"e\":\"NFO\",\"tk\":\"43210\",\"ts\":\"\xF0\x9F\x98\x80\",\"lp\":\"5\"}",
       R::Tick},
  };
  for (const auto& c : cases) {
    noren::TouchlineReader reader;
    NormalizedTick tick;
    // The last case holds the complete sequence F0 9F 98 80 inside a closed text and must be
    // accepted, which shows that the others are refused for being cut and not for their non-ASCII
    // bytes.
    EXPECT_EQ(reader.read(c.frame, tick), c.result) << c.name;
  }
}

// Alice Blue keeps each key's last values, so the frames run as one sequence
// through two books: one read as maps (the Tick event normalised), one typed
// (its Other frames read as maps, as the feed does). Per frame both must hand
// on the same: a tick, an empty message (a Tick that normalises to nothing),
// nothing, or a refusal of a frame that is not JSON.
TEST(TypedFeed, AliceBlueTouchlineSequenceGivesTheTicksOfItsMaps) {
  using Typed = aliceblue::FeedBook::Typed;
  // The common form in which both roads report a frame. The tick has meaning just for the kind
  // Tick; for the other kinds it is default-made and left out of the comparison.
  struct Out {
    enum { Tick, Empty, Nothing, Refused } kind;
    NormalizedTick tick;
  };
  // Reads one frame as a map and sorts the outcome into the four kinds. The book is changed by
  // decode as a side effect, so this must run once per frame and in table order.
  const auto by_map = [](aliceblue::FeedBook& book, std::string_view f) -> Out {
    aliceblue::FeedEvent ev;
    try {
      ev = book.decode(f);
    } catch (const std::exception&) {
      return {Out::Refused, {}};
    }
    if (ev.kind != aliceblue::FeedEvent::Kind::Tick) return {Out::Nothing, {}};
    auto t = aliceblue::normalize_tick(ev.tick);
    return t ? Out{Out::Tick, *t} : Out{Out::Empty, {}};
  };
  // Order matters, as each frame builds on the values left by those before it. The zero price, for
  // instance, is followed by a frame that restores a price, and the repeated-member frame takes
  // its time from the one before it.
  const struct {
    std::string name;
    std::string frame;
    Typed typed;
  } frames[] = {
      {"acknowledgement", R"({"t":"ck","s":"OK"})", Typed::Other},
      {"change before any snapshot, no price", R"({"t":"tf","e":"NFO","tk":"43214","bp1":"101.40"})", Typed::Ignored},
      {"snapshot", R"({"t":"tk","e":"NFO","tk":"43214","ts":"NIFTY20MAR25C22500","lp":"101.50","bp1":"101.45",)"
                   R"("sp1":"101.55","v":"1000","oi":"5000","o":"99","h":"103","l":"98.5","c":"100","ft":"1742185800"})",
       Typed::Tick},
      {"price change keeps the rest", R"({"t":"tf","e":"NFO","tk":"43214","lp":"102.00","ft":"1742185801"})",
       Typed::Tick},
      {"book change only", R"({"t":"tf","e":"NFO","tk":"43214","bp1":"101.95","sp1":"0"})", Typed::Tick},
      {"numbers as numbers, flags, null", R"({"t":"tf","e":"NFO","tk":"43214","v":1200.5,"oi":true,"h":null})",
       Typed::Tick},
      {"unreadable and non-finite values keep the last", R"({"t":"tf","e":"NFO","tk":"43214","lp":"x","o":"inf"})",
       Typed::Tick},
      {"a price of zero", R"({"t":"tf","e":"NFO","tk":"43214","lp":"0"})", Typed::NoPrice},
      {"back to a price", R"({"t":"tf","e":"NFO","tk":"43214","lp":"102.10"})", Typed::Tick},
      {"depth snapshot starts afresh", R"({"t":"dk","e":"NFO","tk":"43214","lp":"102.15"})", Typed::Tick},
      {"unnamed key, option-like token", R"({"t":"tk","e":"NFO","tk":"12PE","lp":"7"})", Typed::Tick},
      {"unnamed index key", R"({"t":"tk","e":"NSE","tk":"26000","lp":"22450.1","ts":9})", Typed::Tick},
      {"token as a whole number", R"({"t":"tf","e":"NSE","tk":26000,"lp":"22451"})", Typed::Tick},
      {"token as a real: the map spells it", R"({"t":"tf","e":"NSE","tk":26000.0,"lp":"22452"})", Typed::Other},
      {"time as a number", R"({"t":"tf","e":"NSE","tk":"26000","lp":"22453","ft":1742185802})", Typed::Tick},
      {"time as a signed number", R"({"t":"tf","e":"NSE","tk":"26000","lp":"22454","ft":-1})", Typed::Other},
      {"no exchange", R"({"t":"tf","tk":"26000","lp":"1"})", Typed::Ignored},
      {"empty token", R"({"t":"tf","e":"NSE","tk":"","lp":"1"})", Typed::Ignored},
      {"broken frame", R"({"t":"tf","e":"NFO","tk":"43214","lp":"10)", Typed::Other},
      {"good frame after it", R"({"t":"tf","e":"NFO","tk":"43214","lp":"102.20","ft":"1742185803"})", Typed::Tick},
      {"repeated member", R"({"t":"tf","e":"NFO","tk":"43214","lp":"1","lp":"102.25"})", Typed::Tick},
      {"unsubscribe acknowledgement", R"({"t":"uk","k":"NFO|43214"})", Typed::Other},
  };
  aliceblue::FeedBook map_book, typed_book;
  // Both books need the same name before the first frame, or their symbols would differ for a
  // reason that has nothing to do with decoding.
  for (auto* book : {&map_book, &typed_book}) book->name("NFO|43214", "NIFTY2532022500CE");
  NormalizedTick reused;
  for (const auto& f : frames) {
    const Out expected = by_map(map_book, f.frame);
    const Typed typed = typed_book.decode_typed(f.frame, reused);
    EXPECT_EQ(typed, f.typed) << f.name;
    Out got{Out::Nothing, {}};
    switch (typed) {
      case Typed::Tick: got = {Out::Tick, reused}; break;
      case Typed::NoPrice: got = {Out::Empty, {}}; break;
      case Typed::Ignored: got = {Out::Nothing, {}}; break;
      // An Other frame goes to the same typed book through its map decoder, so that book stays in
      // step with map_book for the frames that follow.
      case Typed::Other: got = by_map(typed_book, f.frame); break;
    }
    EXPECT_EQ(got.kind, expected.kind) << f.name;
    // Ticks are compared when both sides made one; a differing kind has already been reported
    // above.
    if (got.kind == Out::Tick && expected.kind == Out::Tick)
      EXPECT_EQ(got.tick, expected.tick) << f.name << "\n typed " << got.tick.to_json().dump() << "\n map   "
                                         << expected.tick.to_json().dump();
  }
  // The last tick: the subscribed name, the values merged, the feed time.
  EXPECT_EQ(reused.symbol, "NFO:NIFTY2532022500CE");
  // The last frame of the table is an acknowledgement, so reused still holds the repeated-member
  // tick, where 102.25 replaces the earlier 1 in the same frame.
  EXPECT_EQ(reused.ltp, 102.25);
  EXPECT_FALSE(reused.bid);  // the depth snapshot dropped the earlier book
  // The repeated-member frame has no time of its own, so 1742185803 is carried over from the good
  // frame that followed the broken one.
  EXPECT_EQ(reused.time, Instant(std::chrono::seconds(1742185803)));
}

// Fyers data messages update each topic's values in place, so the frames run
// as one sequence through two decoders: one giving maps (normalised), one
// typed. Per frame both give the same ticks in order and the same number of
// records without a price; a frame one refuses the other refuses too.
TEST(TypedFeed, FyersDataMessagesGiveTheTicksOfTheirRecords) {
  using test::FakeFyersFeed;
  // Cuts a one-record message down to its bare record so that several can be joined. The 9 bytes
  // are three of head, four of message number and two of record count, just as the message helper
  // below writes them.
  const auto record = [](const std::string& message) { return message.substr(9); };  // past type, number, count
  // Wraps records in a data message. The count is taken from the list, so head and content agree.
  const auto message = [](std::uint32_t number, const std::vector<std::string>& records) {
    std::string s = FakeFyersFeed::bytes({0, 0, 6});
    FakeFyersFeed::i32(s, static_cast<std::int32_t>(number));
    FakeFyersFeed::u16(s, static_cast<unsigned>(records.size()));
    for (const auto& r : records) s += r;
    return s;
  };
  // A lite record is seven bytes: the letter L, a two-byte topic id and a four-byte price. It
  // carries no other field, so the rest of the tick must come from the topic's stored values.
  const auto lite = [](std::uint16_t id, std::int32_t ltp) {
    std::string s(1, 'L');
    FakeFyersFeed::u16(s, id);
    FakeFyersFeed::i32(s, ltp);
    return s;
  };
  // Marks a field without a value: in an update the stored value stays, and in a snapshot the
  // field is unset, as with the record that has no price.
  constexpr std::int32_t NONE = INT32_MIN;
  // Fields are told apart by position alone, and prices are in hundredths, so 12345 stands for
  // 123.45.
  std::vector<std::int32_t> option(21, 0);
  option[0] = 12345;       // ltp
  option[1] = 150000;      // volume
  option[3] = 1744867201;  // feed time
  option[6] = 12340;       // bid
  option[7] = 12350;       // ask
  option[12] = 2500000;    // oi
  option[13] = 11900;
  option[14] = 12600;
  option[19] = 12000;
  option[20] = 11800;
  std::vector<std::int32_t> unpriced = option;
  unpriced[0] = NONE;
  std::vector<std::int32_t> no_time_no_bid = option;
  no_time_no_bid[3] = 0;
  no_time_no_bid[6] = 0;
  // Index records have a shorter layout of their own: the feed time sits in slot 2, where the
  // option has it in slot 3.
  const std::vector<std::int32_t> index = {2245050, 2230000, 1744867201, 2250000, 2240000, 2241000};
  // A snapshot binds a topic id to its name and values, and later updates and lite records refer
  // to the id alone. The first update uses id 1 before any snapshot has bound it. Moving or
  // removing a snapshot therefore changes the meaning of the frames after it.
  const struct {
    std::string name;
    std::string frame;
  } frames[] = {
      {"authorisation reply", FakeFyersFeed::bytes({0, 13, 1, 2, 1, 0, 1, 'K', 1, 0, 4, 0, 0, 0, 50})},
      {"update of a topic never named", FakeFyersFeed::update(1, 1, {12400})},
      {"option snapshot", FakeFyersFeed::snapshot(2, 1, "sf|nse_fo|35013", option)},
      {"price update", FakeFyersFeed::update(3, 1, {12400})},
      {"update changing nothing", FakeFyersFeed::update(4, 1, {NONE, 150000})},
      {"lite record", message(5, {lite(1, 12410)})},
      {"index snapshot", FakeFyersFeed::snapshot(6, 2, "if|nse_cm|Nifty 50", index)},
      {"snapshot without a price", FakeFyersFeed::snapshot(7, 3, "sf|nse_fo|40000", unpriced)},
      {"no time, empty bid, unnamed topic", FakeFyersFeed::snapshot(8, 4, "sf|nse_fo|40001", no_time_no_bid)},
      {"several records in one message",
       message(9, {record(FakeFyersFeed::update(0, 2, {2246000})), lite(1, 12420), lite(3, 500),
                   record(FakeFyersFeed::update(0, 4, {NONE, NONE, NONE, 1744867300}))})},
      {"unprintable topic", FakeFyersFeed::snapshot(10, 5, "sf|nse_fo|\x01", option)},
      {"truncated message", FakeFyersFeed::snapshot(11, 1, "sf|nse_fo|35013", option).substr(0, 40)},
      {"good message after it", FakeFyersFeed::update(12, 1, {12430})},
  };
  // Two topics have names; sf|nse_fo|40001 is left out, so both decoders must agree on how to name
  // an unlisted topic.
  const std::map<std::string, std::string> topics{{"sf|nse_fo|35013", "NSE:NIFTY2541722500CE"},
                                                  {"if|nse_cm|Nifty 50", "NSE:NIFTY50-INDEX"}};
  // Two separate decoders are needed because decoding changes the stored topic values; one shared
  // decoder would see each update twice.
  fyers::HsmDecoder by_map, typed;
  by_map.set_topics(topics);
  typed.set_topics(topics);
  // Reused as a pool of ticks across messages. It may hold more elements than the current message
  // made, and those past the made count are leftovers.
  std::vector<NormalizedTick> reused;
  std::size_t ticks_seen = 0;
  for (const auto& f : frames) {
    std::vector<NormalizedTick> expected;
    std::size_t expected_empty = 0;
    bool map_refused = false;
    try {
      for (const auto& r : by_map.decode(f.frame).records) {
        // Records without a price are counted and not dropped silently, so the typed road's empty
        // count can be checked against them.
        if (auto t = fyers::normalize_tick(r)) expected.push_back(*t);
        else ++expected_empty;
      }
    } catch (const std::runtime_error&) {
      // A refusal is a std::runtime_error on both roads; an exception of another type is not
      // caught here and fails the test.
      map_refused = true;
    }
    std::size_t made = 0, empty = 0;
    bool typed_refused = false;
    try {
      const auto result = typed.decode_typed(f.frame, reused, made, empty);
      // The typed road delivers its ticks through reused, so records left in the result would mean
      // the message had been decoded into maps as well.
      EXPECT_TRUE(result.records.empty()) << f.name;
    } catch (const std::runtime_error&) {
      typed_refused = true;
    }
    EXPECT_EQ(typed_refused, map_refused) << f.name;
    // After a refusal there is no result to compare. The next frames go on with the same decoders,
    // so a refused message that had altered one of them differently would show there.
    if (typed_refused) continue;
    // Takes just the first made elements, since the pool keeps older ticks behind them.
    expect_same_ticks(expected, std::vector<NormalizedTick>(reused.begin(), reused.begin() + made), f.name);
    EXPECT_EQ(empty, expected_empty) << f.name;
    ticks_seen += made;
  }
  // A fixed total over the whole sequence, so two decoders that both gave nothing could not pass.
  // A new frame in the table that yields ticks has to be added to it.
  EXPECT_EQ(ticks_seen, 10u);
  // The last tick: the option's price and book carried over, the feed time.
  EXPECT_EQ(reused[0].symbol, "NSE:NIFTY2541722500CE");
  // The final update sends 12430, giving 124.30, while the bid of 123.40 comes from the 12340 in
  // the option's snapshot. The comparison allows for rounding, as the prices are scaled from
  // integers.
  EXPECT_DOUBLE_EQ(reused[0].ltp, 124.30);
  EXPECT_DOUBLE_EQ(*reused[0].bid, 123.40);
  // The text is Indian local time without an offset: 1744867201 is 05:20:01 UTC, and adding 5:30
  // gives 10:50:01.
  EXPECT_EQ(reused[0].timestamp, "2025-04-17 10:50:01");
  EXPECT_EQ(reused[0].time, Instant(std::chrono::seconds(1744867201)));
}

}  // namespace
}  // namespace kestrelvane
