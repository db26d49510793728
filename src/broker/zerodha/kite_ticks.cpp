#include "broker/zerodha/kite_ticks.h"

#include <fmt/format.h>

#include <chrono>

#include "Utils/bar_grid.h"

namespace kestrelvane::kite {

namespace {

// Big-endian readers over a packet whose length was checked by the caller.
std::uint32_t u32(std::string_view p, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
std::int32_t i32(std::string_view p, std::size_t at) { return static_cast<std::int32_t>(u32(p, at)); }
std::uint16_t u16(std::string_view p, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[at]) << 8) | static_cast<unsigned char>(p[at + 1]));
}

// Indian time (fixed +05:30) with offset, as Kite's own client writes tick times.
std::string ist_text(std::uint32_t epoch_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(static_cast<long long>(epoch_seconds)) + IST_OFFSET};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+05:30", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Json ohlc(double open, double high, double low, double close) {
  return Json{{"open", open}, {"high", high}, {"low", low}, {"close", close}};
}

Json index_tick(std::string_view p, std::uint32_t token) {
  const double d = price_divisor(token);
  const double last = i32(p, 4) / d;
  const double close = i32(p, 20) / d;
  Json t{{"mode", p.size() == INDEX_FULL_PACKET ? "full" : "quote"},
         {"tradable", false},
         {"instrument_token", token},
         {"last_price", last},
         // index packets carry high, low, open, close in that order
         {"ohlc", ohlc(i32(p, 16) / d, i32(p, 8) / d, i32(p, 12) / d, close)}};
  if (close != 0.0) t["change"] = last - close;
  if (p.size() == INDEX_FULL_PACKET) t["timestamp"] = ist_text(u32(p, 28));
  return t;
}

Json tradable_tick(std::string_view p, std::uint32_t token) {
  const double d = price_divisor(token);
  const double last = i32(p, 4) / d;
  const double close = i32(p, 40) / d;
  const bool full = p.size() == FULL_PACKET;
  Json t{{"mode", full ? "full" : "quote"},
         {"tradable", (token & 0xff) != SEGMENT_INDICES},
         {"instrument_token", token},
         {"last_price", last},
         {"last_quantity", u32(p, 8)},
         {"average_price", i32(p, 12) / d},
         {"volume", u32(p, 16)},
         {"buy_quantity", u32(p, 20)},
         {"sell_quantity", u32(p, 24)},
         {"ohlc", ohlc(i32(p, 28) / d, i32(p, 32) / d, i32(p, 36) / d, close)}};
  if (close != 0.0) t["change"] = last - close;
  if (!full) return t;
  t["last_trade_time"] = ist_text(u32(p, 44));
  t["oi"] = u32(p, 48);
  t["oi_day_high"] = u32(p, 52);
  t["oi_day_low"] = u32(p, 56);
  t["timestamp"] = ist_text(u32(p, 60));
  Json buy = Json::array();
  Json sell = Json::array();
  for (std::size_t i = 0; i < 10; ++i) {
    const std::size_t at = 64 + 12 * i;
    Json level{{"price", i32(p, at + 4) / d}, {"quantity", u32(p, at)}, {"orders", u16(p, at + 8)}};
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

std::optional<Json> decode_packet(std::string_view p) {
  if (p.size() < LTP_PACKET) return std::nullopt;
  const std::uint32_t token = u32(p, 0);
  switch (p.size()) {
    case LTP_PACKET:
      return Json{{"mode", "ltp"},
                  {"tradable", (token & 0xff) != SEGMENT_INDICES},
                  {"instrument_token", token},
                  {"last_price", i32(p, 4) / price_divisor(token)}};
    case INDEX_QUOTE_PACKET:
    case INDEX_FULL_PACKET:
      return index_tick(p, token);
    case QUOTE_PACKET:
    case FULL_PACKET:
      return tradable_tick(p, token);
    default:
      return std::nullopt;
  }
}

TickFrame decode_frame(std::string_view frame) {
  TickFrame out;
  if (frame.size() < 2) return out;  // heartbeat
  const std::size_t count = u16(frame, 0);
  std::size_t at = 2;
  // Each packet takes at least its 2-byte length: the count alone is not trusted.
  out.ticks.reserve(std::min(count, (frame.size() - 2) / 2));
  for (std::size_t n = 0; n < count; ++n) {
    if (frame.size() - at < 2) {
      out.ticks.clear();
      out.error = fmt::format("truncated frame: packet {} of {} has no length at byte {}", n + 1, count, at);
      return out;
    }
    const std::size_t len = u16(frame, at);
    at += 2;
    if (frame.size() - at < len) {
      out.ticks.clear();
      out.error = fmt::format("truncated frame: packet {} of {} needs {} bytes at byte {}, {} left", n + 1, count,
                              len, at, frame.size() - at);
      return out;
    }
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
  return Json{{"a", "mode"}, {"v", Json::array({std::string(mode), Json::parse(tokens_json(tokens))})}}.dump();
}

}  // namespace kestrelvane::kite
