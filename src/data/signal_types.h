// The signal values of the rule engine and the result of one evaluation, as the
// trade state keeps it. Shared by the signal engine, the trend detector, the
// trading engine, the backtester and the windows; depends on nothing but Json.
//
// A SignalResult is built once by its writer and then only read: it travels as
// std::shared_ptr<const SignalResult> and is replaced whole, never changed in
// place, so readers on any thread may keep it as long as they like.
#pragma once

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

// What evaluate() of the rule engine gives. The per-group maps keep the groups
// in the engine's order (BUY_CALL, BUY_PUT, EXIT_CALL, EXIT_PUT, HOLD).
struct SignalResult {
  OptionSignal signal = OptionSignal::WAIT;
  std::string signal_value = "WAIT";         // the name of `signal`
  Json fired = Json::object();               // group -> bool: reached its threshold
  Json raw_fired = Json::object();           // group -> bool: AND/OR outcome alone
  Json rule_results = Json::object();        // group -> list of rule entries
  Json indicator_values = Json::object();    // cache key -> {last, prev}
  bool conflict = false;                     // BUY_CALL and BUY_PUT both fired
  bool available = false;                    // false only for a neutral result
  Json confidence = Json::object();          // group -> 0.0 .. 1.0
  double threshold = 0.6;
  std::string explanation;
  std::optional<std::string> position_context;  // "CALL", "PUT" or none
  // Set only by the backtester when it overrode a flat evaluation: the reason
  // ("flat:exit_suppressed(bc=40%,bp=30%)"), written as the extra key "_bt_override".
  std::optional<std::string> bt_override;

  // The map with the keys signal, signal_value, fired, raw_fired, rule_results,
  // indicator_values, conflict, available, confidence, threshold, explanation,
  // position_context, in that order (then _bt_override when set).
  Json to_json() const;

  // Reads a result map; a missing key keeps the default above (so a missing
  // `signal_value` reads "WAIT" and a missing `available` reads false). When
  // only one of `signal`/`signal_value` is given, the other follows it.
  // Throws std::invalid_argument when `map` is not a map or a key has the wrong type.
  static SignalResult from_json(const Json& map);
};

}  // namespace kestrelvane
