// The signal values of the rule engine and the result of one evaluation, as the
// trade state keeps it. Shared by the signal engine, the trend detector, the
// trading engine, the backtester and the windows; depends on nothing but Json.
//
// A SignalResult is built once by its writer and then only read: it travels as
// std::shared_ptr<const SignalResult> and is replaced whole, never changed in
// place, so readers on any thread may keep it as long as they like.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

// Each value's text is its own name ("BUY_CALL" ... "WAIT").
enum class OptionSignal { BUY_CALL, BUY_PUT, EXIT_CALL, EXIT_PUT, HOLD, WAIT };

std::string_view option_signal_text(OptionSignal signal);

// The value whose name is exactly `text` (case-sensitive). Any other text gives
// WAIT after the warning "Unknown OptionSignal value: <text>, defaulting to WAIT".
OptionSignal to_option_signal(std::string_view text);

// The name's value without a warning; nothing when `text` names no value.
std::optional<OptionSignal> find_option_signal(std::string_view text);

// What a writer of a result may leave to be built when first read: the five
// maps and the explanation. The rule engine keeps its outcomes in typed form
// and builds these texts and maps only for a reader that asks (the windows,
// the debug records, the state's snapshot), each once, from any thread.
//
// A writer may use one object for one evaluation after another, once no
// reader holds it any more (`forget_built` before it describes the next).
class SignalDetails {
 public:
  enum Member : std::size_t { FIRED, RAW_FIRED, RULE_RESULTS, INDICATOR_VALUES, CONFIDENCE, MAP_COUNT };

  SignalDetails() = default;
  SignalDetails(const SignalDetails&) = delete;
  SignalDetails& operator=(const SignalDetails&) = delete;
  virtual ~SignalDetails() = default;

  const Json& map(Member m) const;
  const std::string& explanation() const;
  // A group's confidence as the CONFIDENCE map holds it, without building it;
  // nothing when that map has no number for `group`.
  virtual std::optional<double> confidence_of(std::string_view group) const = 0;

  // The member's map written over `into` in place (Utils/json_in_place.h),
  // the explanation over `into`'s text: a writer that keeps its outcomes
  // typed writes them straight in, without building the map; the default
  // copies what `map` and `explanation` give.
  virtual void write_map(Member m, Json& into) const;
  virtual void write_explanation(std::string& into) const;

 protected:
  virtual Json build_map(Member m) const = 0;
  virtual std::string build_explanation() const = 0;
  // Everything is built again when next read. Only for an object no one else holds.
  void forget_built();

 private:
  // Set once a member is built (bit MAP_COUNT: the explanation); read without
  // the lock, built under it.
  mutable std::array<std::atomic<bool>, MAP_COUNT + 1> built_{};
  mutable std::mutex build_mutex_;
  mutable std::array<Json, MAP_COUNT> maps_;
  mutable std::string explanation_;
};

// What evaluate() of the rule engine gives. The per-group maps keep the groups
// in the engine's order (BUY_CALL, BUY_PUT, EXIT_CALL, EXIT_PUT, HOLD).
//
// The maps and the explanation are read through their accessors: a result of
// the rule engine builds them on the first read (copies of a result share
// what was built). A writer sets them whole (`set_*`) or edits them in place
// (`mutable_*`, which first takes a copy of what the result holds).
class SignalResult {
 public:
  OptionSignal signal = OptionSignal::WAIT;
  std::string signal_value = "WAIT";         // the name of `signal`
  bool conflict = false;                     // BUY_CALL and BUY_PUT both fired
  bool available = false;                    // false only for a neutral result
  double threshold = 0.6;
  std::optional<std::string> position_context;  // "CALL", "PUT" or none
  // Set only by the backtester when it overrode a flat evaluation: the reason
  // ("flat:exit_suppressed(bc=40%,bp=30%)"), written as the extra key "_bt_override".
  std::optional<std::string> bt_override;

  const Json& fired() const { return map(SignalDetails::FIRED); }             // group -> bool: reached its threshold
  const Json& raw_fired() const { return map(SignalDetails::RAW_FIRED); }     // group -> bool: AND/OR outcome alone
  const Json& rule_results() const { return map(SignalDetails::RULE_RESULTS); }  // group -> list of rule entries
  const Json& indicator_values() const { return map(SignalDetails::INDICATOR_VALUES); }  // cache key -> {last, prev}
  const Json& confidence() const { return map(SignalDetails::CONFIDENCE); }   // group -> 0.0 .. 1.0
  const std::string& explanation() const;

  // The number `confidence()` holds for `group`, else `fallback` (read without
  // building the map).
  double confidence_or(std::string_view group, double fallback) const;

  void set_fired(Json v) { set(SignalDetails::FIRED, std::move(v)); }
  void set_raw_fired(Json v) { set(SignalDetails::RAW_FIRED, std::move(v)); }
  void set_rule_results(Json v) { set(SignalDetails::RULE_RESULTS, std::move(v)); }
  void set_indicator_values(Json v) { set(SignalDetails::INDICATOR_VALUES, std::move(v)); }
  void set_confidence(Json v) { set(SignalDetails::CONFIDENCE, std::move(v)); }
  void set_explanation(std::string v);

  Json& mutable_fired() { return edit(SignalDetails::FIRED); }
  Json& mutable_raw_fired() { return edit(SignalDetails::RAW_FIRED); }
  Json& mutable_rule_results() { return edit(SignalDetails::RULE_RESULTS); }
  Json& mutable_indicator_values() { return edit(SignalDetails::INDICATOR_VALUES); }
  Json& mutable_confidence() { return edit(SignalDetails::CONFIDENCE); }

  // Members not set or edited since are built from `details` when read.
  void set_details(std::shared_ptr<const SignalDetails> details);

  // The map with the keys signal, signal_value, fired, raw_fired, rule_results,
  // indicator_values, conflict, available, confidence, threshold, explanation,
  // position_context, in that order (then _bt_override when set).
  Json to_json() const;
  // The same map written over `into` in place: a document that held the map
  // of a result of the same shape (the same rules) takes no new memory.
  void write_json(Json& into) const;

  // Reads a result map; a missing key keeps the default above (so a missing
  // `signal_value` reads "WAIT" and a missing `available` reads false). When
  // only one of `signal`/`signal_value` is given, the other follows it.
  // Throws std::invalid_argument when `map` is not a map or a key has the wrong type.
  static SignalResult from_json(const Json& map);

 private:
  const Json& map(SignalDetails::Member m) const;
  void write_member(SignalDetails::Member m, Json& into) const;
  void set(SignalDetails::Member m, Json v);
  Json& edit(SignalDetails::Member m);

  std::shared_ptr<const SignalDetails> details_;
  // Members set by a writer (bit per map, then the explanation); the others
  // come from `details_`, or are empty without it.
  std::bitset<SignalDetails::MAP_COUNT + 1> own_;
  std::array<Json, SignalDetails::MAP_COUNT> maps_;
  std::string explanation_;
};

// How a result travels once made: shared, never changed.
using SignalResultPtr = std::shared_ptr<const SignalResult>;

}  // namespace kestrelvane
