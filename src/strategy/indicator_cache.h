// The cache of one rule evaluation: every indicator computation and every
// resolved indicator side of that evaluation, in the order they were made.
//
// Built and filled by one evaluation on one thread, then published read-only
// (`DynamicSignalEngine::last_cache`); a published cache is never changed.
//
// Keys:
//  - base entry: "__norm_" + name + "_" + parameter text; holds the normalised
//    outputs of that computation (empty when it failed; a failure is remembered).
//  - side entry: name + "_" + parameter text + "_" + shift as stored + "_" +
//    sub_col as written (or "default"); holds the chosen output after the shift.
// The parameter text is the merged parameters as JSON with sorted keys, ", "
// and ": " separators, reals with a fraction and non-ASCII escaped, e.g.
// rsi_{"drift": 1, "length": 14, "scalar": 100.0}_0_default.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Utils/value.h"
#include "strategy/indicator_resolver.h"

namespace kestrelvane {

// The parameter text of the cache keys (see above).
std::string indicator_params_text(const Json& merged);
std::string indicator_base_key(std::string_view name, const Json& merged);
// `shift` and `sub_col` as stored in the side (null `shift` reads 0, null
// `sub_col` reads "default"); a stored text is written without quotes.
std::string indicator_side_key(std::string_view name, const Json& merged, const Json& shift,
                               const Json& sub_col);

class IndicatorCache {
 public:
  struct Entry {
    // Shared so a result can keep the key without a copy; never null.
    std::shared_ptr<const std::string> shared_key;
    bool is_side = false;
    IndicatorOutputs outputs;  // base entries
    Series series;             // side entries
    const std::string& key() const { return *shared_key; }
  };

  const IndicatorOutputs* find_base(std::string_view key) const;
  const Series* find_side(std::string_view key) const;
  // Adds or replaces; a replaced entry keeps its place. The returned reference
  // and pointers from the finders stay valid only until the next put.
  const IndicatorOutputs& put_base(std::shared_ptr<const std::string> key, IndicatorOutputs outputs);
  const Series& put_side(std::shared_ptr<const std::string> key, Series series);
  const IndicatorOutputs& put_base(const std::string& key, IndicatorOutputs outputs);
  const Series& put_side(const std::string& key, Series series);

  // Every entry in the order it was first added.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  Entry& slot(std::shared_ptr<const std::string> key, bool is_side);

  std::vector<Entry> entries_;
  // Views of the entries' own keys.
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace kestrelvane
