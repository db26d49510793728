#include "Utils/redact.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "Utils/text.h"

namespace kestrelvane {

namespace {

using Range = std::pair<std::size_t, std::size_t>;  // [first, last)

// ASCII only and no locale: this runs on every byte of every log record.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_ascii_digit(c); }

bool is_name_char(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '.';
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
                                          std::string_view("key"), std::string_view("password"),
                                          std::string_view("session")};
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

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_break(char c) { return c == '\n' || c == '\r'; }

// The characters tokens, keys and their encodings are written with.
bool is_token_char(char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
         c == '/' || c == '=' || c == '%';
}

// A word that can only be a credential: long, of letters and digits both,
// in the characters of tokens ("2024-01-01", "historical-candle" and
// "NSE_INDEX%7CNifty%2050" are not).
bool looks_like_token(std::string_view w) {
  if (w.size() < 20) return false;
  bool digit = false, alpha = false;
  for (const char c : w) {
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
    digit = digit || is_ascii_digit(c);
    alpha = alpha || is_alpha(c);
  }
  return digit && alpha;
}

// A value worth remembering once it was seen under a credential's name: long
// enough not to be an ordinary word elsewhere.
bool worth_remembering(std::string_view v) {
  if (v.size() < 10) return false;
  bool digit = false, alpha = false, blank = false;
  for (const char c : v) {
    digit = digit || is_ascii_digit(c);
    alpha = alpha || is_alpha(c);
    blank = blank || is_blank(c);
  }
  return !blank && ((digit && alpha) || v.size() >= 20);
}

bool ends_value(char c) {
  return c == '&' || c == '#' || c == ';' || c == ',' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || is_blank(c);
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
  // name=value (query strings, form bodies, free text), also "name = value".
  for (std::size_t i = low.find('='); i != std::string_view::npos; i = low.find('=', i + 1)) {
    std::size_t n = i;
    while (n > 0 && is_space_or_tab(low[n - 1])) --n;
    auto name = name_before(low, n);
    if (name.empty() || !is_secret_name(name)) continue;
    std::size_t b = i + 1;
    while (b < low.size() && is_space_or_tab(low[b])) ++b;
    // "Authorization = token api:secret": a credential header's value is the whole rest of the line.
    const bool whole_line = name == "authorization" || name == "proxy-authorization" || name == "cookie";
    const std::size_t e = whole_line ? line_end(low, b) : value_end(low, b);
    if (e > b) out.emplace_back(b, e);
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

// The token of a Telegram "/bot<token>/" path, also URL-encoded
// ("%2Fbot<token>%2F") as it is inside another address.
void scan_bot_path(std::string_view low, std::vector<Range>& out) {
  for (const std::string_view slash : {std::string_view("/"), std::string_view("%2f"), std::string_view("%252f")}) {
    const std::string head = std::string(slash) + "bot";
    for (std::size_t i = low.find(head); i != std::string_view::npos; i = low.find(head, i + 1)) {
      const std::size_t b = i + head.size();
      std::size_t e = b;
      bool digit_or_colon = false;
      while (e < low.size() && low[e] != '/' && low[e] != '?' && !ends_value(low[e])) {
        if (low[e] == '%' && (low.compare(e, 3, "%2f") == 0 || low.compare(e, 3, "%3f") == 0 ||
                              low.compare(e, 3, "%26") == 0 || low.compare(e, 5, "%252f") == 0))
          break;
        digit_or_colon = digit_or_colon || low[e] == ':' || is_ascii_digit(low[e]);
        ++e;
      }
      // "/bottom" is a word; a bot token always holds digits.
      if (e > b && digit_or_colon) out.emplace_back(b, e);
    }
  }
}

// The path segments of addresses that carry a credential: one that follows a
// segment named like one ("/session/<value>") or one that can only be a token.
void scan_url_paths(std::string_view low, std::vector<Range>& out) {
  for (std::size_t i = low.find("://"); i != std::string_view::npos; i = low.find("://", i + 1)) {
    std::size_t p = i + 3;
    while (p < low.size() && low[p] != '/' && low[p] != '?' && low[p] != '#' && !ends_value(low[p])) ++p;  // host
    std::string_view previous;
    while (p < low.size() && low[p] == '/') {
      const std::size_t b = p + 1;
      std::size_t e = b;
      while (e < low.size() && low[e] != '/' && low[e] != '?' && low[e] != '#' && !ends_value(low[e])) ++e;
      const std::string_view segment = low.substr(b, e - b);
      if (e > b && ((!previous.empty() && previous != "code" && is_secret_name(previous)) || looks_like_token(segment)))
        out.emplace_back(b, e);
      previous = segment;
      p = e;
    }
  }
}

// A JSON Web Token anywhere: "eyJ" (the encoded '{"' of its header), then
// encoded parts joined by dots.
void scan_jwt(std::string_view text, std::vector<Range>& out) {
  for (std::size_t i = text.find("eyJ"); i != std::string_view::npos; i = text.find("eyJ", i + 1)) {
    if (i > 0 && (is_alnum(text[i - 1]) || text[i - 1] == '_' || text[i - 1] == '-'))
      continue;
    std::size_t e = i;
    bool dot = false;
    while (e < text.size() && (is_alnum(text[e]) || text[e] == '_' || text[e] == '-' ||
                               text[e] == '.')) {
      dot = dot || text[e] == '.';
      ++e;
    }
    if (dot && e - i >= 16) {
      out.emplace_back(i, e);
      i = e - 1;
    }
  }
}

// "userSession <value> expired": a credential's name, blanks, then a value
// that can only be a credential (digits or capitals in it, or long). The
// bare words ("token", "key", "session", ...) start prose too often ("token
// expired"); after them only a value that looks like a token is masked.
void scan_named_words(std::string_view text, std::string_view low, std::vector<Range>& out) {
  static constexpr std::array bare = {std::string_view("token"), std::string_view("key"), std::string_view("secret"),
                                      std::string_view("session"), std::string_view("code"), std::string_view("pin"),
                                      std::string_view("otp"), std::string_view("auth"), std::string_view("sig"),
                                      std::string_view("password"), std::string_view("signature"),
                                      std::string_view("cookie"), std::string_view("authorization")};
  std::size_t i = 0;
  while (i < low.size()) {
    if (!is_name_char(low[i])) {
      ++i;
      continue;
    }
    const std::size_t nb = i;
    while (i < low.size() && is_name_char(low[i])) ++i;
    const std::string_view name = low.substr(nb, i - nb);
    if (i >= low.size() || !is_space_or_tab(low[i]) || !is_secret_name(name)) continue;
    std::size_t b = i;
    while (b < low.size() && is_space_or_tab(low[b])) ++b;
    std::size_t e = b;
    while (e < low.size() && is_token_char(low[e]) && low[e] != '=') ++e;
    while (e > b && (low[e - 1] == '.' || low[e - 1] == '/')) --e;  // the end of a sentence or a path
    if (e == b) continue;
    const std::string_view value = text.substr(b, e - b);
    const bool is_bare = std::find(bare.begin(), bare.end(), name) != bare.end();
    bool credential = looks_like_token(value);
    if (!is_bare && !credential) {
      const bool digit = std::any_of(value.begin(), value.end(), is_ascii_digit);
      const bool capital = std::any_of(value.begin() + 1, value.end(),
                                       [](char c) { return is_upper(c); });
      credential = digit || capital || value.size() >= 16;
    }
    if (credential) out.emplace_back(b, e);
  }
}

// A token-like value that ends at a line break goes on when the next line is
// one word of token characters: the rest of a token that was wrapped.
void extend_over_breaks(std::string_view text, std::vector<Range>& ranges) {
  const std::size_t named = ranges.size();
  for (std::size_t k = 0; k < named; ++k) {
    const std::string_view value = text.substr(ranges[k].first, ranges[k].second - ranges[k].first);
    if (value.size() < 8 || !std::all_of(value.begin(), value.end(), is_token_char)) continue;
    std::size_t e = ranges[k].second;
    while (e < text.size() && is_break(text[e])) {
      std::size_t b = e;
      if (text[b] == '\r' && b + 1 < text.size() && text[b + 1] == '\n') ++b;
      ++b;
      std::size_t w = b;
      while (w < text.size() && is_token_char(text[w])) ++w;
      if (w == b || (w < text.size() && !is_break(text[w]))) break;
      ranges.emplace_back(b, w);
      e = w;
    }
  }
}

// ---------------------------------------------------------------- known secrets

// A part of a known secret this long that starts or ends a line is masked too
// (the other part went into another line); only secrets of at least
// FRAGMENT_SOURCE characters are cut into parts.
constexpr std::size_t FRAGMENT = 8;
constexpr std::size_t FRAGMENT_SOURCE = 12;

// Known secrets in lower case, found whatever the letter case of the text.
struct SecretSet {
  struct Part {
    std::uint16_t value;
    std::uint16_t from;  // where the part starts in its value
  };
  std::vector<std::string> values;
  std::array<std::vector<std::uint16_t>, 256> by_first;  // values by their first character
  // One bit for each pair of first two characters a value starts with: most
  // bytes of a text that begin some value are ruled out without a compare.
  std::array<std::uint64_t, 256 * 256 / 64> pairs{};
  bool short_value = false;  // a value of one character: the pairs cannot tell
  std::array<std::vector<Part>, 256> tails;             // their end parts by first character
  // Per byte of a text: 1 when a value starts with it (in either case), 2 for a line break.
  std::array<std::uint8_t, 256> kind = [] {
    std::array<std::uint8_t, 256> k{};
    k['\n'] = k['\r'] = 2;
    return k;
  }();

  void add(std::string_view value) {
    const std::string v = lower_text(value);
    if (v.empty() || values.size() >= 0xffff || std::find(values.begin(), values.end(), v) != values.end()) return;
    const auto index = static_cast<std::uint16_t>(values.size());
    const auto first = static_cast<unsigned char>(v[0]);
    by_first[first].push_back(index);
    if (v.size() < 2) {
      short_value = true;
    } else {
      const std::size_t pair = first * 256u + static_cast<unsigned char>(v[1]);
      pairs[pair / 64] |= std::uint64_t{1} << (pair % 64);
    }
    if (!is_break(v[0])) {
      kind[first] = 1;
      if (first >= 'a' && first <= 'z') kind[first - 'a' + 'A'] = 1;
    }
    if (v.size() >= FRAGMENT_SOURCE && v.size() <= 0xffff)
      for (std::size_t k = 1; v.size() - k >= FRAGMENT; ++k)
        tails[static_cast<unsigned char>(v[k])].push_back({index, static_cast<std::uint16_t>(k)});
    values.push_back(v);
  }
  bool empty() const { return values.empty(); }
  // Whether a value may start at `p`: its first two characters, line breaks
  // between them passed over as a wrapped value's are.
  bool may_start_at(std::string_view text, std::size_t p) const {
    if (short_value) return true;
    std::size_t q = p + 1;
    while (q < text.size() && is_break(text[q])) ++q;
    if (q >= text.size()) return false;
    const std::size_t pair = static_cast<unsigned char>(lower(text[p])) * 256u +
                             static_cast<unsigned char>(lower(text[q]));
    return (pairs[pair / 64] >> (pair % 64)) & 1u;
  }
};

// A part of a secret, not a word or an address that happens to begin like one:
// token characters only, with a digit or a capital among them.
bool fragment_like(std::string_view part) {
  bool marked = false;
  for (const char c : part) {
    if (is_break(c)) continue;
    if (!is_token_char(c)) return false;
    marked = marked || is_ascii_digit(c) || is_upper(c);
  }
  return marked;
}

// Masks `from`..`to` without the line breaks inside.
void add_unbroken(std::string_view text, std::size_t from, std::size_t to, std::vector<Range>& out) {
  std::size_t b = from;
  for (std::size_t p = from; p < to; ++p) {
    if (!is_break(text[p])) continue;
    if (p > b) out.emplace_back(b, p);
    b = p + 1;
  }
  if (to > b) out.emplace_back(b, to);
}

// The longest end part of a known secret that starts the line at `p`.
void scan_tail_at(std::string_view text, std::size_t p, const SecretSet& set, std::vector<Range>& out) {
  std::size_t best = 0;
  for (const SecretSet::Part& part : set.tails[static_cast<unsigned char>(lower(text[p]))]) {
    const std::string& v = set.values[part.value];
    const std::size_t n = v.size() - part.from;
    if (n <= best || p + n > text.size()) continue;
    std::size_t j = 0;
    while (j < n && lower(text[p + j]) == v[part.from + j]) ++j;
    if (j == n && fragment_like(text.substr(p, n))) best = n;
  }
  if (best > 0) out.emplace_back(p, p + best);
}

// The known secret `v` starting at `p`, whole or as a first part that ends the
// text or a line; line breaks inside the text do not stop it (a wrapped secret
// is one secret).
void scan_value_at(std::string_view text, std::size_t p, const std::string& v, std::vector<Range>& out) {
  std::size_t q = p, j = 0;
  std::size_t line_end_at = std::string_view::npos, matched_at_line_end = 0;
  while (j < v.size() && q < text.size()) {
    if (j > 0 && is_break(text[q])) {
      if (!is_break(text[q - 1])) {
        line_end_at = q;
        matched_at_line_end = j;
      }
      ++q;
      continue;
    }
    if (lower(text[q]) != v[j]) break;
    ++q;
    ++j;
  }
  if (j == v.size()) {
    add_unbroken(text, p, q, out);
  } else if (v.size() >= FRAGMENT_SOURCE) {
    if (q == text.size() && j >= FRAGMENT && fragment_like(text.substr(p, q - p))) {
      add_unbroken(text, p, q, out);
    } else if (line_end_at != std::string_view::npos && matched_at_line_end >= FRAGMENT &&
               fragment_like(text.substr(p, line_end_at - p))) {
      out.emplace_back(p, line_end_at);
    }
  }
}

void scan_known(std::string_view text, const SecretSet& set, std::vector<Range>& out) {
  if (set.empty()) return;
  // At a line start also the second part of a secret whose first part ended the previous line.
  bool line_start = true;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const auto raw = static_cast<unsigned char>(text[p]);
    const std::uint8_t kind = set.kind[raw];
    if (kind == 2) {
      line_start = true;
      continue;
    }
    if (line_start) {
      scan_tail_at(text, p, set, out);
      line_start = false;
    }
    if (kind == 0 || !set.may_start_at(text, p)) continue;
    for (const std::uint16_t index : set.by_first[static_cast<unsigned char>(lower(static_cast<char>(raw)))])
      scan_value_at(text, p, set.values[index], out);
  }
}

// Secrets remembered for the process; readers share one snapshot.
struct Remembered {
  std::shared_mutex mutex;
  std::vector<std::string> values;  // as given, oldest first
  std::shared_ptr<const SecretSet> set = std::make_shared<SecretSet>();
  std::atomic<bool> any{false};
};

Remembered& remembered() {
  static Remembered* r = new Remembered();  // never destroyed: logging may run during static destruction
  return *r;
}

std::shared_ptr<const SecretSet> remembered_set() {
  auto& r = remembered();
  if (!r.any.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lock(r.mutex);
  return r.set;
}

std::string masked(std::string_view text, std::vector<Range>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t k = 0; k < ranges.size();) {
    auto [b, e] = ranges[k];
    // Merge overlapping or touching ranges into one mask.
    while (++k < ranges.size() && ranges[k].first <= e) e = std::max(e, ranges[k].second);
    if (e <= pos) continue;
    if (b < pos) b = pos;
    out.append(text.substr(pos, b - pos));
    out.append(REDACTED);
    pos = e;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

void remember_secret(std::string_view value) {
  // Tokens and keys are long; a short value would mask ordinary words everywhere.
  if (value.size() < 8) return;
  auto& r = remembered();
  {
    std::shared_lock lock(r.mutex);
    if (std::find(r.values.begin(), r.values.end(), value) != r.values.end()) return;
  }
  std::unique_lock lock(r.mutex);
  if (std::find(r.values.begin(), r.values.end(), value) != r.values.end()) return;
  // A long session sees a few tokens a day; keep the newest few dozen.
  if (r.values.size() >= 64) r.values.erase(r.values.begin());
  r.values.emplace_back(value);
  auto set = std::make_shared<SecretSet>();
  for (const auto& v : r.values) set->add(v);
  r.set = std::move(set);
  r.any.store(true, std::memory_order_release);
}

bool mask_remembered_secrets(std::string_view text, std::string& out) {
  const auto set = remembered_set();
  if (!set) return false;
  std::vector<Range> ranges;
  scan_known(text, *set, ranges);
  if (ranges.empty()) return false;
  out = masked(text, ranges);
  return true;
}

std::string redact(std::string_view text, std::span<const std::string> known_secrets) {
  const std::string low = lower_text(text);
  std::vector<Range> ranges;
  scan_parameters(low, ranges);
  scan_headers(low, ranges);
  scan_bearer(low, ranges);
  scan_url_userinfo(low, ranges);
  scan_bot_path(low, ranges);
  scan_url_paths(low, ranges);
  scan_named_words(text, low, ranges);
  scan_jwt(text, ranges);
  extend_over_breaks(text, ranges);
  // What was found under a credential's name is a known secret from now on:
  // an echo of it elsewhere, in another letter case or cut by a line break,
  // is masked too, here and in every later log record.
  for (const auto& [b, e] : ranges) {
    const std::string_view value = text.substr(b, e - b);
    if (worth_remembering(value)) remember_secret(value);
  }
  if (!known_secrets.empty()) {
    SecretSet given;
    for (const auto& s : known_secrets)
      if (s.size() >= 4) given.add(s);  // a tiny value would mask ordinary words
    scan_known(text, given, ranges);
  }
  if (const auto set = remembered_set()) scan_known(text, *set, ranges);
  if (ranges.empty()) return std::string(text);
  return masked(text, ranges);
}

}  // namespace kestrelvane
