// The Kite ticker on the wire: JSON requests the client sends (subscribe,
// unsubscribe, mode) and the binary tick frames the server sends. Pure code,
// no I/O; the decoder never reads outside the bytes it was given.
//
// A binary frame is a big-endian count of packets, then each packet as its
// length (2 bytes) and its bytes. The packet's length tells its kind:
//   8 LTP, 28 index quote, 32 index full, 44 quote, 184 full (with depth).
// A frame shorter than two bytes is the server's heartbeat.
//
// A decoded tick is a JSON object with the keys of Kite's own decoded ticks:
// mode ("ltp"/"quote"/"full"), tradable, instrument_token, last_price, and as
// the packet carries them last_quantity, average_price, volume, buy_quantity,
// sell_quantity, ohlc {open, high, low, close}, change (last price less the
// previous close), last_trade_time, oi, oi_day_high, oi_day_low, timestamp
// (exchange time, ISO 8601 Indian time with offset) and depth {buy, sell: five
// {price, quantity, orders} each}. Prices are rupees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane::kite {

inline constexpr std::size_t LTP_PACKET = 8;
inline constexpr std::size_t INDEX_QUOTE_PACKET = 28;
inline constexpr std::size_t INDEX_FULL_PACKET = 32;
inline constexpr std::size_t QUOTE_PACKET = 44;
inline constexpr std::size_t FULL_PACKET = 184;

// Segment codes (low byte of an instrument token).
inline constexpr std::uint32_t SEGMENT_CDS = 3;
inline constexpr std::uint32_t SEGMENT_BCD = 6;
inline constexpr std::uint32_t SEGMENT_INDICES = 9;

// Divisor from paise-like integers to rupees for the token's segment.
double price_divisor(std::uint32_t instrument_token);

// One packet; nothing for a length that is no known kind.
std::optional<Json> decode_packet(std::string_view packet);

struct TickFrame {
  std::vector<Json> ticks;  // in the frame's order; packets of unknown length skipped
  std::string error;        // not empty: the frame was refused (truncated) and `ticks` is empty
  bool ok() const { return error.empty(); }
};
TickFrame decode_frame(std::string_view frame);

// {"a":"subscribe","v":[tokens]}, {"a":"unsubscribe",...}, {"a":"mode","v":[mode,[tokens]]}.
std::string subscribe_message(const std::vector<long long>& tokens);
std::string unsubscribe_message(const std::vector<long long>& tokens);
std::string mode_message(std::string_view mode, const std::vector<long long>& tokens);

}  // namespace kestrelvane::kite
