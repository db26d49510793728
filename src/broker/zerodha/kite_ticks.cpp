/*
 * Turns the ticker's binary frames into JSON ticks and builds the text requests that choose what
 * is streamed. Decoding runs in layers: decode_frame lets frame_error walk the whole frame first,
 * then cuts out each packet for decode_packet, which fills a Packet through read_packet and
 * renders it by kind. The byte readers check no bounds themselves, so they rely on that walk and
 * on read_packet's length test having run before them. Raw integers become rupees in read_packet,
 * so the JSON builders do no scaling. No state is kept between calls.
 */
#include "broker/zerodha/kite_ticks.h"

#include <fmt/format.h>

#include <chrono>

#include "broker/feed_time.h"

namespace kestrelvane::kite {

namespace {

// Big-endian readers over a packet whose length was checked by the caller.
std::uint32_t u32(std::string_view p, std::size_t at) {
  // The step through unsigned char matters where char is signed: a byte of 0xF0 would otherwise
  // widen to 0xFFFFFFF0 and spoil the higher bytes once or-ed in.
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
std::int32_t i32(std::string_view p, std::size_t at) { return static_cast<std::int32_t>(u32(p, at)); }
std::uint16_t u16(std::string_view p, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[at]) << 8) | static_cast<unsigned char>(p[at + 1]));
}

// Indian time (fixed +05:30) with offset, as Kite's own client writes tick times.
std::string ist_text(std::uint32_t epoch_seconds) {
  std::string out;
  write_ist_text(out, epoch_seconds, FeedTimeText::iso_with_offset);
  return out;
}

Json ohlc(const Packet& p) { return Json{{"open", p.open}, {"high", p.high}, {"low", p.low}, {"close", p.close}}; }

Json index_tick(const Packet& p) {
  Json t{{"mode", p.size == INDEX_FULL_PACKET ? "full" : "quote"},
         {"tradable", false},
         {"instrument_token", p.token},
         {"last_price", p.last_price},
         {"ohlc", ohlc(p)}};
  // The change is an absolute difference, not a percentage: 101.5 against a close of 100 gives
  // 1.5. With a close of 0 the key is left out, since the result would only repeat the last price.
  if (p.close != 0.0) t["change"] = p.last_price - p.close;
  if (p.has_exchange_time()) t["timestamp"] = ist_text(p.exchange_time);
  return t;
}

Json tradable_tick(const Packet& p) {
  const bool full = p.size == FULL_PACKET;
  Json t{{"mode", full ? "full" : "quote"},
         {"tradable", p.tradable()},
         {"instrument_token", p.token},
         {"last_price", p.last_price},
         {"last_quantity", p.last_quantity},
         {"average_price", p.average_price},
         {"volume", p.volume},
         {"buy_quantity", p.buy_quantity},
         {"sell_quantity", p.sell_quantity},
         {"ohlc", ohlc(p)}};
  if (p.close != 0.0) t["change"] = p.last_price - p.close;
  // A quote packet ends here. The fields below are still 0 in its Packet, and a time of 0 would be
  // written as a date in 1970.
  if (!full) return t;
  t["last_trade_time"] = ist_text(p.last_trade_time);
  t["oi"] = p.oi;
  t["oi_day_high"] = p.oi_day_high;
  t["oi_day_low"] = p.oi_day_low;
  t["timestamp"] = ist_text(p.exchange_time);
  Json buy = Json::array();
  Json sell = Json::array();
  // Levels 0 to 4 are the buy side and 5 to 9 the sell side, each kept in wire order.
  for (std::size_t i = 0; i < 10; ++i) {
    const Packet::Level& l = p.depth[i];
    Json level{{"price", l.price}, {"quantity", l.quantity}, {"orders", l.orders}};
    (i < 5 ? buy : sell).push_back(std::move(level));
  }
  t["depth"] = Json{{"buy", std::move(buy)}, {"sell", std::move(sell)}};
  return t;
}

std::string tokens_json(const std::vector<long long>& tokens) {
  Json v = Json::array();
  for (long long t : tokens) v.push_back(t);
  return v.dump();
}

}  // namespace

// Only the low byte of the token counts. Token 256265 is 1001 * 256 + 9, so its segment is 9 and
// it takes the default: a raw 2345050 becomes 23450.50.
double price_divisor(std::uint32_t instrument_token) {
  switch (instrument_token & 0xff) {
    case SEGMENT_CDS:
      return 10000000.0;
    case SEGMENT_BCD:
      return 10000.0;
    default:
      return 100.0;
  }
}

bool read_packet(std::string_view p, Packet& out) {
  if (p.size() != LTP_PACKET && p.size() != INDEX_QUOTE_PACKET && p.size() != INDEX_FULL_PACKET &&
      p.size() != QUOTE_PACKET && p.size() != FULL_PACKET)
    return false;
  // Callers may pass the same Packet again and again, so it is cleared first; otherwise a short
  // packet would keep the depth or volume of a longer one before it. The clearing comes after the
  // length test, which leaves `out` as it was on refusal.
  out = Packet{};
  out.size = p.size();
  out.token = u32(p, 0);
  const double d = price_divisor(out.token);
  // Prices are read as signed and quantities as unsigned, so a price below zero survives.
  out.last_price = i32(p, 4) / d;
  if (p.size() == LTP_PACKET) return true;
  // The layout is chosen by length, not by the token's segment. Tradable packets hold open, high,
  // low, close from byte 28, a different order and place from the index ones.
  if (out.index()) {
    // index packets carry high, low, open, close in that order
    out.high = i32(p, 8) / d;
    out.low = i32(p, 12) / d;
    out.open = i32(p, 16) / d;
    out.close = i32(p, 20) / d;
    if (p.size() == INDEX_FULL_PACKET) out.exchange_time = u32(p, 28);
    return true;
  }
  out.last_quantity = u32(p, 8);
  out.average_price = i32(p, 12) / d;
  out.volume = u32(p, 16);
  out.buy_quantity = u32(p, 20);
  out.sell_quantity = u32(p, 24);
  out.open = i32(p, 28) / d;
  out.high = i32(p, 32) / d;
  out.low = i32(p, 36) / d;
  out.close = i32(p, 40) / d;
  if (p.size() != FULL_PACKET) return true;
  out.last_trade_time = u32(p, 44);
  out.oi = u32(p, 48);
  out.oi_day_high = u32(p, 52);
  out.oi_day_low = u32(p, 56);
  out.exchange_time = u32(p, 60);
  for (std::size_t i = 0; i < 10; ++i) {
    // Each level takes 12 bytes: quantity at 0, price at 4, orders at 8, and two bytes left
    // unread. The last level starts at 64 + 12 * 9 = 172 and ends at 184, exactly the full
    // packet's length.
    const std::size_t at = 64 + 12 * i;
    out.depth[i] = Packet::Level{i32(p, at + 4) / d, u32(p, at), u16(p, at + 8)};
  }
  return true;
}

std::optional<Json> decode_packet(std::string_view p) {
  Packet packet;
  if (!read_packet(p, packet)) return std::nullopt;
  if (packet.size == LTP_PACKET)
    return Json{{"mode", "ltp"},
                {"tradable", packet.tradable()},
                {"instrument_token", packet.token},
                {"last_price", packet.last_price}};
  return packet.index() ? index_tick(packet) : tradable_tick(packet);
}

std::string frame_error(std::string_view frame) {
  if (frame.size() < 2) return {};  // heartbeat
  const std::size_t count = u16(frame, 0);
  std::size_t at = 2;
  for (std::size_t n = 0; n < count; ++n) {
    // `at` never passes frame.size(), because it only advances over bytes already checked, so this
    // unsigned subtraction cannot wrap. A 4-byte frame announcing one packet of 8 bytes fails at
    // the second test, with `at` 4 and 0 bytes left. Bytes after the last counted packet are not
    // looked at.
    if (frame.size() - at < 2)
      return fmt::format("truncated frame: packet {} of {} has no length at byte {}", n + 1, count, at);
    const std::size_t len = u16(frame, at);
    at += 2;
    if (frame.size() - at < len)
      return fmt::format("truncated frame: packet {} of {} needs {} bytes at byte {}, {} left", n + 1, count, len, at,
                         frame.size() - at);
    at += len;
  }
  return {};
}

TickFrame decode_frame(std::string_view frame) {
  TickFrame out;
  out.error = frame_error(frame);
  // A heartbeat has no error but also no count to read, so it returns as an ok frame without
  // ticks.
  if (!out.ok() || frame.size() < 2) return out;
  // Each packet takes at least its 2-byte length: the count alone is not trusted.
  out.ticks.reserve(std::min<std::size_t>(u16(frame, 0), (frame.size() - 2) / 2));
  std::size_t at = 2;
  for (std::size_t n = 0, count = u16(frame, 0); n < count; ++n) {
    const std::size_t len = u16(frame, at);
    at += 2;
    // `at` moves on by the stated length even when the kind is unknown, so one unfamiliar packet
    // does not cost the ones after it.
    if (auto tick = decode_packet(frame.substr(at, len))) out.ticks.push_back(std::move(*tick));
    at += len;
  }
  return out;
}

std::string subscribe_message(const std::vector<long long>& tokens) {
  return R"({"a":"subscribe","v":)" + tokens_json(tokens) + "}";
}

std::string unsubscribe_message(const std::vector<long long>& tokens) {
  return R"({"a":"unsubscribe","v":)" + tokens_json(tokens) + "}";
}

std::string mode_message(std::string_view mode, const std::vector<long long>& tokens) {
  // The token list is parsed back so that it nests as an array; putting the dumped text in
  // directly would send it as a quoted string. Mode full with token 256265 gives
  // {"a":"mode","v":["full",[256265]]}.
  return Json{{"a", "mode"}, {"v", Json::array({std::string(mode), Json::parse(tokens_json(tokens))})}}.dump();
}

}  // namespace kestrelvane::kite
