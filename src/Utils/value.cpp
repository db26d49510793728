/*
 * Turns JSON values into Python-style text, and JSON values or plain text into numbers. py_str,
 * py_repr and py_json_dumps walk nested values recursively and share py_float for finite floats,
 * but write strings, null and booleans differently. to_whole and to_decimal choose by JSON type
 * and hand strings to parse_whole and parse_decimal, which take the whole trimmed text or nothing.
 * Input that is no usable number comes back as an empty optional.
 */
#include "Utils/value.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "Utils/text.h"

namespace kestrelvane {

namespace {

// Only the quote in use is escaped: it's becomes "it's" in double quotes, while a text holding
// both kinds goes in single quotes with a backslash before each single one.
std::string quote_single(const std::string& s) {
  // Python's repr picks double quotes only when the text holds a single quote and no double quote.
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == q) { out += '\\'; out += c; }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  out += q;
  return out;
}

// Appends to one shared string, so nested values need no temporary per level. Items are parted by
// ", " and keys by ": ", where the library's own compact dump writes no blanks.
void dump_py(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        dump_py(e, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += Json(k).dump(-1, ' ', true);
        out += ": ";
        dump_py(e, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Spelled differently from py_float, which gives "nan" and "inf", so these cases must be
      // caught before it is called.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += py_float(d);
      break;
    }
    default:
      out += v.dump(-1, ' ', true);
  }
}

}  // namespace

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    // NaN differs from 0.0 and therefore counts as true; -0.0 equals it and counts as false.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    // Only length matters, so the text "0" is true.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string py_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", x);
  // Without a point or an exponent the text would read as an integer: 3.0 is formatted as "3" and
  // becomes "3.0", while 0.5 and 1e+300 stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Differs from py_str only for a string at the top, which is quoted here and bare there.
std::string py_repr(const Json& v) {
  if (v.is_string()) return quote_single(v.get<std::string>());
  return py_str(v);
}

std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float: return py_float(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        // Elements go through py_repr, so strings inside a container are quoted: a list of the
        // text a and null gives ['a', None].
        out += py_repr(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_single(k) + ": " + py_repr(e);
      }
      return out + "}";
    }
    default: return v.dump();
  }
}

std::string py_json_dumps(const Json& v) {
  std::string out;
  dump_py(v, out);
  return out;
}

std::optional<long long> parse_whole(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign. A second sign, as in "+-5", is refused by from_chars, which takes no
  // minus for an unsigned target.
  if (text.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Anything left after the digits refuses the text, so "12.0" is not a whole number here.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus.
  // Subtracting from zero while still unsigned avoids the signed overflow that negating that value
  // would cause.
  if (magnitude > static_cast<unsigned long long>(INT64_MAX) + (negative ? 1ULL : 0ULL)) return std::nullopt;
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

namespace {

// Whether a decimal text that from_chars found out of range stands for a
// value too small for a double (rather than too large): the power of ten of
// its first significant digit, exponent included, is below zero.
bool below_double_range(std::string_view text) {
  // The input is known to be far too large or far too small, so the sign of the estimated power is
  // enough. "12345e-400" gives -400 + 5 = -395, too small; "1e400" gives 400 + 1 = 401, too large.
  const std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    // The exponent does not even fit a long long, so its sign alone decides.
    if (ec == std::errc::result_out_of_range) return negative;
    if (negative) exponent = -exponent;
  }
  if (!mantissa.empty() && mantissa.front() == '-') mantissa.remove_prefix(1);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) return exponent + static_cast<long long>(whole.size() - first) <= 0;
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  const std::size_t lead = fraction.find_first_not_of('0');
  // Zeros after the point lower the power: "0.001e-400" has two of them and gives -402. A mantissa
  // of zeros only counts as small.
  return lead == std::string_view::npos || exponent - static_cast<long long>(lead) <= 0;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  text = trim(text);
  // from_chars accepts no leading plus, so it is removed here. A sign right after it must be
  // refused at once, or "+-5" would pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // Digits, a point, a sign and an exponent only: no inf/nan, no hexadecimal.
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  // from_chars reads the C locale's form whatever LC_NUMERIC says, and needs
  // no terminated copy, so a tick's numbers are read without allocating.
  double d = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, d, std::chars_format::general);
  // Tested before the range error, so a malformed text such as "1e400-" is refused as a whole and
  // never judged by its size.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (!below_double_range(text)) return std::nullopt;
    // A value too small for a double becomes zero with its sign kept; one too large gives nothing.
    return text.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

std::optional<long long> to_whole(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<long long>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<unsigned long long>();
      // The upper half of the unsigned range has no signed counterpart and would turn negative in
      // the cast.
      if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
      return static_cast<long long>(u);
    }
    case Json::value_t::number_float: return checked_whole(v.get<double>());
    case Json::value_t::string: return parse_whole(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::optional<double> to_decimal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return parse_decimal(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

// The views point at string literals, so they stay valid after v is gone. Signed and unsigned
// storage share the name "int".
std::string_view py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

}  // namespace kestrelvane
