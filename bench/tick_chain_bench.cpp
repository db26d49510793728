// One broker frame through the live tick chain, per tick: the feed decoder, the
// WebSocket manager's tick wrapper (normalise, map the symbol to its
// subscription, hand on), the candle store's push_tick and the trade state's
// price update. The benchmark plays the adapter's socket thread: the adapter
// here keeps the manager's callbacks and decodes with the broker's own wire
// functions, straight into one reused tick handed to the manager's TickSink
// (the adapters' typed path), or, for the *_map cases, as raw messages the
// manager hands back to normalize_tick. The frames carry in-session times.
// Fyers frames are data messages of 23 records (snapshots, then updates).
// Noren (Shoonya, Flattrade) and Alice Blue send one JSON text per tick: their
// "frame" here is 23 touchline texts, one per line, each handed on as the
// socket delivers it.
// allocs_per_tick comes from the counting allocator.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/logging.h"
#include "broker/aliceblue/aliceblue_wire.h"
#include "broker/dhan/dhan_wire.h"
#include "broker/fyers/fyers_wire.h"
#include "broker/noren/noren_wire.h"
#include "broker/upstox/upstox_feed.h"
#include "broker/zerodha/kite_ticks.h"
#include "broker/zerodha/kite_wire.h"
#include "data/candle_store_manager.h"
#include "data/trade_state.h"
#include "data/websocket_manager.h"
#include "alloc_counter.h"
#include "feed_frames.h"
#include "support/fake_broker.h"

namespace {

using namespace kestrelvane;

// Also the lowest subscription count a case may ask for: BM_TickChain reads symbols[0] to
// symbols[22] without checking the size.
constexpr int PACKETS = 23;
constexpr std::uint32_t SESSION_SECONDS = 1742185800;  // 2025-03-17 10:00 IST

// ---- frames -------------------------------------------------------------------

void put32be(std::string& s, std::uint32_t v) {
  // Most significant byte first: 12000 is 0x2EE0 and goes out as 00 00 2E E0.
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xff));
}
void put16be(std::string& s, unsigned v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

// Steps of 256 leave the lowest byte alone: 2560002 is 10000 * 256 + 2, so each token ends in the
// byte 2.
std::uint32_t kite_token(int k) { return 2560002 + 256 * static_cast<std::uint32_t>(k); }

// `n` option full packets (with depth), `second` into the session.
std::string kite_frame(int n, std::uint32_t second) {
  std::string frame;
  put16be(frame, static_cast<unsigned>(n));
  for (int k = 0; k < n; ++k) {
    // The length has to equal the bytes written below: 4 for the token, 40, 4, 12, 4, and ten
    // levels of 12, which is 184.
    put16be(frame, 184);
    put32be(frame, kite_token(k));
    // The remainder moves the values by 0 to 6 from one second to the next, so neighbouring frames
    // differ: at second 9 the first value is 12002.
    for (int i = 0; i < 10; ++i) put32be(frame, 12000 + i + second % 7);
    put32be(frame, SESSION_SECONDS + second);  // last trade time
    for (int i = 0; i < 3; ++i) put32be(frame, 5000 + i);
    put32be(frame, SESSION_SECONDS + second);  // exchange time
    for (int level = 0; level < 10; ++level) {
      put32be(frame, 75);
      put32be(frame, 12000 + level);
      put16be(frame, 1);
      put16be(frame, 0);
    }
  }
  return frame;
}

// Copies the bytes as the host holds them, so the field is little-endian on a little-endian host.
// It doesn't grow the string: at + n must lie within its size.
void put_le(std::string& s, std::size_t at, const void* p, std::size_t n) { std::memcpy(&s[at], p, n); }

std::string dhan_frame(int n, std::uint32_t second) {
  std::string frame;
  for (int i = 0; i < n; ++i) {
    // The record starts as 162 zero bytes, so a field not written below reads as zero.
    std::string p(162, '\0');
    p[0] = '\x08';
    const std::uint16_t len = 162;
    put_le(p, 1, &len, 2);
    p[3] = '\x02';  // NSE_FNO
    // Together with the segment byte 2 this id must give the key BM_TickChain files in
    // dhan_symbols: "2:40000" for i = 0.
    const std::uint32_t id = 40000 + static_cast<std::uint32_t>(i);
    put_le(p, 4, &id, 4);
    // Record 3 at second 9 is priced 100 + 3 + 2 = 105.
    const float ltp = 100.0f + static_cast<float>(i + second % 7);
    put_le(p, 8, &ltp, 4);
    const std::int32_t ltt = static_cast<std::int32_t>(SESSION_SECONDS + second);
    // Offset 14 is not a multiple of four; a byte copy has no alignment to respect.
    put_le(p, 14, &ltt, 4);
    const std::int32_t volume = 5000;
    put_le(p, 22, &volume, 4);
    const float bid = ltp - 0.05f, ask = ltp + 0.05f;
    put_le(p, 74, &bid, 4);
    put_le(p, 78, &ask, 4);
    frame += p;
  }
  return frame;
}

// Used for the frame text as well as the lookup tables, so a tick's token finds its subscription.
std::string noren_token(int i) { return std::to_string(43210 + i); }

// `n` touchline changes carrying every touchline field.
std::string noren_frames(int n, std::uint32_t second) {
  std::string frames;
  for (int i = 0; i < n; ++i) {
    const double lp = 100.0 + i + second % 7;
    // Doubled braces are fmt's escape for literal ones, so each record comes out as one JSON
    // object, with its numbers as quoted text.
    frames += fmt::format(
        R"({{"t":"tf","e":"NFO","tk":"{}","lp":"{:.2f}","pc":"1.25","v":"{}","o":"98.00","h":"{:.2f}","l":"96.50",)"
        R"("c":"99.10","ap":"100.02","oi":"4125000","poi":"4000000","bp1":"{:.2f}","sp1":"{:.2f}","bq1":"750",)"
        R"("sq1":"150","ft":"{}"}})",
        noren_token(i), lp, 5000 + second, lp + 2, lp - 0.05, lp + 0.05, SESSION_SECONDS + second);
    // The separator for_each_line cuts at.
    frames += '\n';
  }
  return frames;
}

// The snapshot and the table given to set_topics both take the topic from here; a different
// spelling in either would leave the ticks without their subscription name.
std::string fyers_topic(int i) { return "sf|nse_fo|" + std::to_string(35000 + i); }

// One Fyers data message of `n` records: at second 0 the topics' snapshots
// (21 fields, precision 2), later updates of the price, volume and feed time.
std::string fyers_message(int n, std::uint32_t second) {
  std::string m;
  // The explicit length keeps the leading zero bytes, which would otherwise end the literal at
  // once.
  m += std::string("\0\0\x06", 3);
  put32be(m, second + 1);
  put16be(m, static_cast<unsigned>(n));
  for (int i = 0; i < n; ++i) {
    // Whole number with two implied decimals: record 3 at second 9 gives 10302, which is 103.02.
    const auto ltp = static_cast<std::uint32_t>(10000 + 100 * i + second % 7);
    // An update names its record only by the number i + 1. The snapshot that ties this number to a
    // topic therefore has to reach the same decoder first, which is why the frames are delivered
    // from second 0.
    if (second == 0) {
      m += 'S';
      put16be(m, static_cast<unsigned>(i + 1));
      const std::string topic = fyers_topic(i);
      m += static_cast<char>(topic.size());
      m += topic;
      m += static_cast<char>(21);
      for (int k = 0; k < 21; ++k) {
        // Index 0 is the price, 3 the feed time, and 6 and 7 lie five units either side of the
        // price; the remaining fields share one filler value.
        const std::uint32_t v = k == 0 ? ltp : k == 3 ? SESSION_SECONDS : k == 6 ? ltp - 5 : k == 7 ? ltp + 5 : 5000;
        put32be(m, v);
      }
      m += std::string("\0\0\0\x01\x02", 5);
      for (const std::string field : {"NSE", "35000", "X"}) {  // exchange, token, symbol
        m += static_cast<char>(field.size());
        m += field;
      }
    } else {
      m += 'U';
      put16be(m, static_cast<unsigned>(i + 1));
      // The count must match the four values that follow. They line up with the snapshot's first
      // four fields, so the feed time again comes at index 3.
      m += static_cast<char>(4);
      put32be(m, ltp);
      put32be(m, 5000 + second);
      put32be(m, 0x80000000u);  // no value: unchanged
      put32be(m, SESSION_SECONDS + second);
    }
  }
  return m;
}

// ---- the adapter end ------------------------------------------------------------

enum class Wire { Kite, Upstox, Dhan, Noren, AliceBlue, Fyers };

// Keeps the manager's callbacks; the benchmark delivers the decoded messages
// the way each adapter's socket thread does.
class ChainBroker : public testing::NiceMock<test::FakeBroker> {
 public:
  ChainBroker(Wire wire, bool typed) : wire_(wire), typed_(typed) {}

  // Stores the two callbacks the benchmark drives and drops the close and error ones. No
  // connection is made; the handle is only something for the manager to hold.
  WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback, ErrorCallback) override {
    on_tick_ = std::move(on_tick);
    on_connect_ = std::move(on_connect);
    return std::make_shared<FeedHandle>();
  }
  WsHandle create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                  CloseCallback on_close, ErrorCallback on_error) override {
    // Left empty for the raw cases: deliver picks its path by testing whether this sink is set.
    if (typed_) on_typed_tick_ = std::move(on_typed_tick);
    return create_websocket(std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error));
  }
  // The benchmark plays the socket itself through open and deliver, so these four have nothing to
  // do.
  void ws_connect(const WsHandle&) override {}
  void ws_subscribe(const WsHandle&, const std::vector<std::string>&) override {}
  void ws_unsubscribe(const WsHandle&, const std::vector<std::string>&) override {}
  void ws_disconnect(const WsHandle&) override {}

  // Used on the raw path, where the manager hands back a message that on_tick_ gave it. The
  // decoder must be the one for the same wire that produced the message.
  std::optional<NormalizedTick> normalize_tick(const RawFeedMessage& message) override {
    switch (wire_) {
      case Wire::Kite:
        return kite::normalize_tick(message, token_symbols);
      case Wire::Upstox:
        return upstox::normalize_feed_message(message);
      case Wire::Dhan:
        return dhan::normalize_tick(message);
      case Wire::AliceBlue:
        return aliceblue::normalize_tick(message);
      case Wire::Fyers:
        return fyers::normalize_tick(message);
      case Wire::Noren: {
        auto tick = noren::normalize_tick(message);
        // A message that makes no tick goes back as an empty optional, before the symbol is
        // touched.
        if (!tick) return tick;
        std::lock_guard lock(noren_mutex);
        // Without an entry for the key, the tick keeps the symbol the decoder gave it.
        if (auto it = noren_symbols.find(noren::feed_key_of(message)); it != noren_symbols.end())
          tick->symbol = it->second;
        return tick;
      }
    }
    return std::nullopt;
  }

  void open() {
    // Reports the connection as up; before the manager has created a websocket there is no
    // callback and nothing happens.
    if (on_connect_) on_connect_();
  }

  // One frame off the socket.
  void deliver(std::string_view frame) {
    if (on_typed_tick_) {
      deliver_typed(frame);
      return;
    }
    switch (wire_) {
      case Wire::Kite:
        for (const auto& tick : kite::decode_frame(frame).ticks) on_tick_(tick);
        break;
      case Wire::Upstox:
        for (const auto& m : upstox::decode_feed_frame(frame)) on_tick_(m);
        break;
      case Wire::Dhan:
        for (auto& m : dhan::decode_feed_frame(frame).messages) {
          // The adapter names the tick by its subscription before handing it on.
          const std::string key = "2:" + std::to_string(m.value("security_id", 0LL));
          if (auto it = dhan_symbols.find(key); it != dhan_symbols.end()) m["symbol"] = it->second;
          on_tick_(m);
        }
        break;
      case Wire::Noren:
        // With exceptions switched off, text that isn't JSON becomes a discarded value instead of
        // throwing out of the loop.
        for_each_line(frame, [&](std::string_view text) { on_tick_(Json::parse(text, nullptr, false)); });
        break;
      case Wire::Fyers:
        for (const auto& r : fyers_decoder.decode(std::string(frame)).records) on_tick_(r);
        break;
      case Wire::AliceBlue:
        for_each_line(frame, [&](std::string_view text) {
          aliceblue::FeedEvent ev;
          {
            // Held for the decoding only. The event is declared outside the block so that
            // on_tick_, and the whole chain behind it, runs after the lock is released.
            std::lock_guard lock(noren_mutex);
            ev = alice_book.decode(text);
          }
          if (ev.kind == aliceblue::FeedEvent::Kind::Tick) on_tick_(ev.tick);
        });
        break;
    }
  }

  std::unordered_map<long long, std::string> token_symbols;
  // std::less<> makes the comparison transparent: find can take a string_view as it is, without
  // building a std::string for it.
  std::map<std::string, std::string, std::less<>> dhan_symbols;  // "<feed code>:<id>", as the adapter keys them
  std::map<std::string, std::string> noren_symbols;                // "NFO|43210" -> subscription
  std::mutex noren_mutex;                                          // the adapter's cache lock
  aliceblue::FeedBook alice_book;                                  // the feed's book (its lock: noren_mutex)
  fyers::HsmDecoder fyers_decoder;

 private:
  template <typename Each>
  static void for_each_line(std::string_view frame, Each each) {
    // Hands on each piece without its newline. "a\nb" gives a and b, while "a\n" gives only a,
    // because nothing is left after the last cut. An empty line in the middle is still handed on,
    // as empty text.
    while (!frame.empty()) {
      const auto end = frame.find('\n');
      each(frame.substr(0, end));
      if (end == std::string_view::npos) break;
      frame.remove_prefix(end + 1);
    }
  }

  // As the adapters' feeds do with a typed listener: one reused tick.
  void deliver_typed(std::string_view frame) {
    // The single-tick cases refill tick_ for each record, so its contents hold only until the next
    // one is decoded.
    switch (wire_) {
      case Wire::Kite:
        kite::for_each_packet(frame, kite_packet_, [&](const kite::Packet& p) {
          kite::packet_tick(p, token_symbols, tick_);
          on_typed_tick_(tick_);
        });
        break;
      case Wire::Upstox:
        upstox_.decode(frame, on_typed_tick_);
        break;
      case Wire::Dhan: {
        dhan::FeedReader reader(frame);
        while (reader.next(dhan_packet_)) {
          char digits[16];
          const auto named = dhan_symbols.find(dhan::feed_key(dhan_packet_, digits));
          // A packet without a known name isn't dropped here: it goes in with an empty name, and
          // the result of packet_tick decides whether a tick is sent.
          if (dhan::packet_tick(dhan_packet_, named != dhan_symbols.end() ? std::string_view(named->second) : "",
                                std::nullopt, std::nullopt, tick_))
            on_typed_tick_(tick_);
        }
        break;
      }
      case Wire::Noren:
        for_each_line(frame, [&](std::string_view text) {
          // Returns from the callback for this text only; the following lines of the frame are
          // still read.
          if (noren_reader_.read(text, tick_) != noren::TouchlineReader::Result::Tick) return;
          {
            std::lock_guard lock(noren_mutex);
            // assign copies into the string tick_ already owns, so once that is long enough,
            // naming a tick needs no allocation.
            if (auto it = noren_symbols.find(noren_reader_.key()); it != noren_symbols.end())
              tick_.symbol.assign(it->second);
          }
          on_typed_tick_(tick_);
        });
        break;
      case Wire::Fyers: {
        std::size_t made = 0, unpriced = 0;
        {
          // The same mutex serves this decoder too, and is released before any tick is sent on.
          std::lock_guard lock(noren_mutex);
          fyers_decoder.decode_typed(frame, fyers_ticks_, made, unpriced);
        }
        // Goes by the count the decoder reported, not by the size of the vector, which is kept
        // from frame to frame.
        for (std::size_t i = 0; i < made; ++i) on_typed_tick_(fyers_ticks_[i]);
        break;
      }
      case Wire::AliceBlue:
        for_each_line(frame, [&](std::string_view text) {
          aliceblue::FeedBook::Typed typed;
          {
            // As on the raw path, only the decoding is under the lock; the result is kept outside
            // the block to decide on sending.
            std::lock_guard lock(noren_mutex);
            typed = alice_book.decode_typed(text, tick_);
          }
          if (typed == aliceblue::FeedBook::Typed::Tick) on_typed_tick_(tick_);
        });
        break;
    }
  }

  Wire wire_;
  bool typed_;
  TickSink on_typed_tick_;
  // The packets, decoders and ticks are members so that space gained in the warm-up frames is used
  // again in the timed ones.
  kite::Packet kite_packet_;
  dhan::FeedPacket dhan_packet_;
  upstox::FeedDecoder upstox_;
  noren::TouchlineReader noren_reader_;
  std::vector<NormalizedTick> fyers_ticks_;
  NormalizedTick tick_;
  TickCallback on_tick_;
  ConnectCallback on_connect_;
};

// The subscription names the ticks of packet i come back with.
std::string subscribed_symbol(Wire wire, int i) {
  // For i = 1, an odd number and so a put, Kite and Dhan give NFO:NIFTY25MAR22050PE and Noren
  // gives NFO|NIFTY25MAR22050P.
  switch (wire) {
    case Wire::Kite:
    case Wire::Dhan:
      return "NFO:NIFTY25MAR" + std::to_string(22000 + 50 * i) + (i % 2 ? "PE" : "CE");
    case Wire::Upstox:
      // ChainBroker has no name table for Upstox, so its ticks can only be named from what the
      // frame itself carries.
      return "NSE:" + std::to_string(43800 + i);
    case Wire::Noren:
      return "NFO|NIFTY25MAR" + std::to_string(22000 + 50 * i) + (i % 2 ? "P" : "C");
    case Wire::AliceBlue:
      return "NFO:NIFTY2532" + std::to_string(22000 + 50 * i) + (i % 2 ? "PE" : "CE");
    case Wire::Fyers:
      return "NSE:NIFTY25320" + std::to_string(22000 + 50 * i) + (i % 2 ? "PE" : "CE");
  }
  return {};
}

// The network never looks lost, and nothing is probed.
class AlwaysUp final : public NetworkProbe {
 public:
  bool reachable() const override { return true; }
};

WebSocketManagerSettings quiet_settings() {
  WebSocketManagerSettings s;
  s.network_probe = std::make_shared<AlwaysUp>();
  // In seconds: an hour between checks keeps them out of a measurement that takes far less.
  s.network_check_interval = 3600.0;
  return s;
}

void BM_TickChain(benchmark::State& state, Wire wire, bool typed) {
  // Raised so that info records don't add to the tick time; the last line sets Info again,
  // whatever the level was before.
  set_root_level(LogLevel::Warning);
  const int subscriptions = static_cast<int>(state.range(0));
  auto broker = std::make_shared<ChainBroker>(wire, typed);
  std::vector<std::string> symbols;
  std::map<std::string, std::string> fyers_topics;
  // Frames carry 23 symbols, so with 100 subscriptions 77 get no tick and only enlarge the set the
  // manager maps against.
  for (int i = 0; i < subscriptions; ++i) symbols.push_back(subscribed_symbol(wire, i));
  for (int i = 0; i < PACKETS; ++i) {
    // The tables of all the wires are filled whichever one is measured; token i and symbol i must
    // stay paired in each.
    broker->token_symbols[kite_token(i)] = symbols[static_cast<std::size_t>(i)];
    broker->dhan_symbols["2:" + std::to_string(40000 + i)] = symbols[static_cast<std::size_t>(i)];
    broker->noren_symbols["NFO|" + noren_token(i)] = symbols[static_cast<std::size_t>(i)];
    broker->alice_book.name("NFO|" + noren_token(i), symbols[static_cast<std::size_t>(i)]);
    fyers_topics[fyers_topic(i)] = symbols[static_cast<std::size_t>(i)];
  }
  // Has to come before the first frame, whose snapshots carry the topics to be named.
  broker->fyers_decoder.set_topics(fyers_topics);
  CandleStoreManager stores;
  TradeState& trade_state = TradeState::get_instance();
  std::size_t ticks = 0;
  // Declared after the stores and the counter its callback refers to, so it is destroyed before
  // them.
  WebSocketManager manager(
      broker,
      [&](const NormalizedTick& tick) {
        stores.push_tick(tick.symbol, tick.ltp, tick.volume.value_or(0.0), tick.time);
        trade_state.update_prices(std::nullopt, tick.ltp, tick.ask, tick.bid, std::nullopt, std::nullopt);
        ++ticks;
      },
      symbols, 5, 5.0, 3600.0, 3600.0, quiet_settings());
  // connect hands the callbacks to the broker, whose ws_connect does nothing; open must follow to
  // report the connection.
  manager.connect();
  broker->open();
  // A minute of frames, one a second: every sixtieth frame seals a bar per symbol.
  std::vector<std::string> frames;
  for (std::uint32_t s = 0; s < 60; ++s) {
    switch (wire) {
      case Wire::Kite: frames.push_back(kite_frame(PACKETS, s)); break;
      // The LL suffix makes this a 64-bit product: 1742185800 * 1000 doesn't fit in 32 bits.
      case Wire::Upstox: frames.push_back(bench::upstox_full_frame(PACKETS, (SESSION_SECONDS + s) * 1000LL, s % 7)); break;
      case Wire::Dhan: frames.push_back(dhan_frame(PACKETS, s)); break;
      case Wire::Noren:
      case Wire::AliceBlue: frames.push_back(noren_frames(PACKETS, s)); break;
      case Wire::Fyers: frames.push_back(fyers_message(PACKETS, s)); break;
    }
  }
  for (const auto& f : frames) broker->deliver(f);  // stores made, buffers grown
  // The warm-up ticks are taken out of the count, which is later compared with the timed
  // iterations alone.
  ticks = 0;
  // Read after the warm-up, so one-time allocations there aren't charged to the ticks.
  const long long before = bench::allocations();
  std::size_t i = 0;
  // Wraps round after the sixtieth frame, so frame 0 comes again, for Fyers with its snapshots.
  for (auto _ : state) broker->deliver(frames[i++ % frames.size()]);
  const long long made = bench::allocations() - before;
  // The count must be exact when the loop ends: 1,000 iterations need 23,000 ticks. Otherwise the
  // time per tick would be worked out from work that wasn't done.
  if (ticks != static_cast<std::size_t>(state.iterations()) * PACKETS) state.SkipWithError("ticks were lost on the way");
  state.SetItemsProcessed(static_cast<long long>(ticks));
  // The library multiplies the value by the iterations, divides by the time and inverts the
  // result. A frame that takes 46 microseconds gives 46e-6 / 23e-6 = 2 per tick.
  state.counters["us_per_tick"] =
      benchmark::Counter(static_cast<double>(PACKETS) * 1e-6,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // With no ticks the divisor is 1, which avoids a division by zero.
  state.counters["allocs_per_tick"] = static_cast<double>(made) / static_cast<double>(ticks ? ticks : 1);
  // Called while the stores and the counter still exist, so a late callback would still find them.
  manager.cleanup(1.0);
  set_root_level(LogLevel::Info);
}

// The typed path (decoder straight into a reused tick), then the raw-map path.
BENCHMARK_CAPTURE(BM_TickChain, zerodha, Wire::Kite, true)->Arg(23)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, upstox, Wire::Upstox, true)->Arg(23)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, dhan, Wire::Dhan, true)->Arg(23)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, shoonya, Wire::Noren, true)->Arg(23)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, aliceblue, Wire::AliceBlue, true)->Arg(23)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, fyers, Wire::Fyers, true)->Arg(23)->Arg(100)->Unit(benchmark::kMicrosecond);
// With false the typed sink stays unset and the same frames travel as raw messages. Compare with
// the typed case at 23 subscriptions: the difference is the cost of building those messages and
// normalising them.
BENCHMARK_CAPTURE(BM_TickChain, zerodha_map, Wire::Kite, false)->Arg(23)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, upstox_map, Wire::Upstox, false)->Arg(23)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, dhan_map, Wire::Dhan, false)->Arg(23)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, shoonya_map, Wire::Noren, false)->Arg(23)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, aliceblue_map, Wire::AliceBlue, false)->Arg(23)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickChain, fyers_map, Wire::Fyers, false)->Arg(23)->Unit(benchmark::kMicrosecond);

}  // namespace
