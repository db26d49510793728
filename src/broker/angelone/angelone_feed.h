// Angel One SmartStream (WebSocket 2.0) on the wire: the JSON requests the
// client sends and the decoder of the binary packets the server pushes. No I/O.
//
// Packets are little-endian; one WebSocket binary message is one packet:
// mode 1 (LTP) 51 bytes, mode 2 (Quote) 123, mode 3 (SnapQuote) 379, mode 4
// (depth 20) 443. Prices are in paise (currencies: 1e-7 rupee).
//
// Decisions:
//  1. Exchange types are the published ones: 1 nse_cm, 2 nse_fo, 3 bse_cm,
//     4 bse_fo, 5 mcx_fo, 7 ncx_fo, 13 cde_fo; a symbol's type comes from its
//     instrument-list exchange (SENSEX options: 4).
//  2. The correlation id is "kvstream01" (the published form: ten letters or
//     digits).
//  3. An unsubscription names the mode of the subscription (3), since the
//     server keeps subscriptions per mode.
//  4. Decoded packets carry the field names the adapter reads
//     (`last_traded_price`, `volume_trade_for_the_day`, `open_price_of_the_day`,
//     `closed_price`, ...), prices still in the feed's unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "broker/BaseBroker.h"

namespace kestrelvane::angelone {

inline constexpr int MODE_LTP = 1;
inline constexpr int MODE_QUOTE = 2;
inline constexpr int MODE_SNAP_QUOTE = 3;
inline constexpr int MODE_DEPTH_20 = 4;

inline constexpr std::size_t LTP_PACKET_BYTES = 51;
inline constexpr std::size_t QUOTE_PACKET_BYTES = 123;
inline constexpr std::size_t SNAP_QUOTE_PACKET_BYTES = 379;
inline constexpr std::size_t DEPTH_20_PACKET_BYTES = 443;

inline constexpr std::string_view CORRELATION_ID = "kvstream01";

// Exchange segment ("NSE", "NFO", "BSE", "BFO", "MCX", "NCX"/"NCDEX", "CDS")
// -> feed exchange type; nothing for an unknown segment.
std::optional<int> exchange_type_of(std::string_view exchange);
// Feed exchange type -> segment for naming an unknown token ("NSE" when unknown).
std::string exchange_name_of(int exchange_type);
// How many feed price units make one rupee (100, or 10,000,000 for currencies).
double price_divisor(int exchange_type);

struct TokenGroup {
  int exchange_type = 1;
  std::vector<std::string> tokens;
};

// {"correlationID":..., "action":1|0, "params":{"mode":m, "tokenList":[...]}}
std::string subscribe_message(int mode, const std::vector<TokenGroup>& groups, bool subscribe = true);

// One packet as read off the wire, prices in the feed's unit; the fields its
// mode does not carry are 0.
struct Packet {
  struct Best {
    std::int16_t flag = 0;
    std::int64_t quantity = 0;
    std::int64_t price = 0;
    std::int16_t orders = 0;
  };
  struct Level {
    std::int32_t quantity = 0;
    std::int32_t price = 0;
    std::int16_t orders = 0;
  };
  int mode = 0;
  int exchange_type = 0;
  char token_bytes[25] = {};
  std::size_t token_size = 0;
  std::int64_t sequence_number = 0, exchange_timestamp = 0, packet_received_time = 0;
  std::int64_t last_traded_price = 0, last_traded_quantity = 0, average_traded_price = 0, volume = 0;
  double total_buy_quantity = 0.0, total_sell_quantity = 0.0;
  std::int64_t open = 0, high = 0, low = 0, close = 0;
  std::int64_t last_traded_timestamp = 0, open_interest = 0;
  double open_interest_change_percentage = 0.0;
  Best best_buy[5], best_sell[5];
  std::int64_t upper_circuit_limit = 0, lower_circuit_limit = 0, week52_high = 0, week52_low = 0;
  Level depth_buy[20], depth_sell[20];

  std::string_view token() const { return {token_bytes, token_size}; }
};

// Reads one packet into `out` (every field replaced); false, `out` untouched,
// where decode_packet gives nothing.
bool read_packet(std::string_view bytes, Packet& out);

// The fields of one packet; nothing for a packet shorter than its mode needs,
// an unknown mode, or a text frame. Never throws.
std::optional<Json> decode_packet(std::string_view bytes);

// The tick of a packet with a last price, straight from the packet, equal to
// what the adapter's normalize_tick makes of decode_packet's map once
// `symbol` names the token (empty: "<exchange>:<token>"). Every field of
// `tick` is replaced; false, the tick as it was, for a depth-20 packet.
bool packet_tick(const Packet& packet, std::string_view symbol, NormalizedTick& tick);

}  // namespace kestrelvane::angelone
