/*
 * Streams the instrument list into compact tables and answers look-ups from them by binary search.
 * ScripMaster::parse() feeds parser events to the builder, which gathers one record at a time and
 * packs it into the arena and the rows; finish() then builds the sorted indexes that the look-ups
 * need. The indexes hold row numbers, so rows must keep their places once finish() has run.
 * parse_compact_core() turns an option symbol into the key that option() searches for, and
 * compact_core() goes the other way.
 */
#include "broker/angelone/scrip_master.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <tuple>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "Utils/text.h"

namespace kestrelvane::angelone {

namespace {

constexpr std::array<std::string_view, 12> MONTHS = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Gives 1 to 12, ignoring case, and 0 for text that names no month; callers use the 0 to tell the
// two cases apart.
int month_of(std::string_view mmm) {
  const std::string up = upper_text(mmm);
  for (std::size_t i = 0; i < MONTHS.size(); ++i)
    if (MONTHS[i] == up) return static_cast<int>(i) + 1;
  return 0;
}

// from_chars leaves v untouched when it fails, so text without leading digits gives 0. Callers
// check for digits first where 0 would mislead.
int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "07MAR2024" -> 20240307; 0 for anything else.
int parse_expiry(std::string_view s) {
  // The length test comes first, so the fixed substr positions below are in range.
  if (s.size() != 9 || !all_digits(s.substr(0, 2)) || !all_digits(s.substr(5, 4))) return 0;
  const int month = month_of(s.substr(2, 3));
  if (month == 0) return 0;
  return to_int(s.substr(5, 4)) * 10000 + month * 100 + to_int(s.substr(0, 2));
}

// The list's figure is already in hundredths, so it is rounded and not multiplied:
// "2250000.000000" gives 2250000, a strike of 22500.
long long parse_strike_x100(std::string_view s) {
  double v = 0.0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The size limit keeps llround() within long long. Unreadable text gives 0, which finish()
  // leaves out of the option index.
  if (ec != std::errc() || !std::isfinite(v) || std::fabs(v) > 1e15) return 0;
  return std::llround(v);
}

// Looks at the ending alone, so an ordinary symbol such as "BALANCE" also gives 'C'. That is why
// finish() asks for an expiry and a strike as well before it indexes a row as an option.
char option_suffix(std::string_view symbol) {
  if (symbol.size() < 3) return 0;
  const auto tail = symbol.substr(symbol.size() - 2);
  if (tail == "CE") return 'C';
  if (tail == "PE") return 'P';
  return 0;
}

// The position of a code plus one is its month: '3' is at index 2 for March, 'O' at index 9 for
// October. Parsing and writing of weekly symbols share this table.
constexpr char WEEKLY_MONTH_CODES[] = "123456789OND";

}  // namespace

std::optional<OptionKey> parse_compact_core(std::string_view s) {
  if (s.size() < 8) return std::nullopt;
  OptionKey key;
  const auto tail = s.substr(s.size() - 2);
  if (tail == "CE") key.option_type = 'C';
  else if (tail == "PE") key.option_type = 'P';
  else return std::nullopt;
  s.remove_suffix(2);
  std::size_t i = 0;
  while (i < s.size() && std::isupper(static_cast<unsigned char>(s[i]))) ++i;
  // The name is the leading run of capitals and ends at the first digit of the year. In
  // "NIFTY2532022500CE" it is five letters long, "25" gives 2025 and "32022500" is left for the
  // steps below.
  if (i == 0 || i + 2 > s.size() || !all_digits(s.substr(i, 2))) return std::nullopt;
  key.name = std::string(s.substr(0, i));
  key.year = 2000 + to_int(s.substr(i, 2));
  std::string_view rest = s.substr(i + 2);
  // The month name is tried first. A weekly text cannot be taken for one, because two digits
  // follow its code letter: "O07" is not "OCT". Requiring more than three characters leaves at
  // least one for the strike.
  if (rest.size() > 3 && month_of(rest.substr(0, 3)) != 0) {  // monthly: MMM then strike
    key.month = month_of(rest.substr(0, 3));
    rest.remove_prefix(3);
  } else if (rest.size() > 3) {  // weekly: month code, two-digit day, strike
    const char* code = std::strchr(WEEKLY_MONTH_CODES, rest[0]);
    // strchr() also finds the terminating zero of the table, so a zero character has to be refused
    // separately. For "32022500" the code '3' gives month 3, "20" the day and "22500" the strike.
    if (rest[0] == '\0' || !code || !all_digits(rest.substr(1, 2))) return std::nullopt;
    key.month = static_cast<int>(code - WEEKLY_MONTH_CODES) + 1;
    key.day = to_int(rest.substr(1, 2));
    if (key.day < 1 || key.day > 31) return std::nullopt;
    rest.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  // Nine digits at most keep stoll() from throwing, and leave room for option() to multiply the
  // strike by 100.
  if (!all_digits(rest) || rest.size() > 9) return std::nullopt;
  key.strike = std::stoll(std::string(rest));
  return key;
}

// ------------------------------------------------------------------ streaming reader

class ScripMasterBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ScripMasterBuilder(ScripMaster& out) : m_(out) {}

  // Values without usable text are stored as empty, so a record whose token is null is dropped by
  // add().
  bool null() override { return value({}); }
  bool boolean(bool) override { return value({}); }
  bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
  // Keeps the number as written in the source, so no digits change through reformatting.
  bool number_float(number_float_t, const string_t& text) override { return value(text); }
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t&) override { return value({}); }

  // depth_ counts open arrays and objects: the list itself is depth 1 and its records are depth 2.
  // Anything deeper is nested data, which is read past.
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return fail("the instrument list is not a JSON array");
    // Starting from an empty record keeps a field missing here from inheriting the previous
    // record's value.
    if (depth_ == 2) rec_ = Record{};
    field_ = Field::None;
    return true;
  }
  bool key(string_t& k) override {
    // Clearing the field first means an unknown key's value is not stored under the key before it.
    field_ = Field::None;
    if (depth_ != 2) return true;
    if (k == "token") field_ = Field::Token;
    else if (k == "symbol") field_ = Field::Symbol;
    else if (k == "name") field_ = Field::Name;
    else if (k == "expiry") field_ = Field::Expiry;
    else if (k == "strike") field_ = Field::Strike;
    else if (k == "exch_seg") field_ = Field::Exchange;
    return true;
  }
  bool end_object() override {
    // Must come before the decrement, since depth 2 is what marks the closing object as a record.
    if (depth_ == 2) add(rec_);
    --depth_;
    field_ = Field::None;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 1) seen_array_ = true;
    field_ = Field::None;
    return true;
  }
  bool end_array() override {
    --depth_;
    field_ = Field::None;
    return true;
  }
  // Returning false stops the parser. The text is kept for finish() to throw.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = "instrument list is not valid JSON at byte " + std::to_string(position) + ": " + e.what();
    return false;
  }

  // Call once, after parsing has ended. Errors are checked before any index is built.
  void finish() {
    if (!error_.empty()) throw std::runtime_error(error_);
    if (!seen_array_) throw std::runtime_error("the instrument list is not a JSON array");
    // add() narrows offsets to 32 bits unchecked. No offset exceeds the arena's final size, so
    // this one test shows that none has wrapped before any is used.
    if (m_.arena_.size() > std::numeric_limits<std::uint32_t>::max())
      throw std::runtime_error("instrument list too large");
    m_.arena_.shrink_to_fit();
    m_.rows_.shrink_to_fit();
    const auto n = static_cast<std::uint32_t>(m_.rows_.size());
    const ScripMaster& cm = m_;
    auto sym = [&cm](std::uint32_t r) { return cm.text(cm.rows_[r].symbol_off, cm.rows_[r].symbol_len); };
    auto tok = [&cm](std::uint32_t r) { return cm.text(cm.rows_[r].token_off, cm.rows_[r].token_len); };
    m_.by_symbol_.resize(n);
    m_.by_token_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) m_.by_symbol_[i] = m_.by_token_[i] = i;
    // Equal symbols keep their list order, so lower_bound() later lands on the first record. The
    // token index relies on the same.
    std::stable_sort(m_.by_symbol_.begin(), m_.by_symbol_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return sym(a) < sym(b); });
    std::stable_sort(m_.by_token_.begin(), m_.by_token_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return tok(a) < tok(b); });
    for (std::uint32_t i = 0; i < n; ++i)
      if (m_.rows_[i].option_type != 0 && m_.rows_[i].expiry != 0 && m_.rows_[i].strike_x100 > 0)
        m_.options_.push_back(i);
    m_.options_.shrink_to_fit();
    // option() searches on name, type and strike and then walks the expiries, while compact_core()
    // searches on the name alone. Both depend on this order of fields.
    std::stable_sort(m_.options_.begin(), m_.options_.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto& x = cm.rows_[a];
      const auto& y = cm.rows_[b];
      return std::tie(x.name_id, x.option_type, x.strike_x100, x.expiry) <
             std::tie(y.name_id, y.option_type, y.strike_x100, y.expiry);
    });
    m_.names_sorted_.resize(m_.names_.size());
    for (std::uint32_t i = 0; i < m_.names_sorted_.size(); ++i) m_.names_sorted_[i] = i;
    // Interned names are unique, so a stable sort is not needed here.
    std::sort(m_.names_sorted_.begin(), m_.names_sorted_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return cm.names_[a] < cm.names_[b]; });
  }

 private:
  enum class Field { None, Token, Symbol, Name, Expiry, Strike, Exchange };
  struct Record {
    std::string token, symbol, name, expiry, strike, exchange;
  };

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool value(const std::string& v) {
    if (depth_ == 0) return fail("the instrument list is not a JSON array");
    if (depth_ == 2) {
      switch (field_) {
        case Field::Token: rec_.token = v; break;
        case Field::Symbol: rec_.symbol = v; break;
        case Field::Name: rec_.name = v; break;
        case Field::Expiry: rec_.expiry = v; break;
        case Field::Strike: rec_.strike = v; break;
        case Field::Exchange: rec_.exchange = v; break;
        case Field::None: break;
      }
    }
    // A key takes one value; later events must not overwrite it.
    field_ = Field::None;
    return true;
  }

  // An id is the text's index in its table. emplace() leaves an existing entry alone, so a
  // repeated text gets its first id back.
  std::uint32_t intern(std::vector<std::string>& table, std::unordered_map<std::string, std::uint32_t>& ids,
                       const std::string& v) {
    auto [it, added] = ids.emplace(v, static_cast<std::uint32_t>(table.size()));
    if (added) table.push_back(v);
    return it->second;
  }

  void add(const Record& r) {
    // The upper limits are the largest values that token_len and symbol_len can hold.
    if (r.token.empty() || r.symbol.empty() || r.token.size() > 255 || r.symbol.size() > 65535) return;
    ScripMaster::Row row;
    // Offsets are stored instead of views because the arena may reallocate as it grows, and they
    // stay valid when the master is moved.
    row.symbol_off = static_cast<std::uint32_t>(m_.arena_.size());
    row.symbol_len = static_cast<std::uint16_t>(r.symbol.size());
    m_.arena_ += r.symbol;
    row.token_off = static_cast<std::uint32_t>(m_.arena_.size());
    row.token_len = static_cast<std::uint8_t>(r.token.size());
    m_.arena_ += r.token;
    row.name_id = intern(m_.names_, name_ids_, r.name);
    const std::uint32_t ex = intern(m_.exchanges_, exchange_ids_, r.exchange);
    row.exchange_id = static_cast<std::uint8_t>(std::min<std::uint32_t>(ex, 255));
    row.expiry = parse_expiry(r.expiry);
    row.strike_x100 = parse_strike_x100(r.strike);
    row.option_type = option_suffix(r.symbol);
    m_.rows_.push_back(row);
  }

  ScripMaster& m_;
  int depth_ = 0;
  bool seen_array_ = false;
  Field field_ = Field::None;
  Record rec_;
  std::string error_;
  // Needed only while building; afterwards names are found through names_sorted_.
  std::unordered_map<std::string, std::uint32_t> name_ids_;
  std::unordered_map<std::string, std::uint32_t> exchange_ids_;
};

ScripMaster ScripMaster::parse(std::string_view json_text) {
  ScripMaster m;
  ScripMasterBuilder builder(m);
  // The result is not tested here, because a stopped parse leaves its reason in the builder and
  // finish() throws it.
  nlohmann::json::sax_parse(json_text, &builder);
  builder.finish();
  return m;
}

// Counts reserved capacity, not used length, for the arena and the indexes.
std::size_t ScripMaster::memory_bytes() const {
  std::size_t bytes = arena_.capacity() + rows_.capacity() * sizeof(Row) +
                      (by_symbol_.capacity() + by_token_.capacity() + options_.capacity() +
                       names_sorted_.capacity()) * sizeof(std::uint32_t);
  for (const auto& n : names_) bytes += sizeof(std::string) + n.capacity();
  for (const auto& e : exchanges_) bytes += sizeof(std::string) + e.capacity();
  return bytes;
}

// The row number is not range-checked, so it must come from one of the indexes.
Instrument ScripMaster::view(std::uint32_t r) const {
  const Row& row = rows_[r];
  Instrument i;
  i.symbol = text(row.symbol_off, row.symbol_len);
  i.token = text(row.token_off, row.token_len);
  i.name = names_[row.name_id];
  i.exchange = row.exchange_id < exchanges_.size() ? std::string_view(exchanges_[row.exchange_id]) : "";
  i.expiry = row.expiry;
  i.strike_x100 = row.strike_x100;
  i.option_type = row.option_type;
  return i;
}

std::optional<Instrument> ScripMaster::by_symbol(std::string_view symbol) const {
  auto it = std::lower_bound(by_symbol_.begin(), by_symbol_.end(), symbol, [&](std::uint32_t r, std::string_view s) {
    return text(rows_[r].symbol_off, rows_[r].symbol_len) < s;
  });
  // lower_bound() gives the first entry not below the symbol, which may be a different one, hence
  // the comparison.
  if (it == by_symbol_.end() || text(rows_[*it].symbol_off, rows_[*it].symbol_len) != symbol) return std::nullopt;
  return view(*it);
}

std::optional<Instrument> ScripMaster::by_token(std::string_view token) const {
  auto it = std::lower_bound(by_token_.begin(), by_token_.end(), token, [&](std::uint32_t r, std::string_view s) {
    return text(rows_[r].token_off, rows_[r].token_len) < s;
  });
  if (it == by_token_.end() || text(rows_[*it].token_off, rows_[*it].token_len) != token) return std::nullopt;
  return view(*it);
}

std::optional<std::uint32_t> ScripMaster::name_id(std::string_view name) const {
  auto it = std::lower_bound(names_sorted_.begin(), names_sorted_.end(), name,
                             [&](std::uint32_t id, std::string_view n) { return names_[id] < n; });
  if (it == names_sorted_.end() || names_[*it] != name) return std::nullopt;
  return *it;
}

std::optional<Instrument> ScripMaster::option(const OptionKey& key) const {
  const auto id = name_id(key.name);
  if (!id || key.strike <= 0) return std::nullopt;
  // Rupees to the rows' unit: 22500 becomes 2250000.
  const long long strike = key.strike * 100;
  // Rows of this name, type and strike, ascending by expiry.
  auto lo = std::lower_bound(options_.begin(), options_.end(), 0, [&](std::uint32_t r, int) {
    const Row& x = rows_[r];
    return std::tie(x.name_id, x.option_type, x.strike_x100) < std::tie(*id, key.option_type, strike);
  });
  std::optional<std::uint32_t> found;
  // With March expiries on the 6th, 13th, 20th and 27th, a key with day 0 ends on the 27th, while
  // day 20 returns as soon as that row is met.
  for (auto it = lo; it != options_.end(); ++it) {
    const Row& x = rows_[*it];
    if (x.name_id != *id || x.option_type != key.option_type || x.strike_x100 != strike) break;
    const int y = x.expiry / 10000, m = x.expiry / 100 % 100, d = x.expiry % 100;
    if (y != key.year || m != key.month) continue;
    if (key.day == 0) found = *it;  // the month's last expiry wins
    else if (d == key.day) return view(*it);
  }
  if (found) return view(*found);
  return std::nullopt;
}

std::optional<std::string> ScripMaster::compact_core(const Instrument& o) const {
  // The compact form has whole rupees only, so a strike of 125050 (1250.50) has no symbol.
  if (o.option_type == 0 || o.expiry == 0 || o.strike_x100 <= 0 || o.strike_x100 % 100 != 0) return std::nullopt;
  const auto id = name_id(o.name);
  if (!id) return std::nullopt;
  const int y = o.expiry / 10000, m = o.expiry / 100 % 100, d = o.expiry % 100;
  if (m < 1 || m > 12) return std::nullopt;
  // Monthly when no later expiry of this underlying falls in the same month.
  bool monthly = true;
  // Looks at every strike and type of the name, not only this contract's. With expiries on 20 and
  // 27 March 2025, a 22500 call on the 20th becomes "NIFTY2532022500CE" and one on the 27th
  // "NIFTY25MAR22500CE".
  auto begin = std::lower_bound(options_.begin(), options_.end(), *id,
                                [&](std::uint32_t r, std::uint32_t n) { return rows_[r].name_id < n; });
  for (auto it = begin; it != options_.end() && rows_[*it].name_id == *id; ++it) {
    const Row& x = rows_[*it];
    if (x.expiry > o.expiry && x.expiry / 100 == o.expiry / 100) {
      monthly = false;
      break;
    }
  }
  // Adding 100 and dropping the first digit keeps a leading zero: 2025 gives 125, then "25". The
  // day below is padded the same way, 6 becoming "06".
  const std::string yy = std::to_string(y % 100 + 100).substr(1);
  const std::string strike = std::to_string(o.strike_x100 / 100);
  const std::string type = o.option_type == 'C' ? "CE" : "PE";
  if (monthly) return std::string(o.name) + yy + std::string(MONTHS[m - 1]) + strike + type;
  const std::string dd = std::to_string(d + 100).substr(1);
  return std::string(o.name) + yy + WEEKLY_MONTH_CODES[m - 1] + dd + strike + type;
}

}  // namespace kestrelvane::angelone
