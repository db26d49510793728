// A loopback Dhan live market feed (v2) on top of the scriptable WebSocket
// server: reads the JSON subscribe / unsubscribe / disconnect requests, keeps
// the subscribed instruments, answers each new subscription with one
// previous-close packet, and lets the test push packets built from the
// published little-endian layouts (ticker, quote, OI, previous close, full,
// market status, disconnect).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Utils/value.h"
#include "support/fake_ws_server.h"

namespace kestrelvane::test {

// Turns client text frames into a set of live subscriptions and a log of requests, both filled by
// the handler the constructor installs on ws and read by the test through locked accessors. The
// packet builders are static and stateless: each writes an 8-byte header, then appends its payload
// field by field. The handler uses one of them itself, and a test can build other packets and push
// them through ws.
class FakeDhanFeed {
 public:
  struct Subscription {
    std::string segment;  // "NSE_FNO", "IDX_I"
    std::string security_id;
    int request_code = 0;
    // Leaves request_code out, so an entry made with code 15 is found by an unsubscribe carrying
    // 16 and by a lookup carrying 0. Subscribing again with 17 adds nothing, and the first code
    // stays in the set.
    bool operator<(const Subscription& o) const {
      return std::tie(segment, security_id) < std::tie(o.segment, o.security_id);
    }
  };

  FakeDhanFeed() {
    ws.reply_with([this](const WsFrame& f) -> std::vector<WsFrame> {
      if (f.binary) return {};
      // Parsing without exceptions yields a discarded value for bad JSON, which the is_object()
      // test then drops like any other unusable frame.
      const Json msg = Json::parse(f.data, nullptr, false);
      if (!msg.is_object() || !msg.contains("RequestCode")) return {};
      const int code = msg["RequestCode"].get<int>();
      std::vector<WsFrame> out;
      std::lock_guard lock(mutex_);
      // Logged before the InstrumentList check, so requests without a list, such as a disconnect,
      // also show up in requests().
      requests_.push_back(msg);
      if (!msg.contains("InstrumentList")) return {};
      for (const auto& i : msg["InstrumentList"]) {
        Subscription s{i.value("ExchangeSegment", ""), i.value("SecurityId", ""), code};
        if (code == 15 || code == 17 || code == 21) {
          const auto id = parse_whole(s.security_id);
          // insert() runs before id is tested, so an instrument whose id is not a whole number is
          // still subscribed but gets no packet. A repeat subscription gets none either.
          if (subscribed_.insert(s).second && id)
            out.push_back({prev_close(segment_code(s.segment), static_cast<std::uint32_t>(*id), 100.0f, 0), true});
        } else if (code == 16 || code == 18 || code == 22) {
          subscribed_.erase(s);
        }
      }
      return out;
    });
  }

  bool has_subscription(const std::string& segment, const std::string& security_id) const {
    std::lock_guard lock(mutex_);
    return subscribed_.count(Subscription{segment, security_id, 0}) > 0;
  }
  std::vector<Json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static int segment_code(const std::string& segment) {
    if (segment == "IDX_I") return 0;
    if (segment == "NSE_EQ") return 1;
    if (segment == "NSE_FNO") return 2;
    if (segment == "BSE_EQ") return 4;
    if (segment == "BSE_FNO") return 8;
    return 99;
  }

  // --- packet builders (little-endian, length field = whole packet)
  static void put_u8(std::string& s, std::uint8_t v) { s.push_back(static_cast<char>(v)); }
  static void put_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  }
  // Shifting out the low byte first fixes the wire order whatever the host's own: 162 becomes A2
  // 00 00 00.
  static void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  static void put_f32(std::string& s, float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    put_u32(s, u);
  }
  // Writes 1 + 2 + 1 + 4 = 8 bytes. The length is taken from the caller, not measured, so a
  // builder that gains or loses a field must change its number too.
  static std::string header(std::uint8_t code, std::uint16_t length, int segment, std::uint32_t id) {
    std::string s;
    put_u8(s, code);
    put_u16(s, length);
    put_u8(s, static_cast<std::uint8_t>(segment));
    put_u32(s, id);
    return s;
  }
  static std::string ticker(int segment, std::uint32_t id, float ltp, std::uint32_t ltt) {
    std::string s = header(2, 16, segment, id);
    put_f32(s, ltp);
    put_u32(s, ltt);
    return s;
  }
  struct Market {
    float ltp = 0;
    std::uint16_t ltq = 0;
    std::uint32_t ltt = 0;
    float avg = 0;
    std::uint32_t volume = 0;
    std::uint32_t sell_qty = 0;
    std::uint32_t buy_qty = 0;
    std::uint32_t oi = 0;
    float open = 0, close = 0, high = 0, low = 0;
    float bid = 0, ask = 0;
  };
  // 50 = 8 header + 26 trade + 16 prices.
  static std::string quote(int segment, std::uint32_t id, const Market& m) {
    std::string s = header(4, 50, segment, id);
    put_trade(s, m);
    put_ohlc(s, m);
    return s;
  }
  // 162 = 8 header + 26 trade + 12 open interest + 16 prices + 5 depth levels of 20 bytes.
  static std::string full(int segment, std::uint32_t id, const Market& m) {
    std::string s = header(8, 162, segment, id);
    put_trade(s, m);
    put_u32(s, m.oi);
    put_u32(s, 0);  // day-high OI
    put_u32(s, 0);  // day-low OI
    put_ohlc(s, m);
    // All five levels are written to keep the size fixed; only the first holds values, with its
    // prices from m and constant quantities and counts.
    for (int level = 0; level < 5; ++level) {
      put_u32(s, level == 0 ? 150 : 0);  // bid qty
      put_u32(s, level == 0 ? 225 : 0);  // ask qty
      put_u16(s, level == 0 ? 3 : 0);
      put_u16(s, level == 0 ? 4 : 0);
      put_f32(s, level == 0 ? m.bid : 0.0f);
      put_f32(s, level == 0 ? m.ask : 0.0f);
    }
    return s;
  }
  static std::string oi(int segment, std::uint32_t id, std::uint32_t value) {
    std::string s = header(5, 12, segment, id);
    put_u32(s, value);
    return s;
  }
  static std::string prev_close(int segment, std::uint32_t id, float close, std::uint32_t prev_oi) {
    std::string s = header(6, 16, segment, id);
    put_f32(s, close);
    put_u32(s, prev_oi);
    return s;
  }
  static std::string market_status() { return header(7, 8, 0, 0); }
  static std::string disconnect(std::uint16_t reason) {
    std::string s = header(50, 10, 0, 0);
    put_u16(s, reason);
    return s;
  }

  FakeWsServer ws;

 private:
  // The fields a quote and a full packet share, in their order.
  static void put_trade(std::string& s, const Market& m) {
    put_f32(s, m.ltp);
    put_u16(s, m.ltq);
    put_u32(s, m.ltt);
    put_f32(s, m.avg);
    put_u32(s, m.volume);
    put_u32(s, m.sell_qty);
    put_u32(s, m.buy_qty);
  }
  // Close comes second, ahead of high and low; sorting these into the usual order would shift
  // values without changing the packet size.
  static void put_ohlc(std::string& s, const Market& m) {
    put_f32(s, m.open);
    put_f32(s, m.close);
    put_f32(s, m.high);
    put_f32(s, m.low);
  }

  // Guards subscribed_ and requests_, which the handler and the accessors share.
  mutable std::mutex mutex_;
  std::set<Subscription> subscribed_;
  std::vector<Json> requests_;
};

}  // namespace kestrelvane::test
