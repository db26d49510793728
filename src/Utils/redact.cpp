#include "Utils/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "Utils/text.h"

namespace kestrelvane {

namespace {

using Range = std::pair<std::size_t, std::size_t>;  // [first, last)

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A parameter or JSON member name (lower-cased) that carries a credential.
bool is_secret_name(std::string_view n) {
  static constexpr std::array exact = {
      std::string_view("code"),     std::string_view("pin"),       std::string_view("otp"),
      std::string_view("totp"),     std::string_view("pwd"),       std::string_view("password"),
      std::string_view("passwd"),   std::string_view("sig"),       std::string_view("signature"),
      std::string_view("checksum"), std::string_view("auth"),      std::string_view("authorization"),
      std::string_view("cookie"),   std::string_view("session"),   std::string_view("sessionid"),
      std::string_view("jkey"),     std::string_view("susertoken"), std::string_view("enctoken"),
      std::string_view("auth_code"), std::string_view("request_code")};
  if (std::find(exact.begin(), exact.end(), n) != exact.end()) return true;
  static constexpr std::array suffixes = {std::string_view("token"), std::string_view("secret"),
                                          std::string_view("key"), std::string_view("password")};
  for (auto s : suffixes)
    if (ends_with(n, s)) return true;
  return false;
}

// A member name whose unquoted value (a number) is a credential too; "code"
// is left out: error replies carry numeric codes.
bool is_bare_secret_name(std::string_view n) {
  static constexpr std::array names = {std::string_view("pin"), std::string_view("mpin"), std::string_view("otp"),
                                       std::string_view("totp"), std::string_view("password"), std::string_view("pwd"),
                                       std::string_view("passwd")};
  return std::find(names.begin(), names.end(), n) != names.end();
}

// A header name (lower-cased) whose value is a credential.
bool is_secret_header(std::string_view n) {
  static constexpr std::array exact = {
      std::string_view("authorization"), std::string_view("proxy-authorization"),
      std::string_view("cookie"),        std::string_view("set-cookie"),
      std::string_view("x-api-key"),     std::string_view("api-key"),
      std::string_view("token"),         std::string_view("x-token"),
      std::string_view("access-token"),  std::string_view("x-access-token"),
      std::string_view("x-auth-token"),  std::string_view("x-session-token")};
  if (std::find(exact.begin(), exact.end(), n) != exact.end()) return true;
  for (auto s : {"-token", "_token", "-key", "_key", "-secret", "_secret"})
    if (ends_with(n, s)) return true;
  return false;
}

bool ends_value(char c) {
  return c == '&' || c == '#' || c == ';' || c == ',' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || std::isspace(static_cast<unsigned char>(c));
}

std::size_t value_end(std::string_view t, std::size_t from) {
  while (from < t.size() && !ends_value(t[from])) ++from;
  return from;
}

std::size_t line_end(std::string_view t, std::size_t from) {
  while (from < t.size() && t[from] != '\n' && t[from] != '\r') ++from;
  return from;
}

// The name that ends just before `pos` (a run of name characters).
std::string_view name_before(std::string_view low, std::size_t pos) {
  std::size_t b = pos;
  while (b > 0 && is_name_char(low[b - 1])) --b;
  return low.substr(b, pos - b);
}

void scan_parameters(std::string_view low, std::vector<Range>& out) {
  // name=value (query strings, form bodies, free text).
  for (std::size_t i = low.find('='); i != std::string_view::npos; i = low.find('=', i + 1)) {
    auto name = name_before(low, i);
    if (name.empty() || !is_secret_name(name)) continue;
    std::size_t e = value_end(low, i + 1);
    if (e > i + 1) out.emplace_back(i + 1, e);
  }
  // name%3Dvalue: a parameter inside an encoded parameter (a redirect address).
  for (std::size_t i = low.find("%3d"); i != std::string_view::npos; i = low.find("%3d", i + 1)) {
    auto name = name_before(low, i);
    const std::size_t b = i - name.size();
    // "%3Faccess_token": the name starts after the two hex digits of the escape.
    if (b > 0 && low[b - 1] == '%' && name.size() > 2) name.remove_prefix(2);
    if (name.empty() || !is_secret_name(name)) continue;
    std::size_t e = i + 3;
    while (e < low.size() && !ends_value(low[e]) && low.compare(e, 3, "%26") != 0 && low.compare(e, 3, "%23") != 0)
      ++e;
    if (e > i + 3) out.emplace_back(i + 3, e);
  }
  // "name": "value" (JSON) and 'name': 'value' (maps as this program prints them).
  for (std::size_t q = low.find_first_of("\"'"); q != std::string_view::npos; q = low.find_first_of("\"'", q + 1)) {
    const char quote = low[q];
    std::size_t close = q + 1;
    while (close < low.size() && low[close] != quote) close += (low[close] == '\\') ? 2 : 1;
    if (close >= low.size()) continue;  // a lone apostrophe in prose
    auto name = low.substr(q + 1, close - q - 1);
    std::size_t p = close + 1;
    while (p < low.size() && is_blank(low[p])) ++p;
    if (p >= low.size() || low[p] != ':' || !is_secret_name(name)) {
      q = close;
      continue;
    }
    ++p;
    while (p < low.size() && is_blank(low[p])) ++p;
    if (p < low.size() && (low[p] == '"' || low[p] == '\'')) {
      const char vq = low[p];
      std::size_t e = p + 1;
      while (e < low.size() && low[e] != vq) e += (low[e] == '\\') ? 2 : 1;
      e = std::min(e, low.size());
      if (e > p + 1) out.emplace_back(p + 1, e);
      q = e;
      if (q >= low.size()) break;
    } else {
      // A bare value: masked for a numeric PIN or OTP; the scan goes on after the name.
      if (is_bare_secret_name(name)) {
        std::size_t e = p;
        while (e < low.size() && !ends_value(low[e]) && low[e] != '}' && low[e] != ']') ++e;
        if (e > p) out.emplace_back(p, e);
      }
      q = close;
    }
  }
}

void scan_headers(std::string_view low, std::vector<Range>& out) {
  for (std::size_t i = low.find(':'); i != std::string_view::npos; i = low.find(':', i + 1)) {
    std::size_t n = i;
    while (n > 0 && (low[n - 1] == ' ' || low[n - 1] == '\t')) --n;  // "X-Api-Key : ..."
    auto name = name_before(low, n);
    if (name.empty() || !is_secret_header(name)) continue;
    // A bare "Token:" is a header only at the start of a line ("Invalid token: ..." is prose).
    const std::size_t start = n - name.size();
    if (name == "token" && start > 0 && low[start - 1] != '\n' && low[start - 1] != '\r') continue;
    std::size_t b = i + 1;
    while (b < low.size() && (low[b] == ' ' || low[b] == '\t')) ++b;
    std::size_t e = line_end(low, b);
    if (e > b) out.emplace_back(b, e);
  }
}

void scan_bearer(std::string_view low, std::vector<Range>& out) {
  for (std::size_t i = low.find("bearer "); i != std::string_view::npos; i = low.find("bearer ", i + 1)) {
    std::size_t b = i + 7;
    while (b < low.size() && low[b] == ' ') ++b;
    std::size_t e = value_end(low, b);
    if (e > b) out.emplace_back(b, e);
  }
}

void scan_url_userinfo(std::string_view low, std::vector<Range>& out) {
  for (std::size_t i = low.find("://"); i != std::string_view::npos; i = low.find("://", i + 1)) {
    std::size_t b = i + 3;
    std::size_t e = b;
    while (e < low.size() && low[e] != '@' && low[e] != '/' && low[e] != '?' && !ends_value(low[e])) ++e;
    if (e < low.size() && low[e] == '@' && e > b) out.emplace_back(b, e);
  }
}

void scan_bot_path(std::string_view low, std::vector<Range>& out) {
  for (std::size_t i = low.find("/bot"); i != std::string_view::npos; i = low.find("/bot", i + 1)) {
    std::size_t b = i + 4;
    std::size_t e = b;
    bool digit_or_colon = false;
    while (e < low.size() && low[e] != '/' && low[e] != '?' && !ends_value(low[e])) {
      digit_or_colon = digit_or_colon || low[e] == ':' || std::isdigit(static_cast<unsigned char>(low[e]));
      ++e;
    }
    // "/bottom" is a word; a bot token always holds digits.
    if (e > b && digit_or_colon) out.emplace_back(b, e);
  }
}

void scan_known(std::string_view text, std::span<const std::string> known, std::vector<Range>& out) {
  for (const auto& s : known) {
    if (s.size() < 4) continue;
    for (std::size_t i = text.find(s); i != std::string_view::npos; i = text.find(s, i + s.size()))
      out.emplace_back(i, i + s.size());
  }
}

struct Remembered {
  std::shared_mutex mutex;
  std::vector<std::string> values;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

}  // namespace

void remember_secret(std::string_view value) {
  // Tokens and keys are long; a short value would mask ordinary words everywhere.
  if (value.size() < 8) return;
  auto& r = remembered();
  std::unique_lock lock(r.mutex);
  if (std::find(r.values.begin(), r.values.end(), value) != r.values.end()) return;
  // A long session sees a few tokens a day; keep the newest few dozen.
  if (r.values.size() >= 64) r.values.erase(r.values.begin());
  r.values.emplace_back(value);
}

std::string redact(std::string_view text, std::span<const std::string> known_secrets) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(), lower);
  std::vector<Range> ranges;
  scan_known(text, known_secrets, ranges);
  {
    auto& r = remembered();
    std::shared_lock lock(r.mutex);
    scan_known(text, r.values, ranges);
  }
  scan_parameters(low, ranges);
  scan_headers(low, ranges);
  scan_bearer(low, ranges);
  scan_url_userinfo(low, ranges);
  scan_bot_path(low, ranges);
  if (ranges.empty()) return std::string(text);

  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t k = 0; k < ranges.size();) {
    auto [b, e] = ranges[k];
    // Merge overlapping or touching ranges into one mask.
    while (++k < ranges.size() && ranges[k].first <= e) e = std::max(e, ranges[k].second);
    if (b < pos) b = pos;
    out.append(text.substr(pos, b - pos));
    out.append(REDACTED);
    pos = std::max(pos, e);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kestrelvane
