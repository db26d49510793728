#include "Utils/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "Utils/text.h"

namespace kestrelvane {

namespace {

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
    case Json::value_t::number_float: return v.get<double>() != 0.0;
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
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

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
  if (text.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (magnitude > static_cast<unsigned long long>(INT64_MAX) + (negative ? 1ULL : 0ULL)) return std::nullopt;
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

std::optional<double> parse_decimal(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // strtod takes hexadecimal and other forms a decimal reading must refuse.
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
              c == 'i' || c == 'n' || c == 'f' || c == 'a' || c == 't' || c == 'y' || c == 'I' ||
              c == 'N' || c == 'F' || c == 'A' || c == 'T' || c == 'Y';
    if (!ok) return std::nullopt;
  }
  // strtod needs a terminated text: a short one (every price a feed sends) is
  // copied to the stack, so reading a tick's numbers allocates nothing.
  char shortcopy[64];
  std::string longcopy;
  const char* begin = shortcopy;
  if (text.size() < sizeof shortcopy) {
    std::memcpy(shortcopy, text.data(), text.size());
    shortcopy[text.size()] = '\0';
  } else {
    longcopy.assign(text);
    begin = longcopy.c_str();
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(begin, &end);
  if (end != begin + text.size() || end == begin) return std::nullopt;
  return d;
}

std::optional<long long> to_whole(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<long long>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
      return static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<long long>(std::trunc(d));
    }
    case Json::value_t::string: return parse_whole(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::optional<double> to_decimal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return parse_decimal(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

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
