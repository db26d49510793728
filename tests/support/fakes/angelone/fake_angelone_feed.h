// A loopback SmartStream (WebSocket 2.0) server on top of the scriptable
// WebSocket server: answers the text heartbeat "ping" with "pong", records the
// subscribe / unsubscribe requests, and builds binary packets in the published
// little-endian layout (LTP 51 bytes, Quote 123, SnapQuote 379) for the test to push.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Utils/value.h"
#include "support/fake_ws_server.h"

namespace kestrelvane::test {

// Field values for one feed packet, which bytes() lays out at fixed offsets. Prices are whole
// paise, so 152.50 rupees is 15250.
struct AngelPacket {
  int mode = 3;
  int exchange_type = 2;
  std::string token;
  std::int64_t sequence = 1;
  std::int64_t exchange_timestamp = 1742185800000;  // 2025-03-17 10:00 IST, epoch ms
  std::int64_t ltp = 0;                             // paise
  std::int64_t last_traded_qty = 0;
  std::int64_t average_price = 0;
  std::int64_t volume = 0;
  double total_buy_qty = 0.0;
  double total_sell_qty = 0.0;
  std::int64_t open = 0, high = 0, low = 0, close = 0;
  std::int64_t last_traded_timestamp = 0;
  std::int64_t open_interest = 0;
  double oi_change_pct = 0.0;
  std::int64_t best_bid = 0, best_ask = 0;  // record 0 of buy / sell, paise
  std::int64_t upper_circuit = 0, lower_circuit = 0, week52_high = 0, week52_low = 0;

  // Writes the low sizeof(T) bytes of v, lowest first, whatever the host's byte order: int16 258
  // becomes 02 01. The string is not grown, so off + sizeof(T) must fit in it.
  template <typename T>
  static void put(std::string& b, std::size_t off, T v) {
    std::uint64_t u = 0;
    // A double keeps its bit pattern; a cast would turn 2.5 into the integer 2.
    if constexpr (std::is_same_v<T, double>) std::memcpy(&u, &v, 8);
    else u = static_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) b[off + i] = static_cast<char>((u >> (8 * i)) & 0xff);
  }

  // The packet of this mode: 51, 123 or 379 bytes.
  std::string bytes() const {
    // Use modes 1 to 3. Another value gets the largest size, but the blocks for mode 3 stay zero.
    const std::size_t size = mode == 1 ? 51 : mode == 2 ? 123 : 379;
    std::string b(size, '\0');
    b[0] = static_cast<char>(mode);
    b[1] = static_cast<char>(exchange_type);
    // The token fills bytes 2 to 26, zero padded. A longer one is cut at 25 bytes, so it cannot
    // run into the sequence at 27.
    std::memcpy(b.data() + 2, token.data(), std::min<std::size_t>(token.size(), 25));
    put<std::int64_t>(b, 27, sequence);
    put<std::int64_t>(b, 35, exchange_timestamp);
    put<std::int64_t>(b, 43, ltp);
    if (mode >= 2) {
      put<std::int64_t>(b, 51, last_traded_qty);
      put<std::int64_t>(b, 59, average_price);
      put<std::int64_t>(b, 67, volume);
      put<double>(b, 75, total_buy_qty);
      put<double>(b, 83, total_sell_qty);
      put<std::int64_t>(b, 91, open);
      put<std::int64_t>(b, 99, high);
      put<std::int64_t>(b, 107, low);
      put<std::int64_t>(b, 115, close);
    }
    if (mode == 3) {
      put<std::int64_t>(b, 123, last_traded_timestamp);
      put<std::int64_t>(b, 131, open_interest);
      put<double>(b, 139, oi_change_pct);
      for (int i = 0; i < 10; ++i) {
        // Ten records of 20 bytes run from 147 to 346, the first five buy and the last five sell.
        // Record 5, at 247, is therefore the first sell one and carries best_ask.
        const std::size_t at = 147 + 20 * static_cast<std::size_t>(i);
        put<std::int16_t>(b, at, i < 5 ? 1 : 0);
        // Quantities run from 100 to 1000 so that a misread record shows up in a test.
        put<std::int64_t>(b, at + 2, 100 * (i + 1));
        put<std::int64_t>(b, at + 10, i == 0 ? best_bid : i == 5 ? best_ask : 0);
        put<std::int16_t>(b, at + 18, 1);
      }
      put<std::int64_t>(b, 347, upper_circuit);
      put<std::int64_t>(b, 355, lower_circuit);
      put<std::int64_t>(b, 363, week52_high);
      put<std::int64_t>(b, 371, week52_low);
    }
    return b;
  }
};

// Keeps no subscription state of its own: both queries are worked out afresh from the frames the
// socket server has received.
class FakeAngelOneFeed {
 public:
  FakeAngelOneFeed() {
    // Subscribe and unsubscribe frames get no answer; they are just kept for requests().
    ws.reply_with([](const WsFrame& f) -> std::vector<WsFrame> {
      if (!f.binary && f.data == "ping") return {{"pong", false}};
      return {};
    });
  }

  std::string url() const { return ws.url("/smart-stream"); }

  // Every subscribe / unsubscribe request received, parsed.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& f : ws.received()) {
      if (f.binary || f.data == "ping") continue;
      // Text that is not a JSON object is dropped without an error.
      Json j = Json::parse(f.data, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }

  // (exchange type, token) pairs subscribed and not unsubscribed since.
  std::set<std::pair<int, std::string>> subscribed() const {
    // Replays the requests in order. Being a set, it counts a repeated subscribe once, and one
    // unsubscribe removes it.
    std::set<std::pair<int, std::string>> s;
    for (const auto& r : requests()) {
      // Action 1 adds; another value, or none, removes.
      const bool add = r.value("action", -1) == 1;
      for (const auto& g : r["params"]["tokenList"])
        for (const auto& t : g["tokens"]) {
          auto key = std::make_pair(g["exchangeType"].get<int>(), t.get<std::string>());
          if (add) s.insert(key);
          else s.erase(key);
        }
    }
    return s;
  }

  void push(const AngelPacket& p) { ws.push_binary(p.bytes()); }

  FakeWsServer ws;
};

}  // namespace kestrelvane::test
