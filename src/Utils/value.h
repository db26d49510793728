// Dynamic values: stored JSON, open-ended maps and the conversions the system
// applies to them (truth value, text form, whole and decimal parsing). Key
// order is behaviour, so every map is an ordered_json.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelvane {

using Json = nlohmann::ordered_json;

// Truth value: null, false, 0, 0.0, "" and empty lists/maps are false; every
// other value is true (the text "false" and "no" included).
bool truthy(const Json& v);

// Text form of a value: text as it is; null "None"; flags "True"/"False";
// reals always with a fraction or exponent ("100000.0", "1e+16"); lists and
// maps as ['a', 1] and {'k': 2.5}.
std::string py_str(const Json& v);

// Like py_str, but text is quoted ('abc'), as inside a list.
std::string py_repr(const Json& v);

// A real in its shortest round-trip form, always with a fraction: 5.0 -> "5.0",
// 0.1 -> "0.1", 1e16 -> "1e+16", nan -> "nan", inf -> "inf".
std::string py_float(double x);

// JSON text with ", " and ": " separators and non-ASCII escaped as \uXXXX,
// reals always carrying a fraction ("5000.0"): the stored form of values.
std::string py_json_dumps(const Json& v);

// A real cut toward zero to a whole number of type T (7.9 -> 7, -7.9 -> -7):
// nothing for NaN, ±inf and any value whose whole part T cannot hold (1e300,
// 9.3e18 for a 64-bit T). Every number from outside (a reply, a stored value,
// a file) becomes an integer through here; a caller whose rule is not a cut
// rounds first (std::round, std::floor), which keeps a huge value huge.
template <std::integral T = long long>
std::optional<T> checked_whole(double x) noexcept {
  // Both bounds are powers of two (or zero), so the comparisons are exact.
  constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double beyond = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
  const double whole = std::trunc(x);
  if (!(whole >= lowest && whole < beyond)) return std::nullopt;
  return static_cast<T>(whole);
}

// Whole-number reading: flags 0/1; whole numbers; reals cut toward zero by
// checked_whole; text of an optionally signed integer with surrounding blanks
// ("7.9" as text gives nothing). Anything else gives nothing.
std::optional<long long> to_whole(const Json& v);

// Decimal reading: flags 0/1; numbers; text of a decimal number with optional
// sign, fraction, exponent and surrounding blanks (parse_decimal). Else nothing.
std::optional<double> to_decimal(const Json& v);

// Text-only forms of the two readings above. Both read the same text in every
// locale ("2.5" is two and a half whatever LC_NUMERIC says). parse_decimal
// gives a finite number or nothing: "nan", "inf", "1e400" and hexadecimal
// forms are refused; a value too small for a double ("1e-400") reads as zero.
std::optional<long long> parse_whole(std::string_view text);
std::optional<double> parse_decimal(std::string_view text);

// The name Python would give the value's type: NoneType, bool, int, float, str, list, dict.
std::string_view py_type_name(const Json& v);

}  // namespace kestrelvane
