// Upstox market-data feed (version 3) on the wire: the client's JSON requests
// and the server's protobuf frames (schema: market_data_feed.proto). No I/O.
//
// Server frames are decoded into the adapter's message layout, one message per
// instrument, in the frame's order:
//   {"type": "live_feed", "currentTs": <epoch ms>,
//    "feeds": {"<instrument key>": {"fullFeed": {"marketFF"|"indexFF": {...}},
//                                   "requestMode": "full_d5"}}}
// Inside a feed the names are the broker's (ltpc.ltp/ltt/ltq/cp,
// marketLevel.bidAskQuote[].bidQ/bidP/askQ/askP, marketOHLC.ohlc[] with
// interval/open/high/low/close/vol/ts, vtt, oi, atp, iv, tbq, tsq,
// optionGreeks); numbers stay numbers, and zero or absent fields are left out
// as the broker's own client shows them.
//
// The feed names fields differently from the broker's retired version 2: the
// full feed is `fullFeed` (was `ff`), best prices are `bidP`/`askP`, and the
// day's bar is the `ohlc` entry with interval "1d" (no `dayOhlc`); the tick's
// close is that bar's close (the running price of the day).
//
// Threads: pure functions, any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "broker/BaseBroker.h"

namespace kestrelvane::upstox {

// A subscription request (method "sub", "unsub" or "change_mode"; mode "ltpc",
// "full", "option_greeks", "full_d30"; no mode for "unsub"), as the JSON text
// the client sends in a binary frame.
std::string feed_request(std::string_view method, const std::vector<std::string>& instrument_keys,
                         std::string_view mode, std::string_view guid);

// One server frame as messages, one per instrument (none for a market-status
// frame or a frame without feeds). Throws std::runtime_error for bytes that
// are not a feed frame.
std::vector<Json> decode_feed_frame(std::string_view frame);

// The tick of one message (the first instrument with a full feed and a last
// price), its symbol "EXCHANGE:<identifier>" from the instrument key; nothing
// for anything else. Throws on a message it cannot read.
std::optional<NormalizedTick> normalize_feed_message(const Json& message);

// Frames straight into ticks: each instrument that gives a tick is handed to
// `on_tick` as one reused tick, equal to normalize_feed_message of its
// message from decode_feed_frame. The frame is read into a reused arena, so a
// steady stream allocates nothing. One decoder per socket thread.
class FeedDecoder {
 public:
  FeedDecoder();
  ~FeedDecoder();
  FeedDecoder(const FeedDecoder&) = delete;
  FeedDecoder& operator=(const FeedDecoder&) = delete;

  // Throws std::runtime_error, as decode_feed_frame, for bytes that are not a
  // feed frame (nothing is handed on then).
  void decode(std::string_view frame, const TickSink& on_tick);

 private:
  struct State;
  std::unique_ptr<State> state_;
  NormalizedTick tick_;
};

}  // namespace kestrelvane::upstox
