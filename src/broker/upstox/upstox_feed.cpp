/*
 * Turns feed frames into ticks along two paths that must agree. One goes through JSON:
 * decode_feed_frame() makes a message per instrument and normalize_feed_message() reads a tick
 * from it. The other, FeedDecoder, goes from the protobuf frame to a reused tick without JSON. On
 * both, a zero number counts as missing, so a change to how a field is chosen in one path has to
 * be made in the other too.
 */
#include "broker/upstox/upstox_feed.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>

#include <charconv>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "broker/depth_price.h"
#include "broker/feed_time.h"
#include "broker/upstox/market_data_feed.pb.h"
#include "broker/upstox/upstox_wire.h"

namespace kestrelvane::upstox {

namespace pb = kestrelvane::upstox::feed;

namespace {

// The protobuf library writes its complaints about a bad frame (invalid UTF-8
// in a text field, say) to standard error; they go to the log instead, where
// the refusal of the frame is written too.
const Logger& feed_log() {
  static const Logger logger = get_logger("broker.upstox");
  return logger;
}

void route_protobuf_log(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  if (level >= google::protobuf::LOGLEVEL_ERROR)
    feed_log().warning("[UpstoxFeed] protobuf: {} ({}:{})", message, file ? file : "?", line);
  else
    feed_log().debug("[UpstoxFeed] protobuf: {}", message);
}

void route_protobuf_log_once() {
  // The static's initialiser runs once even when threads race here; the comma expression installs
  // the handler and then yields true.
  static const bool routed = (google::protobuf::SetLogHandler(&route_protobuf_log), true);
  (void)routed;
}

void put(Json& obj, const char* key, double v) {
  if (v != 0.0) obj[key] = v;
}
// The callers cast to long long to pick this overload: where int64_t is a plain long, it converts
// equally well to double and to long long, and the call would be ambiguous.
void put(Json& obj, const char* key, long long v) {
  if (v != 0) obj[key] = v;
}

Json ltpc_json(const pb::LTPC& m) {
  Json j = Json::object();
  put(j, "ltp", m.ltp());
  put(j, "ltt", static_cast<long long>(m.ltt()));
  put(j, "ltq", static_cast<long long>(m.ltq()));
  put(j, "cp", m.cp());
  return j;
}

Json quote_json(const pb::Quote& m) {
  Json j = Json::object();
  put(j, "bidQ", static_cast<long long>(m.bidq()));
  put(j, "bidP", m.bidp());
  put(j, "askQ", static_cast<long long>(m.askq()));
  put(j, "askP", m.askp());
  return j;
}

Json greeks_json(const pb::OptionGreeks& m) {
  Json j = Json::object();
  put(j, "delta", m.delta());
  put(j, "theta", m.theta());
  put(j, "gamma", m.gamma());
  put(j, "vega", m.vega());
  put(j, "rho", m.rho());
  return j;
}

// An empty bar list still gives an object with an empty "ohlc" array, so day_bar() finds a list
// and simply no match in it.
Json ohlc_json(const pb::MarketOHLC& m) {
  Json bars = Json::array();
  for (const auto& b : m.ohlc()) {
    Json j = Json::object();
    if (!b.interval().empty()) j["interval"] = b.interval();
    put(j, "open", b.open());
    put(j, "high", b.high());
    put(j, "low", b.low());
    put(j, "close", b.close());
    put(j, "vol", static_cast<long long>(b.vol()));
    put(j, "ts", static_cast<long long>(b.ts()));
    bars.push_back(std::move(j));
  }
  return Json{{"ohlc", std::move(bars)}};
}

// Sub-messages are tested for presence and plain numbers for zero, so an empty sub-message shows
// up as an empty object while a zero number leaves no key.
Json market_ff_json(const pb::MarketFullFeed& m) {
  Json j = Json::object();
  if (m.has_ltpc()) j["ltpc"] = ltpc_json(m.ltpc());
  if (m.has_marketlevel()) {
    Json levels = Json::array();
    for (const auto& q : m.marketlevel().bidaskquote()) levels.push_back(quote_json(q));
    j["marketLevel"] = Json{{"bidAskQuote", std::move(levels)}};
  }
  if (m.has_optiongreeks()) j["optionGreeks"] = greeks_json(m.optiongreeks());
  if (m.has_marketohlc()) j["marketOHLC"] = ohlc_json(m.marketohlc());
  put(j, "atp", m.atp());
  put(j, "vtt", static_cast<long long>(m.vtt()));
  put(j, "oi", m.oi());
  put(j, "iv", m.iv());
  put(j, "tbq", m.tbq());
  put(j, "tsq", m.tsq());
  return j;
}

Json index_ff_json(const pb::IndexFullFeed& m) {
  Json j = Json::object();
  if (m.has_ltpc()) j["ltpc"] = ltpc_json(m.ltpc());
  if (m.has_marketohlc()) j["marketOHLC"] = ohlc_json(m.marketohlc());
  return j;
}

// The set member of the union decides the one payload key. The ltpc and firstLevelWithGreeks forms
// are kept in the message, but normalize_feed_message() makes no tick of them, since it reads
// fullFeed alone.
Json feed_json(const pb::Feed& f) {
  Json j = Json::object();
  switch (f.FeedUnion_case()) {
    case pb::Feed::kLtpc:
      j["ltpc"] = ltpc_json(f.ltpc());
      break;
    case pb::Feed::kFullFeed:
      if (f.fullfeed().has_marketff()) j["fullFeed"] = Json{{"marketFF", market_ff_json(f.fullfeed().marketff())}};
      else if (f.fullfeed().has_indexff()) j["fullFeed"] = Json{{"indexFF", index_ff_json(f.fullfeed().indexff())}};
      else j["fullFeed"] = Json::object();
      break;
    case pb::Feed::kFirstLevelWithGreeks: {
      const auto& g = f.firstlevelwithgreeks();
      Json k = Json::object();
      if (g.has_ltpc()) k["ltpc"] = ltpc_json(g.ltpc());
      if (g.has_firstdepth()) k["firstDepth"] = quote_json(g.firstdepth());
      if (g.has_optiongreeks()) k["optionGreeks"] = greeks_json(g.optiongreeks());
      put(k, "vtt", static_cast<long long>(g.vtt()));
      put(k, "oi", g.oi());
      put(k, "iv", g.iv());
      j["firstLevelWithGreeks"] = std::move(k);
      break;
    }
    // With no union member set, the message carries just its requestMode.
    default:
      break;
  }
  j["requestMode"] = pb::RequestMode_Name(f.requestmode());
  return j;
}

// Takes an int because a frame may carry a type number the schema does not list; such a number
// becomes "unknown".
const char* type_name(int type) {
  switch (type) {
    case pb::initial_feed:
      return "initial_feed";
    case pb::live_feed:
      return "live_feed";
    case pb::market_info:
      return "market_info";
    default:
      return "unknown";
  }
}

std::optional<double> num(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
  const Json& v = obj[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_decimal(v.get<std::string>());
  return std::nullopt;
}

// Integers are tested before other numbers, so an epoch time such as 1742185800000 keeps its plain
// digits. Other kinds give an empty text, which the caller takes as no time.
std::string stamp_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return py_str(v);
  return "";
}

// The member `key` of `obj` when it is of the wanted kind; nullptr otherwise.
const Json* member(const Json& obj, const char* key) {
  // The result points into `obj` and lives no longer than it. The callers check the kind of the
  // value themselves.
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// First level whose price on that side is non-zero.
std::optional<double> best(const Json& full, const char* price_key) {
  // Follows marketLevel, then bidAskQuote. Levels priced 0, 101.5 and 101.4 give 101.5; an index
  // feed has no levels and gives nothing.
  const Json* level_list = member(full, "marketLevel");
  if (level_list) level_list = member(*level_list, "bidAskQuote");
  if (!level_list || !level_list->is_array()) return std::nullopt;
  for (const auto& level : *level_list)
    if (auto p = num(level, price_key); p && *p != 0.0) return p;
  return std::nullopt;
}

// Points at the first bar with interval "1d" inside `full`, or is null; entry_tick() stops at the
// same bar.
const Json* day_bar(const Json& full) {
  const Json* bars = member(full, "marketOHLC");
  if (bars) bars = member(*bars, "ohlc");
  if (!bars || !bars->is_array()) return nullptr;
  for (const auto& b : *bars)
    if (b.is_object() && b.value("interval", std::string()) == "1d") return &b;
  return nullptr;
}

}  // namespace

std::string feed_request(std::string_view method, const std::vector<std::string>& instrument_keys,
                         std::string_view mode, std::string_view guid) {
  Json data{{"instrumentKeys", instrument_keys}};
  // An empty mode leaves the key out altogether, as an "unsub" request needs.
  if (!mode.empty()) data["mode"] = std::string(mode);
  return Json{{"guid", std::string(guid)}, {"method", std::string(method)}, {"data", std::move(data)}}.dump();
}

std::vector<Json> decode_feed_frame(std::string_view frame) {
  route_protobuf_log_once();
  pb::FeedFrame response;
  if (!response.ParseFromArray(frame.data(), static_cast<int>(frame.size())))
    throw std::runtime_error("unreadable feed frame (" + std::to_string(frame.size()) + " bytes)");
  std::vector<Json> out;
  // The frame has one time for its instruments, so it is copied into each message; a zero time is
  // left out, like other zero numbers.
  const long long current_ts = static_cast<long long>(response.currentts());
  for (const auto& entry : response.feeds()) {
    Json msg{{"type", type_name(response.type())}, {"feeds", Json{{entry.key(), feed_json(entry.value())}}}};
    if (current_ts != 0) msg["currentTs"] = current_ts;
    out.push_back(std::move(msg));
  }
  return out;
}

std::optional<NormalizedTick> normalize_feed_message(const Json& message) {
  if (!message.is_object() || !message.contains("feeds") || !key_in(message, "feeds").is_object()) return std::nullopt;
  // Instruments that cannot give a tick are passed over, and the first that can ends the loop. A
  // message from decode_feed_frame() holds one instrument, so nothing is dropped there.
  for (const auto& [key, feed] : key_in(message, "feeds").items()) {
    if (!feed.is_object() || !feed.contains("fullFeed") || !key_in(feed, "fullFeed").is_object()) continue;
    const Json& ff = key_in(feed, "fullFeed");
    const Json* full = nullptr;
    if (ff.contains("marketFF") && key_in(ff, "marketFF").is_object()) full = &key_in(ff, "marketFF");
    else if (ff.contains("indexFF") && key_in(ff, "indexFF").is_object()) full = &key_in(ff, "indexFF");
    if (!full || !full->contains("ltpc")) continue;
    const Json& ltpc = key_in(*full, "ltpc");
    const auto ltp = num(ltpc, "ltp");
    // put() left out a zero last price, so an instrument without a trade price ends here.
    if (!ltp) continue;
    NormalizedTick t;
    t.symbol = tick_symbol(key);
    t.ltp = *ltp;
    if (ltpc.contains("ltt")) t.timestamp = stamp_text(key_in(ltpc, "ltt"));
    // Without a usable trade time, the frame's own time stands in.
    if (t.timestamp.empty() && message.contains("currentTs")) t.timestamp = stamp_text(key_in(message, "currentTs"));
    t.time = epoch_ms_tick_time(t.timestamp);
    t.bid = depth_price(best(*full, "bidP"));
    t.ask = depth_price(best(*full, "askP"));
    t.volume = num(*full, "vtt");
    t.oi = num(*full, "oi");
    if (const Json* bar = day_bar(*full)) {
      t.open = num(*bar, "open");
      t.high = num(*bar, "high");
      t.low = num(*bar, "low");
      t.close = num(*bar, "close");
    }
    return t;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- typed

namespace {

// The tick of one instrument as normalize_feed_message reads its message; the
// message leaves out zero numbers, so a zero here is a missing value.
bool entry_tick(const pb::FeedFrame& frame, const pb::FeedEntry& entry, NormalizedTick& t) {
  // The checks down to the last price come before the first write to `t`, so a false return leaves
  // the reused tick as it was and the caller hands nothing on.
  const pb::Feed& feed = entry.value();
  if (feed.FeedUnion_case() != pb::Feed::kFullFeed) return false;
  const pb::FullFeed& ff = feed.fullfeed();
  const bool market = ff.has_marketff();
  if (!market && !ff.has_indexff()) return false;
  const bool has_ltpc = market ? ff.marketff().has_ltpc() : ff.indexff().has_ltpc();
  if (!has_ltpc) return false;
  const pb::LTPC& ltpc = market ? ff.marketff().ltpc() : ff.indexff().ltpc();
  if (ltpc.ltp() == 0.0) return false;
  const std::string_view key = entry.key();
  // "NSE_EQ|ABC123" becomes "NSE:ABC123": the segment is cut at its first underscore, or kept
  // whole if it has none. Writing into t.symbol in place reuses its capacity. The result has to
  // match tick_symbol(), which the JSON path uses.
  if (const auto bar = key.find('|'); bar == std::string_view::npos) {
    t.symbol.assign(key);
  } else {
    const std::string_view segment = key.substr(0, bar);
    t.symbol.assign(segment.substr(0, segment.find('_')));
    t.symbol.push_back(':');
    t.symbol.append(key.substr(bar + 1));
  }
  t.ltp = ltpc.ltp();
  // Same fallback as in the JSON path: the trade time first, then the frame's time.
  const long long ms = ltpc.ltt() != 0 ? static_cast<long long>(ltpc.ltt()) : static_cast<long long>(frame.currentts());
  if (ms != 0) {
    // A 64-bit number needs at most 20 characters with its sign, so to_chars cannot run out of
    // room. It writes no terminator, hence the copy up to `end`.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, ms).ptr;
    t.timestamp.assign(digits, end);
    t.time = Instant(std::chrono::milliseconds(ms));
  } else {
    // The tick still holds the previous instrument's time, which must not pass for this one's.
    t.timestamp.clear();
    t.time.reset();
  }
  const auto present = [](double v) { return v != 0.0 ? std::optional<double>(v) : std::nullopt; };
  // Has to come before the reads below: they set bid, ask and the bar prices just where the frame
  // has them, and an index sets no volume or open interest, so older values would otherwise stay.
  clear_tick_numbers(t);
  const pb::MarketOHLC* bars = nullptr;
  if (market) {
    const pb::MarketFullFeed& m = ff.marketff();
    if (m.has_marketlevel()) {
      // The first level with a non-zero price on each side gives that side.
      bool bid_seen = false, ask_seen = false;
      for (const auto& q : m.marketlevel().bidaskquote()) {
        // The flag marks the side as found whatever depth_price() returns, so a deeper level is
        // not tried in its place; best() picks its level the same way.
        if (!bid_seen && q.bidp() != 0.0) {
          bid_seen = true;
          t.bid = depth_price(q.bidp());
        }
        if (!ask_seen && q.askp() != 0.0) {
          ask_seen = true;
          t.ask = depth_price(q.askp());
        }
      }
    }
    t.volume = present(static_cast<double>(m.vtt()));
    t.oi = present(m.oi());
    if (m.has_marketohlc()) bars = &m.marketohlc();
  } else if (ff.indexff().has_marketohlc()) {
    bars = &ff.indexff().marketohlc();
  }
  if (bars) {
    for (const auto& b : bars->ohlc()) {
      if (b.interval() != "1d") continue;
      t.open = present(b.open());
      t.high = present(b.high());
      t.low = present(b.low());
      t.close = present(b.close());
      break;
    }
  }
  return true;
}

// Room for a frame's messages; a frame that needs more makes the arena allocate further blocks
// from the heap.
constexpr std::size_t ARENA_BLOCK = 256 * 1024;

}  // namespace

// The arena builds frames inside `block` without owning it. Members are built in order and
// destroyed in reverse, so `block` must stay declared before `arena`, and must not be resized
// while the arena lives.
struct FeedDecoder::State {
  std::vector<char> block = std::vector<char>(ARENA_BLOCK);
  google::protobuf::Arena arena;
  State() : arena(options(block)) {}
  static google::protobuf::ArenaOptions options(std::vector<char>& block) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block.data();
    o.initial_block_size = block.size();
    return o;
  }
};

FeedDecoder::FeedDecoder() : state_(std::make_unique<State>()) { route_protobuf_log_once(); }
// Defined here because unique_ptr needs the complete State to delete it, and the header just
// declares that type.
FeedDecoder::~FeedDecoder() = default;

void FeedDecoder::decode(std::string_view bytes, const TickSink& on_tick) {
  // Drops the previous frame at the start of a call, so one that ended in an exception is cleaned
  // up too. The initial block is kept for reuse.
  state_->arena.Reset();
  // The arena owns the frame, so it is not deleted here.
  auto* frame = google::protobuf::Arena::CreateMessage<pb::FeedFrame>(&state_->arena);
  if (!frame->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw std::runtime_error("unreadable feed frame (" + std::to_string(bytes.size()) + " bytes)");
  // Parsing has succeeded by now, so a bad frame hands on no ticks. The next entry overwrites
  // tick_, so a sink must copy what it keeps. It must not call decode() on this decoder either:
  // the reset would free the frame this loop is reading.
  for (const auto& entry : frame->feeds())
    if (entry_tick(*frame, entry, tick_)) on_tick(tick_);
}

}  // namespace kestrelvane::upstox
