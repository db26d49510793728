#include "backtest/backtest_candle_debugger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

// The packaged RapidJSON's PrettyWriter drops its flags argument, so the
// NaN/Infinity tokens are switched on as the default for this file.
#define RAPIDJSON_WRITE_DEFAULT_FLAGS kWriteNanAndInfFlag
#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "data/trade_state.h"
#include "Utils/value.h"
#include "strategy/rule_evaluation.h"

namespace kestrelvane {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger l = get_logger("backtest.backtest_candle_debugger");
  return l;
}

constexpr std::string_view kGroups[] = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"};

const Json* member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

std::string text_or(const Json* v, std::string fallback) {
  if (!v || v->is_null()) return fallback;
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// --- writing -----------------------------------------------------------------

template <class Stream>
using WriterFor = rapidjson::PrettyWriter<Stream, rapidjson::UTF8<>, rapidjson::ASCII<>>;

template <class W>
void put_text(W& w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
template <class W>
void key(W& w, std::string_view k) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }
template <class W>
void put(W& w, const DebugNumber& n) {
  if (n)
    w.Double(*n);
  else
    w.Null();
}
template <class W, class Text>
void put_opt_text(W& w, const std::optional<Text>& s) {
  if (s)
    put_text(w, *s);
  else
    w.Null();
}

template <class W>
void put_json(W& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      w.Null();
      break;
    case Json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case Json::value_t::number_integer:
      w.Int64(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      w.Uint64(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case Json::value_t::string:
      put_text(w, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      w.StartArray();
      for (const Json& e : v) put_json(w, e);
      w.EndArray();
      break;
    case Json::value_t::object:
      w.StartObject();
      for (const auto& [k, e] : v.items()) {
        key(w, k);
        put_json(w, e);
      }
      w.EndObject();
      break;
    default:
      put_text(w, v.dump());
  }
}

template <class W>
void write_record(W& w, const CandleDebugRecord& r) {
  w.StartObject();
  key(w, "bar_index");
  w.Int64(r.bar_index);
  key(w, "time");
  put_text(w, r.time);
  key(w, "spot");
  w.StartObject();
  key(w, "open");
  put(w, r.spot_open);
  key(w, "high");
  put(w, r.spot_high);
  key(w, "low");
  put(w, r.spot_low);
  key(w, "close");
  put(w, r.spot_close);
  w.EndObject();
  key(w, "option");
  if (r.option) {
    w.StartObject();
    key(w, "symbol");
    put_text(w, r.option->symbol);
    key(w, "open");
    put(w, r.option->open);
    key(w, "high");
    put(w, r.option->high);
    key(w, "low");
    put(w, r.option->low);
    key(w, "close");
    put(w, r.option->close);
    key(w, "price_source");
    put_text(w, r.option->price_source);
    w.EndObject();
  } else {
    w.Null();
  }
  key(w, "indicators");
  w.StartObject();
  for (const DebugIndicator& ind : r.indicators) {
    key(w, ind.key);
    if (ind.pair) {
      w.StartObject();
      key(w, "last");
      put(w, ind.last);
      key(w, "prev");
      put(w, ind.prev);
      w.EndObject();
    } else {
      put(w, ind.last);
    }
  }
  w.EndObject();
  key(w, "signal_groups");
  w.StartObject();
  for (const DebugGroup& g : r.signal_groups) {
    key(w, g.name);
    w.StartObject();
    key(w, "confidence");
    put(w, g.confidence);
    key(w, "threshold");
    put(w, g.threshold);
    key(w, "fired");
    w.Bool(g.fired);
    key(w, "rules");
    w.StartArray();
    for (const DebugRule& rule : g.rules) {
      w.StartObject();
      key(w, "index");
      w.Int64(rule.index);
      key(w, "rule");
      put_text(w, rule.rule);
      key(w, "passed");
      w.Bool(rule.passed);
      key(w, "weight");
      put(w, rule.weight);
      key(w, "lhs");
      put(w, rule.lhs);
      key(w, "rhs");
      put(w, rule.rhs);
      key(w, "lhs_shift");
      put_json(w, rule.lhs_shift);
      key(w, "rhs_shift");
      put_json(w, rule.rhs_shift);
      key(w, "detail");
      put_text(w, rule.detail);
      key(w, "error");
      put_opt_text(w, rule.error);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  key(w, "resolved_signal");
  put_text(w, r.resolved_signal);
  key(w, "bt_override");
  put_text(w, r.bt_override);
  key(w, "explanation");
  put_text(w, r.explanation);
  key(w, "action");
  put_text(w, r.action);
  key(w, "position");
  w.StartObject();
  key(w, "current");
  put_opt_text(w, r.position.current);
  key(w, "entry_time");
  put_opt_text(w, r.position.entry_time);
  key(w, "entry_spot");
  put(w, r.position.entry_spot);
  key(w, "entry_option");
  put(w, r.position.entry_option);
  key(w, "strike");
  if (r.position.strike)
    w.Int64(*r.position.strike);
  else
    w.Null();
  key(w, "bars_in_trade");
  w.Int64(r.position.bars_in_trade);
  key(w, "buy_price");
  put(w, r.position.buy_price);
  key(w, "trailing_high");
  put(w, r.position.trailing_high);
  w.EndObject();
  key(w, "skip_reason");
  put_opt_text(w, r.skip_reason);
  key(w, "tp_sl");
  w.StartObject();
  key(w, "tp_price");
  put(w, r.tp_sl.tp_price);
  key(w, "sl_price");
  put(w, r.tp_sl.sl_price);
  key(w, "trailing_sl_price");
  put(w, r.tp_sl.trailing_sl_price);
  key(w, "index_sl_level");
  put(w, r.tp_sl.index_sl_level);
  key(w, "current_option_price");
  put(w, r.tp_sl.current_option_price);
  key(w, "tp_hit");
  w.Bool(r.tp_sl.tp_hit);
  key(w, "sl_hit");
  w.Bool(r.tp_sl.sl_hit);
  key(w, "trailing_sl_hit");
  w.Bool(r.tp_sl.trailing_sl_hit);
  key(w, "index_sl_hit");
  w.Bool(r.tp_sl.index_sl_hit);
  w.EndObject();
  w.EndObject();
}

template <class Stream>
void write_file(Stream& out, const std::vector<DebugRecordPtr>& records, const DateTime& generated_at);

// The writer's text appended straight to a string: the same layout, escapes
// and numbers as WriterFor (indent 2, ASCII, NaN and infinities as tokens),
// every line after the first indented by `margin` more, as a record stands
// in the file's list of candles. A record's text is most of the debugger's
// work, and this writes it without a buffer of its own or a pass to indent it.
class ListedWriter {
 public:
  // Appends to `out`; the text is there once the writer is gone.
  ListedWriter(std::string& out, std::size_t margin) : out_(out), margin_(margin), scratch_(scratch()) {}
  ~ListedWriter() { out_.append(scratch_.data.get(), size_); }
  ListedWriter(const ListedWriter&) = delete;
  ListedWriter& operator=(const ListedWriter&) = delete;

  bool Null() { return put_word("null"); }
  bool Bool(bool b) { return put_word(b ? std::string_view("true") : std::string_view("false")); }
  bool Int64(std::int64_t i) {
    char buffer[24];
    return put_word(std::string_view(buffer, static_cast<std::size_t>(rapidjson::internal::i64toa(i, buffer) - buffer)));
  }
  bool Uint64(std::uint64_t u) {
    char buffer[24];
    return put_word(std::string_view(buffer, static_cast<std::size_t>(rapidjson::internal::u64toa(u, buffer) - buffer)));
  }
  bool Double(double d) {
    if (std::isnan(d)) return put_word("NaN");
    if (std::isinf(d)) return put_word(d < 0 ? std::string_view("-Infinity") : std::string_view("Infinity"));
    // Records repeat most numbers (weights, thresholds, confidences, a bar's
    // prices): the text of a number seen lately is taken from a small table
    // keyed by its bits, the same bits always giving the same text.
    struct Spelled {
      std::uint64_t bits = 0;
      std::uint8_t length = 0;  // 0: empty
      char text[25];
    };
    thread_local std::array<Spelled, 512> spelled{};
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Spelled& slot = spelled[(bits * 0x9E3779B97F4A7C15ull) >> 55];
    if (slot.length == 0 || slot.bits != bits) {
      slot.bits = bits;
      slot.length = static_cast<std::uint8_t>(rapidjson::internal::dtoa(d, slot.text) - slot.text);
    }
    return put_word(std::string_view(slot.text, slot.length));
  }
  bool Key(const char* text, rapidjson::SizeType length) { return String(text, length); }
  bool String(const char* text, rapidjson::SizeType length) {
    prefix();
    put_string(std::string_view(text, length));
    return true;
  }
  bool StartObject() { return start('{', false); }
  bool EndObject() { return end('}'); }
  bool StartArray() { return start('[', true); }
  bool EndArray() { return end(']'); }

 private:
  struct Level {
    bool in_array;
    std::size_t values;
  };

  // The text is made in a buffer of the thread that keeps its room from one
  // record to the next and is never filled ahead, then appended whole.
  struct Scratch {
    std::unique_ptr<char[]> data;
    std::size_t room = 0;
  };
  static Scratch& scratch() {
    thread_local Scratch buffer;
    return buffer;
  }
  // Room for n more bytes at size_.
  char* room(std::size_t n) {
    if (size_ + n > scratch_.room) [[unlikely]]
      grow(n);
    return scratch_.data.get() + size_;
  }
  void grow(std::size_t n) {
    const std::size_t grown = std::max(scratch_.room * 2, size_ + n + 4096);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (size_) std::memcpy(bigger.get(), scratch_.data.get(), size_);
    scratch_.data = std::move(bigger);
    scratch_.room = grown;
  }
  void put(std::string_view bytes) {
    char* at = room(bytes.size());
    // Most pieces are a few bytes: a call to memcpy would cost more than they do.
    if (bytes.size() <= 16)
      for (char c : bytes) *at++ = c;
    else
      std::memcpy(at, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void newline() {
    const std::size_t indent = margin_ + 2 * levels_.size();
    char* at = room(indent + 1);
    *at++ = '\n';
    for (std::size_t k = 0; k < indent; ++k) *at++ = ' ';
    size_ += indent + 1;
  }
  // What goes before a value: the comma, line and indent of a list entry or
  // a key, the colon before a key's value.
  void prefix() {
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.in_array && level.values % 2 == 1) {
      put(": ");
    } else {
      if (level.values > 0) put(',');
      newline();
    }
    ++level.values;
  }
  bool put_word(std::string_view word) {
    prefix();
    put(word);
    return true;
  }
  bool start(char open, bool in_array) {
    prefix();
    levels_.push_back(Level{in_array, 0});
    put(open);
    return true;
  }
  bool end(char close) {
    const bool empty = levels_.back().values == 0;
    levels_.pop_back();
    if (!empty) newline();
    put(close);
    return true;
  }
  // Quoted and escaped; any text that is not well-formed UTF-8 goes through
  // the writer itself, so even its failures come out the same.
  void put_string(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Room for the longest form: six bytes for each byte of the text.
    char* const start = room(2 + 6 * text.size());
    char* o = start;
    *o++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    auto unicode = [&](unsigned unit) {
      o[0] = '\\';
      o[1] = 'u';
      o[2] = hex[(unit >> 12) & 15];
      o[3] = hex[(unit >> 8) & 15];
      o[4] = hex[(unit >> 4) & 15];
      o[5] = hex[unit & 15];
      o += 6;
    };
    auto continuation = [&](const unsigned char* at, unsigned char low, unsigned char high) {
      return at < end && *at >= low && *at <= high;
    };
    while (p < end) {
      const unsigned char c = *p;
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        *o++ = static_cast<char>(c);
        ++p;
        continue;
      }
      if (c < 0x80) {
        char short_form = 0;
        switch (c) {
          case '"': short_form = '"'; break;
          case '\\': short_form = '\\'; break;
          case '\b': short_form = 'b'; break;
          case '\f': short_form = 'f'; break;
          case '\n': short_form = 'n'; break;
          case '\r': short_form = 'r'; break;
          case '\t': short_form = 't'; break;
          default: break;
        }
        if (short_form) {
          *o++ = '\\';
          *o++ = short_form;
        } else {
          unicode(c);
        }
        ++p;
        continue;
      }
      // Well-formed sequences only: the lead byte fixes the first
      // continuation byte's range (no overlong forms, surrogates or code
      // points past U+10FFFF).
      unsigned cp = 0;
      std::size_t tail = 0;
      unsigned char low = 0x80, high = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) cp = c & 0x1F, tail = 1;
      else if (c == 0xE0) cp = c & 0x0F, tail = 2, low = 0xA0;
      else if (c == 0xED) cp = c & 0x0F, tail = 2, high = 0x9F;
      else if (c >= 0xE1 && c <= 0xEF) cp = c & 0x0F, tail = 2;
      else if (c == 0xF0) cp = c & 0x07, tail = 3, low = 0x90;
      else if (c == 0xF4) cp = c & 0x07, tail = 3, high = 0x8F;
      else if (c >= 0xF1 && c <= 0xF3) cp = c & 0x07, tail = 3;
      bool formed = tail > 0 && continuation(p + 1, low, high);
      for (std::size_t k = 2; formed && k <= tail; ++k) formed = continuation(p + k, 0x80, 0xBF);
      if (!formed) {
        put_through_writer(text);
        return;
      }
      for (std::size_t k = 1; k <= tail; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
      p += tail + 1;
      if (cp <= 0xFFFF) {
        unicode(cp);
      } else {
        const unsigned s = cp - 0x10000;
        unicode((s >> 10) + 0xD800);
        unicode((s & 0x3FF) + 0xDC00);
      }
    }
    *o++ = '"';
    size_ += static_cast<std::size_t>(o - start);
  }
  void put_through_writer(std::string_view text) {
    thread_local rapidjson::StringBuffer buffer;
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> w(buffer);
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    put(std::string_view(buffer.GetString(), buffer.GetSize()));
  }

  std::string& out_;
  std::size_t size_ = 0;  // bytes of the text in the scratch buffer
  const std::size_t margin_;
  Scratch& scratch_;
  std::vector<Level> levels_;
};

std::string generated_at_text(const DateTime& t) {
  std::string text = t.strftime("%Y-%m-%dT%H:%M:%S");
  if (const auto off = t.utc_offset()) {
    const long long s = off->count();
    const long long a = s < 0 ? -s : s;
    text += fmt::format("{}{:02}:{:02}", s < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return text;
}

// --- reading -------------------------------------------------------------------

using Value = rapidjson::Value;

const Value* find(const Value& obj, const char* k) {
  if (!obj.IsObject()) return nullptr;
  const auto it = obj.FindMember(k);
  if (it == obj.MemberEnd() || it->value.IsNull()) return nullptr;
  return &it->value;
}
DebugNumber num(const Value& obj, const char* k) {
  const Value* v = find(obj, k);
  return v && v->IsNumber() ? DebugNumber(v->GetDouble()) : std::nullopt;
}
std::optional<std::string> str(const Value& obj, const char* k) {
  const Value* v = find(obj, k);
  return v && v->IsString() ? std::optional<std::string>(std::string(v->GetString(), v->GetStringLength()))
                            : std::nullopt;
}
bool flag(const Value& obj, const char* k) {
  const Value* v = find(obj, k);
  return v && v->IsBool() && v->GetBool();
}
std::optional<long long> whole(const Value& obj, const char* k) {
  const Value* v = find(obj, k);
  if (!v) return std::nullopt;
  if (v->IsInt64()) return v->GetInt64();
  if (v->IsNumber()) return checked_whole(v->GetDouble());
  return std::nullopt;
}
Json to_json(const Value& v) {
  if (v.IsNull()) return nullptr;
  if (v.IsBool()) return v.GetBool();
  if (v.IsInt64()) return v.GetInt64();
  if (v.IsUint64()) return v.GetUint64();
  if (v.IsNumber()) return v.GetDouble();
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsArray()) {
    Json a = Json::array();
    for (const Value& e : v.GetArray()) a.push_back(to_json(e));
    return a;
  }
  Json o = Json::object();
  for (const auto& m : v.GetObject()) o[std::string(m.name.GetString(), m.name.GetStringLength())] = to_json(m.value);
  return o;
}

// `summary`: without the indicators and the groups' rules (the table's share).
CandleDebugRecord read_record(const Value& v, bool summary = false) {
  CandleDebugRecord r;
  r.bar_index = whole(v, "bar_index").value_or(0);
  r.time = str(v, "time").value_or("");
  if (const Value* spot = find(v, "spot")) {
    r.spot_open = num(*spot, "open");
    r.spot_high = num(*spot, "high");
    r.spot_low = num(*spot, "low");
    r.spot_close = num(*spot, "close");
  }
  if (const Value* o = find(v, "option"); o && o->IsObject()) {
    DebugOptionBlock b;
    b.symbol = str(*o, "symbol").value_or("");
    b.open = num(*o, "open");
    b.high = num(*o, "high");
    b.low = num(*o, "low");
    b.close = num(*o, "close");
    b.price_source = str(*o, "price_source").value_or("");
    r.option = std::move(b);
  }
  if (const Value* inds = summary ? nullptr : find(v, "indicators"); inds && inds->IsObject()) {
    for (const auto& m : inds->GetObject()) {
      DebugIndicator ind;
      ind.key.assign(m.name.GetString(), m.name.GetStringLength());
      if (m.value.IsObject()) {
        ind.last = num(m.value, "last");
        ind.prev = num(m.value, "prev");
      } else {
        ind.pair = false;
        if (m.value.IsNumber()) ind.last = m.value.GetDouble();
      }
      r.indicators.push_back(std::move(ind));
    }
  }
  if (const Value* groups = find(v, "signal_groups"); groups && groups->IsObject()) {
    for (const auto& m : groups->GetObject()) {
      DebugGroup g;
      g.name.assign(m.name.GetString(), m.name.GetStringLength());
      g.confidence = num(m.value, "confidence");
      g.threshold = num(m.value, "threshold");
      g.fired = flag(m.value, "fired");
      if (const Value* rules = summary ? nullptr : find(m.value, "rules"); rules && rules->IsArray()) {
        for (const Value& rv : rules->GetArray()) {
          DebugRule rule;
          rule.index = whole(rv, "index").value_or(0);
          rule.rule = str(rv, "rule").value_or("?");
          rule.passed = flag(rv, "passed");
          rule.weight = num(rv, "weight");
          rule.lhs = num(rv, "lhs");
          rule.rhs = num(rv, "rhs");
          const Value* ls = find(rv, "lhs_shift");
          const Value* rs = find(rv, "rhs_shift");
          rule.lhs_shift = ls ? to_json(*ls) : Json(0);
          rule.rhs_shift = rs ? to_json(*rs) : Json(0);
          rule.detail = str(rv, "detail").value_or("");
          rule.error = str(rv, "error");
          g.rules.push_back(std::move(rule));
        }
      }
      r.signal_groups.push_back(std::move(g));
    }
  }
  r.resolved_signal = str(v, "resolved_signal").value_or("WAIT");
  r.bt_override = str(v, "bt_override").value_or("");
  r.explanation = str(v, "explanation").value_or("");
  r.action = str(v, "action").value_or("");
  if (const Value* p = find(v, "position")) {
    r.position.current = str(*p, "current");
    r.position.entry_time = str(*p, "entry_time");
    r.position.entry_spot = num(*p, "entry_spot");
    r.position.entry_option = num(*p, "entry_option");
    r.position.strike = whole(*p, "strike");
    r.position.bars_in_trade = whole(*p, "bars_in_trade").value_or(0);
    r.position.buy_price = num(*p, "buy_price");
    r.position.trailing_high = num(*p, "trailing_high");
  }
  r.skip_reason = str(v, "skip_reason");
  if (const Value* t = find(v, "tp_sl")) {
    r.tp_sl.tp_price = num(*t, "tp_price");
    r.tp_sl.sl_price = num(*t, "sl_price");
    r.tp_sl.trailing_sl_price = num(*t, "trailing_sl_price");
    r.tp_sl.index_sl_level = num(*t, "index_sl_level");
    r.tp_sl.current_option_price = num(*t, "current_option_price");
    r.tp_sl.tp_hit = flag(*t, "tp_hit");
    r.tp_sl.sl_hit = flag(*t, "sl_hit");
    r.tp_sl.trailing_sl_hit = flag(*t, "trailing_sl_hit");
    r.tp_sl.index_sl_hit = flag(*t, "index_sl_hit");
  }
  return r;
}

// --- the file on disk ------------------------------------------------------------

std::string errno_text(int e) { return std::system_category().message(e); }

// A fresh file beside `target`, created exclusively with mode 0600.
std::pair<int, fs::path> create_temp_beside(const fs::path& target) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = target;
    tmp += fmt::format(".tmp{:08x}", rd());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, tmp};
    if (errno != EEXIST) throw std::runtime_error(errno_text(errno));
  }
  throw std::runtime_error("no free temporary name");
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A RapidJSON output stream onto a file descriptor, so the file is written as
// it is produced instead of being built whole in memory first.
class FdStream {
 public:
  using Ch = char;
  explicit FdStream(int fd) : fd_(fd), buf_(1 << 16) {}
  void Put(char c) {
    if (n_ == buf_.size()) Flush();
    buf_[n_++] = c;
  }
  // The writer asks for room before a run of unchecked characters, so the
  // file's bulk is written without a test per character.
  void Reserve(std::size_t count) {
    if (buf_.size() - n_ >= count) return;
    Flush();
    if (buf_.size() < count) buf_.resize(count);
  }
  void PutUnchecked(char c) { buf_[n_++] = c; }
  void Flush() {
    write_all(fd_, std::string_view(buf_.data(), n_));
    n_ = 0;
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t n_ = 0;
};

// Found by argument-dependent lookup from inside RapidJSON's writer.
inline void PutReserve(FdStream& s, std::size_t count) { s.Reserve(count); }
inline void PutUnsafe(FdStream& s, char c) { s.PutUnchecked(c); }

fs::path numbered(const fs::path& path, int n) {
  fs::path p = path.parent_path() / (path.stem().string() + "_" + std::to_string(n) + path.extension().string());
  return p;
}

}  // namespace

// --- _r and _dt_str ---

double _r(double x) { return std::isfinite(x) ? round_half_even(x, 4) : x; }

DebugNumber _r(const Json& v) {
  if (v.is_boolean() || !v.is_number()) return std::nullopt;
  return _r(v.get<double>());
}

namespace {

// Made for every record: the digits written straight, the zone (rare) as strftime writes it.
template <class Text>
void assign_dt(Text& out, const DateTime& t) {
  const int year = t.year();
  if (year < 0 || year > 9999) {
    out.assign(t.strftime("%Y-%m-%d %H:%M:%S%z"));
    return;
  }
  char text[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', ' ', '0', '0', ':', '0', '0', ':', '0', '0'};
  auto two = [&](std::size_t at, unsigned v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, static_cast<unsigned>(year) / 100);
  two(2, static_cast<unsigned>(year) % 100);
  two(5, t.month());
  two(8, t.day());
  two(11, static_cast<unsigned>(t.hour()));
  two(14, static_cast<unsigned>(t.minute()));
  two(17, static_cast<unsigned>(t.second()));
  out.assign(text, sizeof text);
  if (t.utc_offset()) out.append(t.strftime("%z"));
}

}  // namespace

std::string _dt_str(const DateTime& t) {
  std::string out;
  assign_dt(out, t);
  return out;
}
std::optional<std::string> _dt_str(const std::optional<DateTime>& t) {
  return t ? std::optional<std::string>(_dt_str(*t)) : std::nullopt;
}

// --- CandleDebugger ---

CandleDebugger::CandleDebugger(bool debug_mode_, std::size_t max_candles_)
    : debug_mode(debug_mode_), max_candles(max_candles_) {}

struct CandleDebugger::Pending {
  // Made only to measure what a record takes, then let go of.
  bool sizing = false;
  DateTime time;
  double open = 0, high = 0, low = 0, close = 0;
  // A result with an evaluation's typed view goes over as the few values its
  // record is made from (`config` set), so that the evaluation itself can be
  // reused at once; any other result goes over whole.
  SignalResultPtr result;
  bool available = false;
  std::string signal_value;
  std::optional<std::string> bt_override;
  double threshold = 0.0;
  std::shared_ptr<const EngineConfig> config;
  HeldPosition held = HeldPosition::Flat;
  double min_confidence = 0.0;
  std::array<bool, GROUP_COUNT> fired{};
  std::array<double, GROUP_COUNT> confidence{};
  std::array<std::uint32_t, GROUP_COUNT> rules{};
  std::size_t first_rule = 0;  // in the batch's outcomes
  std::size_t first_indicator = 0;
  std::size_t indicators = 0;
  std::string action;
  std::optional<std::string> current;  // the trade state's position
  std::optional<double> buy_price;
  DebugPositionInput position;
  std::optional<std::string> skip_reason;
  std::optional<DebugOptionBlock> option;
  std::optional<DebugTpSl> tp_sl;
};

struct CandleDebugger::PendingIndicator {
  const std::string* key = nullptr;  // held by the debugger
  std::optional<double> last, prev;
};

// Bars go over to the worker a batch at a time; a batch comes back emptied
// with its room, so a bar taken down costs no allocation.
struct CandleDebugger::Batch {
  std::vector<Pending> bars;
  std::vector<RuleOutcome> outcomes;
  std::vector<PendingIndicator> indicators;
  void clear() {
    bars.clear();
    outcomes.clear();
    indicators.clear();
  }
  // Where the next bar's values start, to take them out again when the bar
  // cannot go over whole.
  struct Mark {
    std::size_t bars, outcomes, indicators;
  };
  Mark mark() const { return Mark{bars.size(), outcomes.size(), indicators.size()}; }
  void back_to(const Mark& m) {
    bars.erase(bars.begin() + static_cast<std::ptrdiff_t>(m.bars), bars.end());
    outcomes.erase(outcomes.begin() + static_cast<std::ptrdiff_t>(m.outcomes), outcomes.end());
    indicators.erase(indicators.begin() + static_cast<std::ptrdiff_t>(m.indicators), indicators.end());
  }
};

// Records are made one after another and let go of together, so a block
// hands out its memory in order and takes none of it back; a block lives as
// long as any of its records. The memory is asked for in huge pages where the
// system gives them: the records of a run fill a hundred megabytes or more,
// and taking them a small page at a time costs the worker more than making
// the records does.
class CandleDebugger::RecordBlock final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kSize = std::size_t{4} << 20;
  // More than one record takes: a record that does not fit takes the rest from the heap.
  static constexpr std::size_t kHeadroom = std::size_t{64} << 10;
  // What records may take of a fresh block's own memory.
  static constexpr std::size_t kRoom = kSize - kHeadroom;

  RecordBlock() {
    records_.reserve(2048);
    const std::size_t mapped = kSize + kHuge;
    void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;  // every record's memory then comes from the heap
    // Aligned to a huge page, the rest of the mapping given back.
    const auto at = reinterpret_cast<std::uintptr_t>(map);
    const std::uintptr_t aligned = (at + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
    if (aligned > at) ::munmap(map, aligned - at);
    if (const std::uintptr_t end = at + mapped; end > aligned + kSize)
      ::munmap(reinterpret_cast<void*>(aligned + kSize), end - aligned - kSize);
    base_ = reinterpret_cast<char*>(aligned);
    ::madvise(base_, kSize, MADV_HUGEPAGE);
  }
  ~RecordBlock() override {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) (*it)->~CandleDebugRecord();
    if (base_) ::munmap(base_, kSize);
  }
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;

  // Whether the next record should go into a new block.
  bool spent() const { return base_ && used_ + kHeadroom > kSize; }
  std::size_t used() const { return used_; }
  // What records may still take of the block's own memory.
  std::size_t room() const { return base_ && used_ + kHeadroom < kSize ? kRoom - used_ : 0; }
  // Has the system hand over every page now rather than on first use.
  void touch() {
    if (!base_) return;
    for (std::size_t at = 0; at < kSize; at += 4096) static_cast<volatile char*>(base_)[at] = 0;
  }

  // An empty record whose texts and lists take their memory from this block.
  CandleDebugRecord& make() {
    void* at = allocate(sizeof(CandleDebugRecord), alignof(CandleDebugRecord));
    auto* r = new (at) CandleDebugRecord{.time = DebugText(this),
                                         .indicators = DebugList<DebugIndicator>(this),
                                         .signal_groups = DebugList<DebugGroup>(this),
                                         .resolved_signal = DebugText("WAIT", this),
                                         .bt_override = DebugText(this),
                                         .explanation = DebugText(this),
                                         .action = DebugText(this)};
    try {
      records_.push_back(r);
    } catch (...) {
      r->~CandleDebugRecord();
      throw;
    }
    return *r;
  }

 private:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  bool owns(const void* p) const {
    const char* c = static_cast<const char*>(p);
    return base_ && c >= base_ && c < base_ + kSize;
  }
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    const std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
    if (base_ && at + bytes <= kSize) {
      used_ = at + bytes;
      return base_ + at;
    }
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    if (!owns(p)) std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  char* base_ = nullptr;
  std::size_t used_ = 0;
  std::vector<CandleDebugRecord*> records_;
};

// The records are made here, off the replay thread, in the order the bars came.
class CandleDebugger::Worker {
 public:
  explicit Worker(CandleDebugger& owner) : owner_(owner), thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Replay thread: bars go over in batches, so the lock is taken seldom, and
  // a batch goes over whole, its bars not moved again. A bar is put into
  // filling() in place, then added().
  Batch& filling() {
    if (batch_.bars.capacity() < kBatch) batch_.bars.reserve(kBatch);
    return batch_;
  }
  void added() {
    if (batch_.bars.size() >= kBatch) hand_over();
  }
  // Replay thread: what was added goes over now.
  void flush() { hand_over(); }

  // Worker: what one bar's record took and the room left in its block; the
  // memory of the records to come is readied from then on.
  void measured(std::size_t bytes, std::size_t room) {
    std::lock_guard lock(mutex_);
    evaluated_bytes_ = std::max<std::size_t>(1, bytes);
    readied_ = room;
  }
  // Worker: the block the next records go into.
  std::shared_ptr<RecordBlock> next_block() {
    {
      std::lock_guard lock(mutex_);
      if (!ready_.empty()) {
        std::shared_ptr<RecordBlock> block = std::move(ready_.front());
        ready_.pop_front();
        return block;
      }
    }
    auto block = std::make_shared<RecordBlock>();
    std::lock_guard lock(mutex_);
    if (evaluated_bytes_) readied_ += block->room();
    return block;
  }

  // Replay thread: returns once every bar added so far has been built.
  void finish() {
    hand_over();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return inbox_.empty() && !busy_; });
  }

 private:
  static constexpr std::size_t kBatch = 256;
  // Batches on their way at most: a replay thread ahead of the worker waits
  // for one to come back rather than take fresh memory for every bar.
  static constexpr std::size_t kOnTheirWay = 4;

  void hand_over() {
    if (batch_.bars.empty()) return;
    {
      std::unique_lock lock(mutex_);
      inbox_.push_back(std::move(batch_));
      wake_.notify_one();
      auto room_for_more = [&] { return inbox_.size() + (busy_ ? 1 : 0) <= kOnTheirWay; };
      // While it waits for the worker, this thread readies the memory the records will take.
      while (!room_for_more() && wants_block()) ready_one(lock);
      returned_.wait(lock, room_for_more);
      // An emptied batch back from the worker keeps its room.
      if (!spare_.empty()) {
        batch_ = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    batch_.clear();
  }

  // With the lock held.
  bool wants_block() const {
    if (evaluated_bytes_ == 0) return false;
    // A bar skipped without an evaluation has a record of little besides its own fields.
    const double evaluated = static_cast<double>(owner_._skipped_evaluated.load(std::memory_order_relaxed));
    const double plain = static_cast<double>(owner_._skipped_plain.load(std::memory_order_relaxed));
    const double share = evaluated / std::max(1.0, evaluated + plain);
    const double each = share * static_cast<double>(evaluated_bytes_) + (1 - share) * sizeof(CandleDebugRecord);
    // A rough guess: its last tenth is left to be taken as needed rather than readied in vain.
    return static_cast<double>(readied_) < 0.9 * each * static_cast<double>(owner_.max_candles);
  }
  // One more block readied, made with the lock let go.
  void ready_one(std::unique_lock<std::mutex>& lock) {
    readied_ += RecordBlock::kRoom;
    lock.unlock();
    std::shared_ptr<RecordBlock> block;
    try {
      block = std::make_shared<RecordBlock>();
      if (block->room() > 0)
        block->touch();
      else
        block.reset();  // no memory of its own to ready
    } catch (const std::exception& e) {
      log().debug("[CandleDebugger] no memory readied ahead: {}", e.what());
    }
    lock.lock();
    if (block)
      ready_.push_back(std::move(block));
    else
      evaluated_bytes_ = 0;
  }

  void run() {
    Batch batch;
    bool built = false;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (built) spare_.push_back(std::move(batch));
        built = false;
        busy_ = false;
        returned_.notify_one();
        idle_.notify_all();
        // Nothing to build yet: the memory of the records to come is made
        // ready a block at a time, each time looking for bars first.
        if (inbox_.empty() && !stop_ && wants_block()) {
          ready_one(lock);
          continue;
        }
        wake_.wait(lock, [&] { return stop_ || !inbox_.empty(); });
        if (inbox_.empty()) return;
        batch = std::move(inbox_.front());
        inbox_.pop_front();
        busy_ = true;
      }
      for (const Pending& bar : batch.bars) owner_.build(bar, batch, *this);
      batch.clear();  // lets go of the bars' results before the lock is taken
      built = true;
    }
  }

  CandleDebugger& owner_;
  Batch batch_;  // replay thread only
  std::mutex mutex_;
  std::condition_variable wake_, idle_, returned_;
  std::deque<Batch> inbox_;
  std::vector<Batch> spare_;
  bool busy_ = false;
  bool stop_ = false;
  // Blocks made and touched ahead, while the worker had nothing to build or
  // the replay thread waited for it, so that records take memory the system
  // has already handed over: as much as the records to come are likely to
  // take, from what one bar's record took and the share of bars skipped so
  // far that had an evaluation.
  std::deque<std::shared_ptr<RecordBlock>> ready_;
  std::size_t evaluated_bytes_ = 0;  // 0: nothing measured, nothing readied
  std::size_t readied_ = 0;          // bytes of records the blocks made since can hold
  std::thread thread_;  // last: starts once the rest is in place
};

struct CandleDebugger::Spool {
  int fd = -1;
  bool failed = false;
  std::uint64_t written = 0;         // bytes in the file
  std::string pending;               // bytes not yet in it
  std::deque<std::uint64_t> starts;  // where each kept entry's text starts

  Spool() {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) {
      failed = true;
      return;
    }
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string name = (dir / "kestrel_debug_XXXXXX").string();
      fd = ::mkstemp(name.data());
      if (fd >= 0) ::unlink(name.c_str());
    }
    failed = fd < 0;
  }
  ~Spool() {
    if (fd >= 0) ::close(fd);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The worker: each text goes in after a comma, as every record but the
  // file's first stands in its list.
  void add(const CandleDebugRecord& r) {
    if (failed) return;
    starts.push_back(written + pending.size());
    pending += ",\n    ";
    {
      ListedWriter w(pending, 4);
      write_record(w, r);
    }
    if (pending.size() >= (1u << 20)) flush();
  }
  void flush() {
    if (failed || pending.empty()) return;
    try {
      write_all(fd, pending);
      written += pending.size();
      pending.clear();
    } catch (const std::exception& e) {
      log().warning("[CandleDebugger] The temporary record file failed, the save writes the records: {}", e.what());
      failed = true;
    }
  }

  // The file's text into `out`: the writer's head and tail around the kept
  // texts. False (nothing written) when the texts are not all there. With
  // `to_disk` each piece is handed to the disk as soon as it is copied.
  bool copy_file(int out, std::size_t records, const DateTime& generated_at, bool to_disk) {
    flush();
    if (failed || records == 0 || starts.size() != records) return false;
    // The head and tail the writer gives a list holding one placeholder value.
    rapidjson::StringBuffer buf;
    {
      WriterFor<rapidjson::StringBuffer> w(buf);
      w.SetIndent(' ', 2);
      w.StartObject();
      key(w, "meta");
      w.StartObject();
      key(w, "total_candles");
      w.Int64(static_cast<long long>(records));
      key(w, "generated_at");
      put_text(w, generated_at_text(generated_at));
      w.EndObject();
      key(w, "candles");
      w.StartArray();
      w.RawValue("0", 1, rapidjson::kNumberType);
      w.EndArray();
      w.EndObject();
    }
    const std::string_view whole(buf.GetString(), buf.GetSize());
    const std::size_t at = whole.rfind("\n    0");
    if (at == std::string_view::npos) return false;
    write_all(out, whole.substr(0, at));
    // The first kept text without its comma.
    off_t from = static_cast<off_t>(starts.front() + 1);
    const off_t end = static_cast<off_t>(written);
    // In pieces, so that the save's closing fsync waits for the last pieces only.
    constexpr off_t kPiece = off_t{16} << 20;
    while (from < end) {
      const off_t placed = to_disk ? ::lseek(out, 0, SEEK_CUR) : -1;
      const ssize_t n = ::copy_file_range(fd, &from, out, nullptr, static_cast<std::size_t>(std::min(end - from, kPiece)), 0);
      if (n > 0) {
        if (placed >= 0) ::sync_file_range(out, placed, n, SYNC_FILE_RANGE_WRITE);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) throw std::runtime_error("the temporary record file ended early");
      // No copy between these files in the kernel: through a buffer.
      std::vector<char> chunk(1 << 20);
      while (from < end) {
        const std::size_t want = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(end - from));
        const ssize_t got = ::pread(fd, chunk.data(), want, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error(got == 0 ? "the temporary record file ended early" : errno_text(errno));
        write_all(out, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        from += got;
      }
    }
    write_all(out, whole.substr(at + 6));
    return true;
  }
};

// The worker goes first: it may still be writing records into this object.
CandleDebugger::~CandleDebugger() { _worker.reset(); }

void CandleDebugger::finish() const {
  if (_worker) _worker->finish();
}

template <class Fill>
void CandleDebugger::take_down(Fill&& fill) {
  if (!_worker) _worker = std::make_unique<Worker>(*this);
  Batch& batch = _worker->filling();
  const Batch::Mark mark = batch.mark();
  try {
    fill(batch.bars.emplace_back(), batch);
  } catch (...) {
    // The bar goes over whole or not at all.
    batch.back_to(mark);
    throw;
  }
}

void CandleDebugger::record(const DateTime& time, double open, double high, double low, double close,
                            const SignalResultPtr& sr, std::string_view action, const TradeState& state,
                            const DebugPositionInput& pos, const std::optional<std::string>& skip_reason,
                            std::optional<DebugOptionBlock> option, std::optional<DebugTpSl> tp_sl,
                            std::shared_ptr<const EvaluatedView> view) {
  if (!debug_mode) return;
  _recording = true;
  try {
    take_down([&](Pending& bar, Batch& batch) {
      bar.time = time;
      bar.open = open;
      bar.high = high;
      bar.low = low;
      bar.close = close;
      if (sr && view)
        take_typed(bar, batch, *sr, *view);
      else
        bar.result = sr;
      bar.action.assign(action);
      bar.current = state.current_position();
      bar.buy_price = state.current_buy_price();
      bar.position = pos;
      bar.skip_reason = skip_reason;
      bar.option = std::move(option);
      bar.tp_sl = tp_sl;
    });
    _worker->added();
  } catch (const std::exception& e) {
    log().debug("[CandleDebugger.record] skipped: {}", e.what());
  }
}

void CandleDebugger::take_typed(Pending& bar, Batch& batch, const SignalResult& sr, const EvaluatedView& view) {
  bar.available = sr.available;
  bar.signal_value = sr.signal_value;
  bar.bt_override = sr.bt_override;
  bar.threshold = sr.threshold;
  bar.config = view.evaluated_config();
  bar.held = view.held_position();
  bar.min_confidence = view.minimum_confidence();
  for (std::size_t g = 0; g < GROUP_COUNT; ++g) {
    bar.fired[g] = view.group_fired(g);
    bar.confidence[g] = view.group_confidence(g);
    const std::size_t rules = sr.available ? view.rule_count(g) : 0;
    bar.rules[g] = static_cast<std::uint32_t>(rules);
    for (std::size_t k = 0; k < rules; ++k) batch.outcomes.push_back(view.rule_outcome(g, k));
  }
  bar.first_rule = batch.outcomes.size();
  for (std::size_t g = 0; g < GROUP_COUNT; ++g) bar.first_rule -= bar.rules[g];
  bar.first_indicator = batch.indicators.size();
  bar.indicators = view.indicator_count();
  for (std::size_t i = 0; i < bar.indicators; ++i) {
    const auto [last, prev] = view.indicator_last_prev(i);
    batch.indicators.push_back(PendingIndicator{held_key(view.indicator_shared_key(i), i), last, prev});
  }
}

const std::string* CandleDebugger::held_key(const std::shared_ptr<const std::string>& key, std::size_t position) {
  // The keys are the same texts from bar to bar, mostly in the same order: held
  // here once each, handed over as plain pointers.
  auto same = [&](const std::shared_ptr<const std::string>& held) { return held == key || *held == *key; };
  if (position < _keys.size() && same(_keys[position])) return _keys[position].get();
  for (const auto& held : _keys)
    if (same(held)) return held.get();
  _keys.push_back(key);
  return key.get();
}

bool CandleDebugger::skip_dropped(std::size_t to_follow, const SignalResultPtr& sr,
                                  const std::shared_ptr<const EvaluatedView>& view) {
  if (!drops(to_follow)) return false;
  ++_bar_index;  // no record has gone over yet: the worker does not read it
  (sr && view ? _skipped_evaluated : _skipped_plain).fetch_add(1, std::memory_order_relaxed);
  if (!_sized && sr && view) {
    _sized = true;
    try {
      take_down([&](Pending& bar, Batch& batch) {
        bar.sizing = true;
        take_typed(bar, batch, *sr, *view);
      });
      _worker->flush();
    } catch (const std::exception& e) {
      log().debug("[CandleDebugger.skip_dropped] not measured: {}", e.what());
    }
  }
  return true;
}

namespace {

DebugRule debug_rule(const RuleEntry& entry, long long index, std::pmr::memory_resource* mr) {
  DebugRule rule{
      .index = index, .rule = DebugText(entry.rule, mr), .detail = DebugText(entry.detail, mr), .error = std::nullopt};
  rule.passed = entry.result;
  rule.weight = _r(entry.weight);
  if (entry.lhs_value) rule.lhs = _r(*entry.lhs_value);
  if (entry.rhs_value && !entry.rhs_bounds) rule.rhs = _r(*entry.rhs_value);
  rule.lhs_shift = entry.lhs_shift;
  rule.rhs_shift = entry.rhs_shift;
  if (entry.error && !entry.error->empty()) rule.error.emplace(*entry.error, mr);
  return rule;
}

// The texts and lists of a record all take their memory from the record's own.
DebugGroup debug_group(std::string_view name, std::pmr::memory_resource* mr) {
  return DebugGroup{.name = DebugText(name, mr), .rules = DebugList<DebugRule>(mr)};
}

// The indicator and group blocks made from an evaluation's typed values.
void fill_from_typed(CandleDebugRecord& r, const CandleDebugger::Pending& bar,
                     const CandleDebugger::PendingIndicator* indicators, const RuleOutcome* outcomes) {
  std::pmr::memory_resource* mr = r.indicators.get_allocator().resource();
  r.indicators.reserve(bar.indicators);
  for (std::size_t i = 0; i < bar.indicators; ++i) {
    const CandleDebugger::PendingIndicator& v = indicators[i];
    DebugIndicator& ind = r.indicators.emplace_back(DebugIndicator{.key = DebugText(*v.key, mr)});
    if (v.last) ind.last = _r(*v.last);
    if (v.prev) ind.prev = _r(*v.prev);
  }
  if (!bar.available) return;
  r.signal_groups.reserve(static_cast<std::size_t>(
      std::count_if(bar.rules.begin(), bar.rules.end(), [](std::uint32_t n) { return n > 0; })));
  // One entry per thread made over and over: its texts keep their memory.
  thread_local RuleEntry entry;
  for (std::size_t g = 0; g < GROUP_COUNT; ++g) {
    const std::size_t rules = bar.rules[g];
    if (rules == 0) continue;
    DebugGroup group = debug_group(kGroups[g], mr);
    group.confidence = _r(bar.confidence[g]);
    group.threshold = _r(bar.threshold);
    group.fired = bar.fired[g];
    group.rules.reserve(rules);
    for (std::size_t k = 0; k < rules; ++k) {
      write_rule_entry(entry, *bar.config, g, k, *outcomes++);
      group.rules.push_back(debug_rule(entry, static_cast<long long>(k), mr));
    }
    r.signal_groups.push_back(std::move(group));
  }
}

// The same blocks read from the result's maps (a result put together or edited by hand).
void fill_from_maps(CandleDebugRecord& r, const SignalResult& sr) {
  std::pmr::memory_resource* mr = r.indicators.get_allocator().resource();
  for (const auto& [k, v] : sr.indicator_values().items()) {
    DebugIndicator& ind = r.indicators.emplace_back(DebugIndicator{.key = DebugText(k, mr)});
    if (v.is_object()) {
      if (const Json* last = member(v, "last")) ind.last = _r(*last);
      if (const Json* prev = member(v, "prev")) ind.prev = _r(*prev);
    } else {
      ind.pair = false;
      ind.last = _r(v);
    }
  }
  if (sr.available) {
    for (std::string_view group : kGroups) {
      const Json* rules = member(sr.rule_results(), group);
      if (!rules || !rules->is_array() || rules->empty()) continue;
      DebugGroup g = debug_group(group, mr);
      const Json* conf = member(sr.confidence(), group);
      g.confidence = conf && conf->is_number() ? _r(conf->get<double>()) : 0.0;
      g.threshold = _r(sr.threshold);
      const Json* fired = member(sr.fired(), group);
      g.fired = fired && fired->is_boolean() && fired->get<bool>();
      long long index = 0;
      for (const Json& rr : *rules) {
        DebugRule& rule = g.rules.emplace_back(DebugRule{.index = index++,
                                                         .rule = DebugText(text_or(member(rr, "rule"), "?"), mr),
                                                         .detail = DebugText(text_or(member(rr, "detail"), ""), mr),
                                                         .error = std::nullopt});
        const Json* passed = member(rr, "result");
        rule.passed = passed && passed->is_boolean() && passed->get<bool>();
        const Json* weight = member(rr, "weight");
        rule.weight = weight ? _r(*weight) : DebugNumber(1.0);
        if (const Json* lhs = member(rr, "lhs_value")) rule.lhs = _r(*lhs);
        if (const Json* rhs = member(rr, "rhs_value")) rule.rhs = _r(*rhs);
        const Json* ls = member(rr, "lhs_shift");
        const Json* rs = member(rr, "rhs_shift");
        rule.lhs_shift = ls ? *ls : Json(0);
        rule.rhs_shift = rs ? *rs : Json(0);
        const Json* err = member(rr, "error");
        if (err && !err->is_null()) {
          std::string e = text_or(err, "");
          if (!e.empty()) rule.error.emplace(e, mr);
        }
      }
      r.signal_groups.push_back(std::move(g));
    }
  }
}

}  // namespace

void CandleDebugger::build(const Pending& bar, const Batch& batch, Worker& worker) {
  try {
    if (!_block || _block->spent()) _block = worker.next_block();
    const std::size_t used_before = _block->used();
    CandleDebugRecord& r = _block->make();
    std::pmr::memory_resource* mr = _block.get();
    // A measuring bar goes over while the replay thread still counts the bars skipped.
    r.bar_index = bar.sizing ? 0 : _bar_index;
    assign_dt(r.time, bar.time);
    r.spot_open = _r(bar.open);
    r.spot_high = _r(bar.high);
    r.spot_low = _r(bar.low);
    r.spot_close = _r(bar.close);
    if (const auto& o = bar.option)
      r.option.emplace(DebugOptionBlock{DebugText(o->symbol, mr), o->open, o->high, o->low, o->close,
                                        DebugText(o->price_source, mr)});
    if (bar.config) {
      fill_from_typed(r, bar, batch.indicators.data() + bar.first_indicator, batch.outcomes.data() + bar.first_rule);
      r.resolved_signal.assign(bar.signal_value);
      r.explanation.assign(generate_explanation(bar.fired, bar.confidence, bar.held, bar.min_confidence));
      if (bar.bt_override) r.bt_override.assign(*bar.bt_override);
    } else if (const SignalResultPtr& sr = bar.result) {
      fill_from_maps(r, *sr);
      r.resolved_signal.assign(sr->signal_value);
      r.explanation.assign(sr->explanation());
      if (sr->bt_override) r.bt_override.assign(*sr->bt_override);
    }
    r.action.assign(bar.action);
    if (bar.current == std::string(CALL))
      r.position.current.emplace("CALL", mr);
    else if (bar.current == std::string(PUT))
      r.position.current.emplace("PUT", mr);
    const DebugPositionInput& pos = bar.position;
    if (pos.entry_time) assign_dt(r.position.entry_time.emplace(mr), *pos.entry_time);
    if (pos.entry_spot) r.position.entry_spot = _r(*pos.entry_spot);
    if (pos.entry_price) r.position.entry_option = _r(*pos.entry_price);
    if (pos.strike) r.position.strike = *pos.strike;
    r.position.bars_in_trade = pos.bars_in_trade;
    if (bar.buy_price) r.position.buy_price = _r(*bar.buy_price);
    if (pos.trailing_high) r.position.trailing_high = _r(*pos.trailing_high);
    if (bar.skip_reason) r.skip_reason.emplace(*bar.skip_reason, mr);
    if (bar.tp_sl) r.tp_sl = *bar.tp_sl;
    if (bar.sizing) {
      worker.measured(_block->used() - used_before, _block->room());
      return;
    }
    // Shares the block: the record lives as long as the block does.
    DebugRecordPtr made(_block, &r);
    if (_entries.size() >= max_candles && !_entries.empty()) {
      _entries.pop_front();
      if (_spool && !_spool->starts.empty()) _spool->starts.pop_front();
    }
    if (max_candles > 0) {
      if (!_spool) _spool = std::make_unique<Spool>();
      _spool->add(r);
      _entries.push_back(std::move(made));
    }
    ++_bar_index;
  } catch (const std::exception& e) {
    log().debug("[CandleDebugger.record] skipped: {}", e.what());
  }
}

std::size_t CandleDebugger::size() const {
  finish();
  return _entries.size();
}

long long CandleDebugger::bar_index() const {
  finish();
  return _bar_index;
}

bool CandleDebugger::save(const fs::path& path, bool keep_existing, fs::path* written) const {
  if (!debug_mode) return false;
  fs::path tmp;
  try {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    auto [fd, tmp_path] = create_temp_beside(path);
    tmp = tmp_path;
    // Only a file that replaces another is forced to the disk before the
    // rename: a crash must never leave the old file replaced by a part of the
    // new one. A new name replaces nothing, and the run reads it back at once.
    const bool to_disk = !keep_existing;
    try {
      const std::vector<DebugRecordPtr> records = get_entries();
      if (!_spool || !_spool->copy_file(fd, records.size(), ist_now(), to_disk)) {
        FdStream out(fd);
        write_file(out, records, ist_now());
        out.Flush();
      }
      if (to_disk && ::fsync(fd) != 0) throw std::runtime_error(errno_text(errno));
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw std::runtime_error(errno_text(errno));
    fs::path target = path;
    if (keep_existing) {
      // link() never replaces an existing name, so a file someone else put
      // there (the temporary folder is shared) stays untouched.
      for (int n = 2;; ++n) {
        if (::link(tmp.c_str(), target.c_str()) == 0) break;
        if (errno != EEXIST || n > 1000) throw std::runtime_error(errno_text(errno));
        target = numbered(path, n);
      }
      ::unlink(tmp.c_str());
    } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
      throw std::runtime_error(errno_text(errno));
    }
    tmp.clear();
    if (written) *written = target;
    log().info("[CandleDebugger] Saved {} records → {}", size(), target.string());
    return true;
  } catch (const std::exception& e) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    log().error("[CandleDebugger.save] Failed to write {}: {}", path.string(), e.what());
    return false;
  }
}

std::vector<DebugRecordPtr> CandleDebugger::get_entries() const {
  finish();
  return std::vector<DebugRecordPtr>(_entries.begin(), _entries.end());
}

void CandleDebugger::clear() {
  finish();
  _entries.clear();
  _spool.reset();
  _block.reset();
  _keys.clear();
  _bar_index = 0;
  _recording = false;
  _sized = false;
  _skipped_evaluated = 0;
  _skipped_plain = 0;
}

// --- text ---


std::string debug_record_json(const CandleDebugRecord& record) {
  rapidjson::StringBuffer buf;
  WriterFor<rapidjson::StringBuffer> w(buf);
  w.SetIndent(' ', 2);
  write_record(w, record);
  return std::string(buf.GetString(), buf.GetSize());
}

namespace {
template <class Stream>
void write_file(Stream& out, const std::vector<DebugRecordPtr>& records, const DateTime& generated_at) {
  WriterFor<Stream> w(out);
  w.SetIndent(' ', 2);
  w.StartObject();
  key(w, "meta");
  w.StartObject();
  key(w, "total_candles");
  w.Int64(static_cast<long long>(records.size()));
  key(w, "generated_at");
  put_text(w, generated_at_text(generated_at));
  w.EndObject();
  key(w, "candles");
  w.StartArray();
  for (const DebugRecordPtr& r : records)
    if (r) write_record(w, *r);
  w.EndArray();
  w.EndObject();
}
}  // namespace

std::string candle_debug_file_text(const std::vector<DebugRecordPtr>& records, const DateTime& generated_at) {
  rapidjson::StringBuffer buf;
  write_file(buf, records, generated_at);
  return std::string(buf.GetString(), buf.GetSize());
}

std::optional<CandleDebugFile> parse_candle_debug_text(std::string_view text, std::string* error) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNanAndInfFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    if (error)
      *error = fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
    return std::nullopt;
  }
  if (!doc.IsObject()) {
    if (error) *error = "not a JSON object";
    return std::nullopt;
  }
  CandleDebugFile file;
  if (const Value* meta = find(doc, "meta")) {
    file.total_candles = whole(*meta, "total_candles").value_or(0);
    file.generated_at = str(*meta, "generated_at").value_or("");
  }
  if (const Value* candles = find(doc, "candles"); candles && candles->IsArray()) {
    file.candles.reserve(candles->Size());
    for (const Value& v : candles->GetArray())
      if (v.IsObject()) file.candles.push_back(std::make_shared<const CandleDebugRecord>(read_record(v)));
  }
  return file;
}

std::optional<CandleDebugRecord> parse_candle_debug_record(std::string_view text, bool summary, std::string* error) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNanAndInfFlag>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    if (error)
      *error = doc.HasParseError() ? fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()),
                                                 doc.GetErrorOffset())
                                   : std::string("not a JSON object");
    return std::nullopt;
  }
  return read_record(doc, summary);
}

std::optional<CandleDebugFile> read_candle_debug_file(const fs::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path.string();
    return std::nullopt;
  }
  // Read in one piece: a run's file is a hundred megabytes or more.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size >= 0) {
    std::string text(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (in.read(text.data(), size)) return parse_candle_debug_text(text, error);
    in.clear();
    in.seekg(0);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_candle_debug_text(ss.str(), error);
}

}  // namespace kestrelvane
