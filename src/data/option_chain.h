// The option chain the trade state keeps: full option symbol -> latest quote,
// in the order the engine built it. A plain value (copying it copies every
// quote); single quotes are found by symbol without walking the chain.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane {

struct OptionQuote {
  std::optional<double> ltp;
  std::optional<double> ask;
  std::optional<double> bid;

  // {"ltp", "ask", "bid"}, each a number or null.
  Json to_json() const;
  // Missing keys read as null. Throws std::invalid_argument for a non-map or a
  // value that is neither null nor a number.
  static OptionQuote from_json(const Json& map);
  bool operator==(const OptionQuote&) const = default;
};

class OptionChain {
 public:
  using Entry = std::pair<std::string, OptionQuote>;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view symbol) const { return index_.find(symbol) != index_.end(); }
  const OptionQuote* find(std::string_view symbol) const;
  OptionQuote* find(std::string_view symbol);
  // Adds the symbol at the end, or replaces its quote where it already is.
  void insert_or_assign(std::string symbol, OptionQuote quote);
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  Json to_json() const;
  // A map of symbol -> quote map; null gives an empty chain. Throws
  // std::invalid_argument for anything else.
  static OptionChain from_json(const Json& map);
  bool operator==(const OptionChain& other) const { return entries_ == other.entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace kestrelvane
