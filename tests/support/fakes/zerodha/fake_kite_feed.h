// A loopback Kite ticker on top of the scriptable WebSocket server: it records
// the JSON subscribe / unsubscribe / mode requests, and builds binary frames in
// the published layout (big-endian packet count, then length-prefixed packets:
// 8 LTP, 28/32 index, 44 quote, 184 full) for the test to push. A refused
// session is a refused upgrade (HTTP 403).
#pragma once

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Utils/value.h"
#include "support/fake_ws_server.h"
#include "support/fixture_dir.h"

namespace kestrelvane::test {

class FakeKiteFeed {
 public:
  // Raw integer prices (paise for NFO/BFO/NSE/indices).
  struct Quote {
    std::uint32_t token = 0;
    std::int32_t last = 0;
    std::uint32_t last_qty = 0;
    std::int32_t average = 0;
    std::uint32_t volume = 0;
    std::uint32_t buy_qty = 0;
    std::uint32_t sell_qty = 0;
    std::int32_t open = 0, high = 0, low = 0, close = 0;
    // full only
    std::uint32_t last_trade_time = 0;
    std::uint32_t oi = 0, oi_day_high = 0, oi_day_low = 0;
    std::uint32_t exchange_time = 0;
    // depth: 5 buy then 5 sell {quantity, price, orders}
    struct Level {
      std::uint32_t quantity = 0;
      std::int32_t price = 0;
      std::uint16_t orders = 0;
    };
    Level depth[10];
  };

  static void u16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
  }
  static void u32(std::string& s, std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xff));
  }
  static void i32(std::string& s, std::int32_t v) { u32(s, static_cast<std::uint32_t>(v)); }

  static std::string ltp_packet(std::uint32_t token, std::int32_t last) {
    std::string p;
    u32(p, token);
    i32(p, last);
    return p;
  }
  // Index packets carry high, low, open, close in that order; `exchange_time` makes it the 32-byte full form.
  static std::string index_packet(std::uint32_t token, std::int32_t last, std::int32_t high, std::int32_t low,
                                  std::int32_t open, std::int32_t close, std::int32_t change = 0,
                                  std::uint32_t exchange_time = 0) {
    std::string p;
    u32(p, token);
    for (std::int32_t v : {last, high, low, open, close, change}) i32(p, v);
    if (exchange_time) u32(p, exchange_time);
    return p;
  }
  static std::string quote_packet(const Quote& q, bool full) {
    std::string p;
    u32(p, q.token);
    i32(p, q.last);
    u32(p, q.last_qty);
    i32(p, q.average);
    u32(p, q.volume);
    u32(p, q.buy_qty);
    u32(p, q.sell_qty);
    for (std::int32_t v : {q.open, q.high, q.low, q.close}) i32(p, v);
    if (!full) return p;
    for (std::uint32_t v : {q.last_trade_time, q.oi, q.oi_day_high, q.oi_day_low, q.exchange_time}) u32(p, v);
    for (const auto& l : q.depth) {
      u32(p, l.quantity);
      i32(p, l.price);
      u16(p, l.orders);
      u16(p, 0);
    }
    return p;
  }
  // A recorded packet of the checked-in fixtures (stored as base64 text).
  static std::string recorded_packet(const std::string& name) {
    std::ifstream f(std::string(fixtures_dir()) + "/brokers/zerodha/" + name, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : text.str()) {
      const auto at = abc.find(c);
      if (at == std::string::npos) continue;  // padding, line breaks
      buf = (buf << 6) | static_cast<unsigned>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((buf >> bits) & 0xff));
      }
    }
    return out;
  }
  static std::string frame(const std::vector<std::string>& packets) {
    std::string f;
    u16(f, static_cast<unsigned>(packets.size()));
    for (const auto& p : packets) {
      u16(f, static_cast<unsigned>(p.size()));
      f += p;
    }
    return f;
  }

  // One tick of `token` at `rupees`: an index full packet for segment 9, else a full option packet.
  void push_tick(std::uint32_t token, double rupees) {
    const auto raw = static_cast<std::int32_t>(rupees * 100.0 + (rupees >= 0 ? 0.5 : -0.5));
    if ((token & 0xff) == 9) {
      ws.push_binary(frame({index_packet(token, raw, raw, raw, raw, raw, 0, 1742185800)}));
      return;
    }
    Quote q;
    q.token = token;
    q.last = q.open = q.high = q.low = q.close = raw;
    q.exchange_time = q.last_trade_time = 1742185800;  // 2025-03-17 10:00 IST
    q.depth[0] = {75, raw - 5, 1};
    q.depth[5] = {75, raw + 5, 1};
    ws.push_binary(frame({quote_packet(q, true)}));
  }
  void push_heartbeat() { ws.push_binary(std::string(1, '\0')); }

  // Tokens named by every subscribe request so far (unsubscribes taken away).
  std::set<long long> subscribed() const {
    std::set<long long> out;
    for (const auto& f : ws.received()) {
      if (f.binary) continue;
      const Json m = Json::parse(f.data, nullptr, false);
      if (!m.is_object() || !m.contains("v") || !m["v"].is_array()) continue;
      const std::string a = m.value("a", std::string());
      if (a == "subscribe")
        for (const auto& t : m["v"]) out.insert(t.get<long long>());
      if (a == "unsubscribe")
        for (const auto& t : m["v"]) out.erase(t.get<long long>());
    }
    return out;
  }
  // The modes set, in order: (mode, tokens).
  std::vector<Json> mode_requests() const {
    std::vector<Json> out;
    for (const auto& f : ws.received()) {
      const Json m = Json::parse(f.data, nullptr, false);
      if (!f.binary && m.is_object() && m.value("a", std::string()) == "mode") out.push_back(m["v"]);
    }
    return out;
  }

  FakeWsServer ws;
};

}  // namespace kestrelvane::test
