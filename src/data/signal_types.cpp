/*
 * Holds the signal names, the maps and explanation behind a signal, and their JSON form.
 * SignalDetails builds each map and the explanation on first request and keeps it. A SignalResult
 * reads through to the details it shares until a member is set or edited on the result itself;
 * from then on its own copy wins, as the bits in own_ record. Writing follows the same choice
 * member by member, while reading from JSON makes every member found the result's own.
 */
#include "data/signal_types.h"

#include <array>
#include <stdexcept>

#include "Utils/json_in_place.h"
#include "Utils/logging.h"

namespace kestrelvane {

namespace {

// A name's position is its enum value, cast in both directions, so this order must match the
// enumerators of OptionSignal.
constexpr std::array<std::string_view, 6> kNames{"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD", "WAIT"};

const Logger& signal_log() {
  static const Logger log = get_logger("data.signal_types");
  return log;
}

void require_type(const Json& map, const char* key, bool ok) {
  if (!ok) throw std::invalid_argument(fmt::format("SignalResult key '{}' has the wrong type", key));
  (void)map;
}

}  // namespace

std::string_view option_signal_text(OptionSignal signal) {
  return kNames[static_cast<std::size_t>(signal)];
}

std::optional<OptionSignal> find_option_signal(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<OptionSignal>(i);
  }
  return std::nullopt;
}

OptionSignal to_option_signal(std::string_view text) {
  if (auto found = find_option_signal(text)) return *found;
  signal_log().warning("Unknown OptionSignal value: {}, defaulting to WAIT", text);
  return OptionSignal::WAIT;
}

// Once built, a map is read without the lock: the release store publishes it and the acquire load
// sees it complete. The second test under the lock stops two threads that both found it missing
// from building it twice. If build_map throws, the flag stays false and the next call tries again.
// All members share one mutex, so build_map should not ask this object for another map.
const Json& SignalDetails::map(Member m) const {
  if (!built_[m].load(std::memory_order_acquire)) {
    std::lock_guard lock(build_mutex_);
    if (!built_[m].load(std::memory_order_relaxed)) {
      maps_[m] = build_map(m);
      built_[m].store(true, std::memory_order_release);
    }
  }
  return maps_[m];
}

const std::string& SignalDetails::explanation() const {
  // The slot after the last map, MAP_COUNT, is the explanation's flag, both here and in own_ of
  // SignalResult.
  if (!built_[MAP_COUNT].load(std::memory_order_acquire)) {
    std::lock_guard lock(build_mutex_);
    if (!built_[MAP_COUNT].load(std::memory_order_relaxed)) {
      explanation_ = build_explanation();
      built_[MAP_COUNT].store(true, std::memory_order_release);
    }
  }
  return explanation_;
}

void SignalDetails::write_map(Member m, Json& into) const { assign_in_place(into, map(m)); }

void SignalDetails::write_explanation(std::string& into) const { into.assign(explanation()); }

// Only the flags are cleared, without the lock; the old values stay until the next request
// overwrites them. No other thread may be reading, and references handed out earlier must no
// longer be used.
void SignalDetails::forget_built() {
  for (auto& flag : built_) flag.store(false, std::memory_order_relaxed);
}

// The reference may point into this result or into the shared details, so it lasts only as long as
// the one it came from is unchanged.
const Json& SignalResult::map(SignalDetails::Member m) const {
  if (own_[m]) return maps_[m];
  if (details_) return details_->map(m);
  static const Json empty = Json::object();
  return empty;
}

const std::string& SignalResult::explanation() const {
  if (own_[SignalDetails::MAP_COUNT] || !details_) return explanation_;
  return details_->explanation();
}

double SignalResult::confidence_or(std::string_view group, double fallback) const {
  // Asks the details for the one group directly, so the whole confidence map need not be requested
  // from them.
  if (!own_[SignalDetails::CONFIDENCE] && details_) return details_->confidence_of(group).value_or(fallback);
  const Json& map = confidence();
  // A member read from JSON may be an array, which has no groups to look up.
  if (!map.is_object()) return fallback;
  const auto it = map.find(group);
  if (it == map.end() || !it->is_number() || it->is_boolean()) return fallback;
  return it->get<double>();
}

void SignalResult::set(SignalDetails::Member m, Json v) {
  maps_[m] = std::move(v);
  own_[m] = true;
}

// The first edit copies the details' map into this result, so changes never reach the details
// other holders may share. Without details it starts from an empty map.
Json& SignalResult::edit(SignalDetails::Member m) {
  if (!own_[m]) set(m, details_ ? details_->map(m) : Json::object());
  return maps_[m];
}

void SignalResult::set_explanation(std::string v) {
  explanation_ = std::move(v);
  own_[SignalDetails::MAP_COUNT] = true;
}

// Discards everything set or edited before, so attach the details first and override members
// afterwards.
void SignalResult::set_details(std::shared_ptr<const SignalDetails> details) {
  details_ = std::move(details);
  own_.reset();
  maps_ = {};
  explanation_.clear();
}

void SignalResult::write_member(SignalDetails::Member m, Json& into) const {
  if (own_[m]) {
    assign_in_place(into, maps_[m]);
  } else if (details_) {
    details_->write_map(m, into);
  } else {
    MapWriter(into).finish();
  }
}

Json SignalResult::to_json() const {
  Json j;
  write_json(j);
  return j;
}

void SignalResult::write_json(Json& into) const {
  MapWriter out(into);
  set_text(out.slot("signal"), option_signal_text(signal));
  set_text(out.slot("signal_value"), signal_value);
  write_member(SignalDetails::FIRED, out.slot("fired"));
  write_member(SignalDetails::RAW_FIRED, out.slot("raw_fired"));
  write_member(SignalDetails::RULE_RESULTS, out.slot("rule_results"));
  write_member(SignalDetails::INDICATOR_VALUES, out.slot("indicator_values"));
  out.slot("conflict") = conflict;
  out.slot("available") = available;
  write_member(SignalDetails::CONFIDENCE, out.slot("confidence"));
  out.slot("threshold") = threshold;
  Json& text = out.slot("explanation");
  if (own_[SignalDetails::MAP_COUNT] || !details_) set_text(text, explanation_);
  else details_->write_explanation(cleared_text(text));
  Json& context = out.slot("position_context");
  // This key is written even without a value, as null, whereas "_bt_override" is written only when
  // set.
  if (position_context) set_text(context, *position_context);
  else context = nullptr;
  if (bt_override) set_text(out.slot("_bt_override"), *bt_override);
  out.finish();
}

SignalResult SignalResult::from_json(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("SignalResult must be a map");
  SignalResult r;
  auto text = [&](const char* key, std::string& out) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    require_type(map, key, it->is_string());
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = map.find(key); it != map.end()) out = truthy(*it);
  };
  // A missing or null member is left unowned, so it later reads as an empty map.
  auto sub = [&](const char* key, void (SignalResult::*set)(Json)) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return;
    require_type(map, key, it->is_object() || it->is_array());
    (r.*set)(*it);
  };
  std::string signal_text;
  bool has_signal = text("signal", signal_text);
  bool has_value = text("signal_value", r.signal_value);
  // "signal" wins over "signal_value" when both are present. With "HOLD" and "BUY_CALL" the signal
  // is HOLD while signal_value keeps "BUY_CALL". With only an unknown "signal", both end up as
  // WAIT.
  if (has_signal) r.signal = to_option_signal(signal_text);
  else if (has_value) r.signal = to_option_signal(r.signal_value);
  if (has_signal && !has_value) r.signal_value = std::string(option_signal_text(r.signal));
  sub("fired", &SignalResult::set_fired);
  sub("raw_fired", &SignalResult::set_raw_fired);
  sub("rule_results", &SignalResult::set_rule_results);
  sub("indicator_values", &SignalResult::set_indicator_values);
  flag("conflict", r.conflict);
  flag("available", r.available);
  sub("confidence", &SignalResult::set_confidence);
  if (auto it = map.find("threshold"); it != map.end() && !it->is_null()) {
    auto v = to_decimal(*it);
    // Text is refused even where to_decimal could read a number from it.
    require_type(map, "threshold", v.has_value() && !it->is_string());
    r.threshold = *v;
  }
  if (auto it = map.find("explanation"); it != map.end() && !it->is_null()) {
    r.set_explanation(it->is_string() ? it->get<std::string>() : py_str(*it));
  }
  if (auto it = map.find("position_context"); it != map.end() && !it->is_null()) {
    require_type(map, "position_context", it->is_string());
    r.position_context = it->get<std::string>();
  }
  // Unlike position_context, a value that is not text is skipped instead of throwing.
  if (auto it = map.find("_bt_override"); it != map.end() && it->is_string()) r.bt_override = it->get<std::string>();
  return r;
}

}  // namespace kestrelvane
