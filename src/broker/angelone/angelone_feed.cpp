/*
 * Turns the feed's little-endian binary packets into typed packets, JSON maps or normalised ticks,
 * and builds the subscribe text sent the other way. read_packet does the length checks and the
 * byte reading; decode_packet calls it and renames the result into JSON keys, while packet_tick
 * takes a Packet that read_packet has already filled. JSON keeps prices as the raw integers of the
 * wire, and only packet_tick divides them. Nothing is kept between calls, so results depend on the
 * arguments alone.
 */
#include "broker/angelone/angelone_feed.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kestrelvane::angelone {

namespace {

// Builds the value byte by byte, so the result doesn't depend on the host's byte order or on
// alignment. It does not check bounds: the caller must have made sure that off + sizeof(T) lies
// within `b`. Narrow types pass through the unsigned type of their own width to keep the sign:
// bytes FE FF read as int16 give 0xFFFE, which is -2.
template <typename T>
T le(std::string_view b, std::size_t off) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, b.data() + off, sizeof(T));
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
  // The eight bytes are the double's bit pattern, so they are reinterpreted; a cast would convert
  // the integer's value instead.
  if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(u);
  else if constexpr (sizeof(T) == 8) return static_cast<T>(u);
  else if constexpr (sizeof(T) == 4) return static_cast<T>(static_cast<std::uint32_t>(u));
  else if constexpr (sizeof(T) == 2) return static_cast<T>(static_cast<std::uint16_t>(u));
  else return static_cast<T>(static_cast<std::uint8_t>(u));
}

// A float field as JSON: NaN and infinities become null (JSON cannot hold them).
Json real(double v) { return std::isfinite(v) ? Json(v) : Json(); }

// The token field: up to the padding; anything outside printable ASCII ends
// it, as the padding does.
std::size_t token_length(std::string_view b) {
  // The token takes bytes 2 to 26, and the next field starts at 27. A token that fills all 25
  // bytes has no padding, so the length of the view ends the loop.
  const std::string_view t = b.substr(2, 25);
  std::size_t n = 0;
  while (n < t.size() && static_cast<unsigned char>(t[n]) >= 0x20 && static_cast<unsigned char>(t[n]) < 0x7f) ++n;
  return n;
}

// The order count's key has spaces here ("no of orders") but is "num_of_orders" in depth_levels,
// so code reading one list cannot read the other unchanged.
Json best_five(const Packet::Best (&rows)[5]) {
  Json out = Json::array();
  for (const auto& r : rows)
    out.push_back(Json{{"flag", r.flag}, {"quantity", r.quantity}, {"price", r.price}, {"no of orders", r.orders}});
  return out;
}

Json depth_levels(const Packet::Level (&rows)[20]) {
  Json out = Json::array();
  for (const auto& r : rows)
    out.push_back(Json{{"quantity", r.quantity}, {"price", r.price}, {"num_of_orders", r.orders}});
  return out;
}

}  // namespace

// Names match in upper case only, and an unknown one gives nullopt. NCX and NCDEX share code 7, so
// exchange_name_of turns NCDEX back into "NCX".
std::optional<int> exchange_type_of(std::string_view exchange) {
  if (exchange == "NSE") return 1;
  if (exchange == "NFO") return 2;
  if (exchange == "BSE") return 3;
  if (exchange == "BFO") return 4;
  if (exchange == "MCX") return 5;
  if (exchange == "NCX" || exchange == "NCDEX") return 7;
  if (exchange == "CDS") return 13;
  return std::nullopt;
}

// Code 1 has no case of its own: it shares the default with every unlisted code, so "NSE" does not
// prove that the packet carried 1.
std::string exchange_name_of(int exchange_type) {
  switch (exchange_type) {
    case 2: return "NFO";
    case 3: return "BSE";
    case 4: return "BFO";
    case 5: return "MCX";
    case 7: return "NCX";
    case 13: return "CDS";
    default: return "NSE";
  }
}

// Raw price units per whole unit: 2450075 on type 2 is 24500.75, while 832500000 on type 13 is
// 83.25.
double price_divisor(int exchange_type) { return exchange_type == 13 ? 10'000'000.0 : 100.0; }

std::string subscribe_message(int mode, const std::vector<TokenGroup>& groups, bool subscribe) {
  Json list = Json::array();
  for (const auto& g : groups) list.push_back(Json{{"exchangeType", g.exchange_type}, {"tokens", g.tokens}});
  Json msg{{"correlationID", CORRELATION_ID},
           {"action", subscribe ? 1 : 0},
           {"params", Json{{"mode", mode}, {"tokenList", list}}}};
  return msg.dump();
}

// Every length check comes before the first write, so on false `out` still holds its earlier
// contents. Bytes beyond the mode's length are ignored.
bool read_packet(std::string_view b, Packet& out) {
  if (b.size() < LTP_PACKET_BYTES) return false;
  const int mode = static_cast<std::uint8_t>(b[0]);
  if (mode == MODE_DEPTH_20) {
    if (b.size() < DEPTH_20_PACKET_BYTES) return false;
  } else {
    if (mode < MODE_LTP || mode > MODE_SNAP_QUOTE) return false;
    if (mode == MODE_QUOTE && b.size() < QUOTE_PACKET_BYTES) return false;
    if (mode == MODE_SNAP_QUOTE && b.size() < SNAP_QUOTE_PACKET_BYTES) return false;
  }
  // Clears a reused Packet, so fields that this mode does not carry can't keep values from the
  // packet before.
  out = Packet{};
  out.mode = mode;
  out.exchange_type = static_cast<std::uint8_t>(b[1]);
  out.token_size = token_length(b);
  std::memcpy(out.token_bytes, b.data() + 2, out.token_size);
  if (mode == MODE_DEPTH_20) {
    out.exchange_timestamp = le<std::int64_t>(b, 27);
    out.packet_received_time = le<std::int64_t>(b, 35);
    for (std::size_t i = 0; i < 20; ++i) {
      // The pair holds a pointer to the array's first row, not a copy, so writing through `rows`
      // fills `out`. Levels are 10 bytes each: 20 buy levels from 43 end at 243, where the sell
      // levels begin.
      for (auto [rows, off] : {std::pair{out.depth_buy, std::size_t{43}}, std::pair{out.depth_sell, std::size_t{243}}}) {
        const std::size_t at = off + 10 * i;
        rows[i] = Packet::Level{le<std::int32_t>(b, at), le<std::int32_t>(b, at + 4), le<std::int16_t>(b, at + 8)};
      }
    }
    return true;
  }
  out.sequence_number = le<std::int64_t>(b, 27);
  out.exchange_timestamp = le<std::int64_t>(b, 35);
  out.last_traded_price = le<std::int64_t>(b, 43);
  if (mode >= MODE_QUOTE) {
    out.last_traded_quantity = le<std::int64_t>(b, 51);
    out.average_traded_price = le<std::int64_t>(b, 59);
    out.volume = le<std::int64_t>(b, 67);
    out.total_buy_quantity = le<double>(b, 75);
    out.total_sell_quantity = le<double>(b, 83);
    out.open = le<std::int64_t>(b, 91);
    out.high = le<std::int64_t>(b, 99);
    out.low = le<std::int64_t>(b, 107);
    out.close = le<std::int64_t>(b, 115);
  }
  if (mode == MODE_SNAP_QUOTE) {
    out.last_traded_timestamp = le<std::int64_t>(b, 123);
    out.open_interest = le<std::int64_t>(b, 131);
    out.open_interest_change_percentage = le<double>(b, 139);
    for (std::size_t i = 0; i < 5; ++i) {
      // Rows are 20 bytes each: five buy rows from 147 end at 247, five sell rows end at 347,
      // where the circuit limits start. The price sits at +10, after the flag and the quantity.
      for (auto [rows, off] : {std::pair{out.best_buy, std::size_t{147}}, std::pair{out.best_sell, std::size_t{247}}}) {
        const std::size_t at = off + 20 * i;
        rows[i] = Packet::Best{le<std::int16_t>(b, at), le<std::int64_t>(b, at + 2), le<std::int64_t>(b, at + 10),
                               le<std::int16_t>(b, at + 18)};
      }
    }
    out.upper_circuit_limit = le<std::int64_t>(b, 347);
    out.lower_circuit_limit = le<std::int64_t>(b, 355);
    out.week52_high = le<std::int64_t>(b, 363);
    out.week52_low = le<std::int64_t>(b, 371);
  }
  return true;
}

// Keys are present only when the mode carries them, so a reader must test for them. A depth-20 map
// returns early, without a sequence number or last traded price.
std::optional<Json> decode_packet(std::string_view b) {
  Packet in;
  if (!read_packet(b, in)) return std::nullopt;
  Json p = Json::object();
  p["subscription_mode"] = in.mode;
  p["exchange_type"] = in.exchange_type;
  p["token"] = std::string(in.token());
  if (in.mode == MODE_DEPTH_20) {
    p["exchange_timestamp"] = in.exchange_timestamp;
    p["packet_received_time"] = in.packet_received_time;
    p["depth_20_buy_data"] = depth_levels(in.depth_buy);
    p["depth_20_sell_data"] = depth_levels(in.depth_sell);
    return p;
  }
  p["sequence_number"] = in.sequence_number;
  p["exchange_timestamp"] = in.exchange_timestamp;
  p["last_traded_price"] = in.last_traded_price;
  if (in.mode >= MODE_QUOTE) {
    p["last_traded_quantity"] = in.last_traded_quantity;
    p["average_traded_price"] = in.average_traded_price;
    p["volume_trade_for_the_day"] = in.volume;
    p["total_buy_quantity"] = real(in.total_buy_quantity);
    p["total_sell_quantity"] = real(in.total_sell_quantity);
    p["open_price_of_the_day"] = in.open;
    p["high_price_of_the_day"] = in.high;
    p["low_price_of_the_day"] = in.low;
    p["closed_price"] = in.close;
  }
  if (in.mode == MODE_SNAP_QUOTE) {
    p["last_traded_timestamp"] = in.last_traded_timestamp;
    p["open_interest"] = in.open_interest;
    p["open_interest_change_percentage"] = real(in.open_interest_change_percentage);
    p["best_5_buy_data"] = best_five(in.best_buy);
    p["best_5_sell_data"] = best_five(in.best_sell);
    p["upper_circuit_limit"] = in.upper_circuit_limit;
    p["lower_circuit_limit"] = in.lower_circuit_limit;
    p["52_week_high_price"] = in.week52_high;
    p["52_week_low_price"] = in.week52_low;
  }
  return p;
}

// Sets each field it handles on every call, to a value or to empty, so one tick can be reused from
// packet to packet. A depth-20 packet has no last price: it gives false and leaves `tick` as it
// was.
bool packet_tick(const Packet& p, std::string_view symbol, NormalizedTick& tick) {
  if (p.mode == MODE_DEPTH_20) return false;
  const double divisor = price_divisor(p.exchange_type);
  if (!symbol.empty()) {
    tick.symbol.assign(symbol);
  } else {
    // Without a known symbol the tick is named by exchange and token, such as "NFO:43214".
    tick.symbol.assign(exchange_name_of(p.exchange_type));
    tick.symbol.push_back(':');
    tick.symbol.append(p.token());
  }
  tick.ltp = static_cast<double>(p.last_traded_price) / divisor;
  // The longest 64-bit integer text is 20 characters with its sign, so 24 suffice. to_chars writes
  // no terminator, hence the assign up to `end`.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, p.exchange_timestamp).ptr;
  tick.timestamp.assign(digits, end);
  tick.time = Instant(std::chrono::milliseconds(p.exchange_timestamp));
  const bool quote = p.mode >= MODE_QUOTE;
  // Below quote mode these fields are absent from the packet, so they become empty rather than 0.
  // In quote mode a raw 0 is passed on as 0.0.
  const auto price = [&](std::int64_t v) {
    return quote ? std::optional<double>(static_cast<double>(v) / divisor) : std::nullopt;
  };
  tick.volume = quote ? std::optional<double>(static_cast<double>(p.volume)) : std::nullopt;
  tick.open = price(p.open);
  tick.high = price(p.high);
  tick.low = price(p.low);
  tick.close = price(p.close);
  const bool snap = p.mode == MODE_SNAP_QUOTE;
  // Unlike the day's prices, a level priced 0 or less counts as no quote and gives empty. Only the
  // first row of each side is used.
  const auto best = [&](const Packet::Best& level) -> std::optional<double> {
    if (!snap || level.price <= 0) return std::nullopt;
    return static_cast<double>(level.price) / divisor;
  };
  tick.bid = best(p.best_buy[0]);
  tick.ask = best(p.best_sell[0]);
  tick.oi = snap ? std::optional<double>(static_cast<double>(p.open_interest)) : std::nullopt;
  tick.sequence.reset();
  tick.ltq.reset();
  return true;
}

}  // namespace kestrelvane::angelone
