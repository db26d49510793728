// Angel One's instrument list (the "scrip master": one JSON array of records
// with text fields token, symbol, name, expiry, strike, lotsize,
// instrumenttype, exch_seg, tick_size), read as a stream: only the fields the
// adapter looks up are kept, packed into one character arena, so a list of a
// hundred thousand records costs a few megabytes instead of a document tree.
//
// Look-ups: by the broker's trading symbol (exact), by token, and by option
// contract (underlying name, expiry, strike, call/put), which is how an
// application option symbol ("NIFTY2532022500CE") finds Angel's own
// ("NIFTY20MAR2522500CE").
//
// Threads: a built ScripMaster is immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelvane::angelone {

// One instrument as the look-ups give it; the views point into the master and
// live as long as it does.
struct Instrument {
  std::string_view symbol;  // trading symbol, e.g. "NIFTY20MAR2522500CE", "Nifty 50"
  std::string_view token;   // symbol token, e.g. "46569", "99926000"
  std::string_view name;    // underlying, e.g. "NIFTY"
  std::string_view exchange;  // exch_seg: "NSE", "NFO", "BSE", "BFO", ...
  int expiry = 0;               // yyyymmdd; 0 when the record has none
  long long strike_x100 = 0;    // strike in paise; 0 or below when not an option
  char option_type = 0;         // 'C', 'P' or 0
};

// One option contract as the application names it (the compact core of an
// option symbol).
struct OptionKey {
  std::string name;        // "NIFTY"
  int year = 0;            // 2025
  int month = 0;           // 1..12
  int day = 0;             // weekly: the expiry day; monthly: 0 (the month's last expiry)
  long long strike = 0;    // rupees
  char option_type = 0;    // 'C' or 'P'
};

// The contract named by a compact core: weekly "NIFTY2532022500CE" (year,
// month code 1-9/O/N/D, day) or monthly "NIFTY25MAR22500CE"; nothing for any
// other text.
std::optional<OptionKey> parse_compact_core(std::string_view symbol);

class ScripMaster {
 public:
  ScripMaster() = default;

  // Reads the JSON text of the list. Records lacking a token or a symbol are
  // skipped; a text that is not a JSON array of objects throws
  // std::runtime_error (nothing partial is kept).
  static ScripMaster parse(std::string_view json_text);

  std::size_t size() const { return rows_.size(); }
  // Bytes held by the tables (the figure the memory benchmark reports).
  std::size_t memory_bytes() const;

  // The first record whose symbol is exactly `symbol`.
  std::optional<Instrument> by_symbol(std::string_view symbol) const;
  // The first record with that token.
  std::optional<Instrument> by_token(std::string_view token) const;
  // The option of that contract; for a monthly key the latest expiry of the month.
  std::optional<Instrument> option(const OptionKey& key) const;
  // The application's compact core of an option record (monthly form when it
  // is the last expiry of its month in this list); nothing for other records.
  std::optional<std::string> compact_core(const Instrument& option) const;

 private:
  struct Row {
    std::uint32_t symbol_off = 0;
    std::uint32_t token_off = 0;
    std::uint32_t name_id = 0;
    std::int32_t expiry = 0;
    std::int64_t strike_x100 = 0;
    std::uint16_t symbol_len = 0;
    std::uint8_t token_len = 0;
    std::uint8_t exchange_id = 0;
    char option_type = 0;
  };
  friend class ScripMasterBuilder;

  std::string_view text(std::uint32_t off, std::size_t len) const { return {arena_.data() + off, len}; }
  Instrument view(std::uint32_t row) const;
  std::optional<std::uint32_t> name_id(std::string_view name) const;

  std::string arena_;
  std::vector<Row> rows_;
  std::vector<std::string> names_;       // interned underlyings, sorted index in names_sorted_
  std::vector<std::uint32_t> names_sorted_;
  std::vector<std::string> exchanges_;   // interned exch_seg values
  std::vector<std::uint32_t> by_symbol_;  // row numbers by (symbol, row)
  std::vector<std::uint32_t> by_token_;   // row numbers by (token, row)
  std::vector<std::uint32_t> options_;    // option rows by (name, type, strike, expiry)
};

}  // namespace kestrelvane::angelone
