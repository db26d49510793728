#include "broker/angelone/angelone_feed.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kestrelvane::angelone {

namespace {

template <typename T>
T le(std::string_view b, std::size_t off) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, b.data() + off, sizeof(T));
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
  if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(u);
  else if constexpr (sizeof(T) == 8) return static_cast<T>(u);
  else if constexpr (sizeof(T) == 4) return static_cast<T>(static_cast<std::uint32_t>(u));
  else if constexpr (sizeof(T) == 2) return static_cast<T>(static_cast<std::uint16_t>(u));
  else return static_cast<T>(static_cast<std::uint8_t>(u));
}

// A float field as JSON: NaN and infinities become null (JSON cannot hold them).
Json real(double v) { return std::isfinite(v) ? Json(v) : Json(); }

std::string token_text(std::string_view b) {
  std::string_view t = b.substr(2, 25);
  const auto nul = t.find('\0');
  if (nul != std::string_view::npos) t = t.substr(0, nul);
  // Anything outside printable ASCII ends the token, as the padding does.
  std::string out;
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) break;
    out.push_back(c);
  }
  return out;
}

Json best_five(std::string_view b, std::size_t off) {
  Json rows = Json::array();
  for (int i = 0; i < 5; ++i) {
    const std::size_t at = off + 20 * static_cast<std::size_t>(i);
    rows.push_back(Json{{"flag", le<std::int16_t>(b, at)},
                        {"quantity", le<std::int64_t>(b, at + 2)},
                        {"price", le<std::int64_t>(b, at + 10)},
                        {"no of orders", le<std::int16_t>(b, at + 18)}});
  }
  return rows;
}

Json depth_levels(std::string_view b, std::size_t off) {
  Json rows = Json::array();
  for (int i = 0; i < 20; ++i) {
    const std::size_t at = off + 10 * static_cast<std::size_t>(i);
    rows.push_back(Json{{"quantity", le<std::int32_t>(b, at)},
                        {"price", le<std::int32_t>(b, at + 4)},
                        {"num_of_orders", le<std::int16_t>(b, at + 8)}});
  }
  return rows;
}

}  // namespace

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

double price_divisor(int exchange_type) { return exchange_type == 13 ? 10'000'000.0 : 100.0; }

std::string subscribe_message(int mode, const std::vector<TokenGroup>& groups, bool subscribe) {
  Json list = Json::array();
  for (const auto& g : groups) list.push_back(Json{{"exchangeType", g.exchange_type}, {"tokens", g.tokens}});
  Json msg{{"correlationID", CORRELATION_ID},
           {"action", subscribe ? 1 : 0},
           {"params", Json{{"mode", mode}, {"tokenList", list}}}};
  return msg.dump();
}

std::optional<Json> decode_packet(std::string_view b) {
  if (b.size() < LTP_PACKET_BYTES) return std::nullopt;
  const int mode = static_cast<std::uint8_t>(b[0]);
  Json p = Json::object();
  p["subscription_mode"] = mode;
  p["exchange_type"] = static_cast<int>(static_cast<std::uint8_t>(b[1]));
  p["token"] = token_text(b);
  if (mode == MODE_DEPTH_20) {
    if (b.size() < DEPTH_20_PACKET_BYTES) return std::nullopt;
    p["exchange_timestamp"] = le<std::int64_t>(b, 27);
    p["packet_received_time"] = le<std::int64_t>(b, 35);
    p["depth_20_buy_data"] = depth_levels(b, 43);
    p["depth_20_sell_data"] = depth_levels(b, 243);
    return p;
  }
  if (mode < MODE_LTP || mode > MODE_SNAP_QUOTE) return std::nullopt;
  if (mode == MODE_QUOTE && b.size() < QUOTE_PACKET_BYTES) return std::nullopt;
  if (mode == MODE_SNAP_QUOTE && b.size() < SNAP_QUOTE_PACKET_BYTES) return std::nullopt;
  p["sequence_number"] = le<std::int64_t>(b, 27);
  p["exchange_timestamp"] = le<std::int64_t>(b, 35);
  p["last_traded_price"] = le<std::int64_t>(b, 43);
  if (mode >= MODE_QUOTE) {
    p["last_traded_quantity"] = le<std::int64_t>(b, 51);
    p["average_traded_price"] = le<std::int64_t>(b, 59);
    p["volume_trade_for_the_day"] = le<std::int64_t>(b, 67);
    p["total_buy_quantity"] = real(le<double>(b, 75));
    p["total_sell_quantity"] = real(le<double>(b, 83));
    p["open_price_of_the_day"] = le<std::int64_t>(b, 91);
    p["high_price_of_the_day"] = le<std::int64_t>(b, 99);
    p["low_price_of_the_day"] = le<std::int64_t>(b, 107);
    p["closed_price"] = le<std::int64_t>(b, 115);
  }
  if (mode == MODE_SNAP_QUOTE) {
    p["last_traded_timestamp"] = le<std::int64_t>(b, 123);
    p["open_interest"] = le<std::int64_t>(b, 131);
    p["open_interest_change_percentage"] = real(le<double>(b, 139));
    p["best_5_buy_data"] = best_five(b, 147);
    p["best_5_sell_data"] = best_five(b, 247);
    p["upper_circuit_limit"] = le<std::int64_t>(b, 347);
    p["lower_circuit_limit"] = le<std::int64_t>(b, 355);
    p["52_week_high_price"] = le<std::int64_t>(b, 363);
    p["52_week_low_price"] = le<std::int64_t>(b, 371);
  }
  return p;
}

}  // namespace kestrelvane::angelone
