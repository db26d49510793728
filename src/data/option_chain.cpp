/*
 * Converts option quotes and chains to and from JSON and looks quotes up by symbol. The chain
 * keeps its quotes in a vector, which fixes the order, and maps each symbol to its position there.
 * Nothing here removes an entry, so a stored position stays right for the life of the chain.
 */
#include "data/option_chain.h"

#include <stdexcept>

namespace kestrelvane {

namespace {

std::optional<double> quote_number(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  // A boolean is not a number to the JSON library, so true or false is refused here too.
  if (!it->is_number()) throw std::invalid_argument(std::string("quote '") + key + "' is not a number: " + py_str(*it));
  return it->get<double>();
}

Json quote_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json OptionQuote::to_json() const {
  Json j = Json::object();
  j["ltp"] = quote_or_null(ltp);
  j["ask"] = quote_or_null(ask);
  j["bid"] = quote_or_null(bid);
  return j;
}

OptionQuote OptionQuote::from_json(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("quote must be a map, got " + py_str(map));
  return OptionQuote{quote_number(map, "ltp"), quote_number(map, "ask"), quote_number(map, "bid")};
}

const OptionQuote* OptionChain::find(std::string_view symbol) const {
  auto it = index_.find(symbol);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Adding a new symbol can move the entries, so the pointer is good only until the next insertion.
OptionQuote* OptionChain::find(std::string_view symbol) {
  auto it = index_.find(symbol);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void OptionChain::insert_or_assign(std::string symbol, OptionQuote quote) {
  if (OptionQuote* q = find(symbol)) {
    *q = quote;
    return;
  }
  // The index copies the symbol and takes the old size as its position, so this must come before
  // the append moves the symbol away.
  index_.emplace(symbol, entries_.size());
  entries_.emplace_back(std::move(symbol), quote);
}

Json OptionChain::to_json() const {
  Json j = Json::object();
  for (const auto& [symbol, quote] : entries_) j[symbol] = quote.to_json();
  return j;
}

OptionChain OptionChain::from_json(const Json& map) {
  OptionChain chain;
  if (map.is_null()) return chain;
  if (!map.is_object()) throw std::invalid_argument("option chain must be a map, got " + py_str(map));
  for (const auto& [symbol, quote] : map.items()) chain.insert_or_assign(symbol, OptionQuote::from_json(quote));
  return chain;
}

}  // namespace kestrelvane
