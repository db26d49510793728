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

// One packet as read off the wire, prices in rupees. Which fields a packet
// carries follows from its `size` (one of the *_PACKET lengths); the others are 0.
struct Packet {
  struct Level {
    double price = 0.0;
    std::uint32_t quantity = 0;
    std::uint16_t orders = 0;
  };
  std::size_t size = 0;
  std::uint32_t token = 0;
  double last_price = 0.0;
  double average_price = 0.0;
  double open = 0.0, high = 0.0, low = 0.0, close = 0.0;
  std::uint32_t last_quantity = 0, volume = 0, buy_quantity = 0, sell_quantity = 0;
  std::uint32_t last_trade_time = 0, exchange_time = 0;  // epoch seconds
  std::uint32_t oi = 0, oi_day_high = 0, oi_day_low = 0;
  Level depth[10];  // five buy levels, then five sell levels

  bool tradable() const { return (token & 0xff) != SEGMENT_INDICES; }
  bool index() const { return size == INDEX_QUOTE_PACKET || size == INDEX_FULL_PACKET; }
  bool has_ohlc() const { return size != LTP_PACKET; }
  bool has_exchange_time() const { return size == INDEX_FULL_PACKET || size == FULL_PACKET; }
};

// Reads one packet into `out` (every field replaced); false, `out` untouched,
// for a length that is no known kind.
bool read_packet(std::string_view packet, Packet& out);

// One packet; nothing for a length that is no known kind.
std::optional<Json> decode_packet(std::string_view packet);

struct TickFrame {
  std::vector<Json> ticks;  // in the frame's order; packets of unknown length skipped
  std::string error;        // not empty: the frame was refused (truncated) and `ticks` is empty
  bool ok() const { return error.empty(); }
};
TickFrame decode_frame(std::string_view frame);

// Why a frame is refused (a packet runs past its end), empty for a good one.
std::string frame_error(std::string_view frame);

// Reads each packet of a known kind of a good frame into `scratch` and calls
// `on_packet(scratch)`, in frame order; a refused frame hands on nothing and
// gives frame_error's text.
template <typename OnPacket>
std::string for_each_packet(std::string_view frame, Packet& scratch, OnPacket&& on_packet) {
  std::string error = frame_error(frame);
  if (!error.empty() || frame.size() < 2) return error;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>((static_cast<unsigned char>(frame[at]) << 8) | static_cast<unsigned char>(frame[at + 1]));
  };
  const std::size_t count = u16(0);
  std::size_t at = 2;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t len = u16(at);
    at += 2;
    if (read_packet(frame.substr(at, len), scratch)) on_packet(scratch);
    at += len;
  }
  return error;
}

// {"a":"subscribe","v":[tokens]}, {"a":"unsubscribe",...}, {"a":"mode","v":[mode,[tokens]]}.
std::string subscribe_message(const std::vector<long long>& tokens);
std::string unsubscribe_message(const std::vector<long long>& tokens);
std::string mode_message(std::string_view mode, const std::vector<long long>& tokens);

}  // namespace kestrelvane::kite
