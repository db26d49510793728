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

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"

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

// The fields of one packet; nothing for a packet shorter than its mode needs,
// an unknown mode, or a text frame. Never throws.
std::optional<Json> decode_packet(std::string_view bytes);

}  // namespace kestrelvane::angelone
