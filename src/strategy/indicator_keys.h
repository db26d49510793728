// The keys an indicator computation is found under in an evaluation's cache,
// worked out once per rule side or expression call and resolver, so that an
// evaluation makes no text or map to look an indicator up.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"
#include "strategy/indicator_resolver.h"

namespace kestrelvane {

// What an indicator side or call asks of one resolver on every evaluation:
// the name, the merged parameters and the cache keys made of them. Worked out
// on the first evaluation with that resolver, then only read.
struct IndicatorSideKeys {
  std::uint64_t resolver_id = 0;
  std::string name;      // lower case
  Json merged;           // the resolver's merged parameters
  std::string base_key;  // indicator_base_key
  std::string side_key;  // indicator_side_key
  // indicator_key_hash of each key, worked out with it (0: not worked out).
  std::size_t base_hash = 0;
  std::size_t side_hash = 0;
  // The resolver's prepared computation, or null.
  std::shared_ptr<const IndicatorResolver::Prepared> prepared;
  // IndicatorResolver::tail_bars of the computation.
  std::optional<std::size_t> tail_bars;
};

// The hash an IndicatorCache files a key under.
inline std::size_t indicator_key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// A copyable slot for the keys, safe to fill while other evaluations read it.
class IndicatorSideKeysSlot {
 public:
  IndicatorSideKeysSlot() = default;
  IndicatorSideKeysSlot(const IndicatorSideKeysSlot& other) : keys_(other.keys_.load()) {}
  IndicatorSideKeysSlot& operator=(const IndicatorSideKeysSlot& other) {
    keys_.store(other.keys_.load());
    return *this;
  }
  // The keys made for `resolver_id`, or null.
  std::shared_ptr<const IndicatorSideKeys> get(std::uint64_t resolver_id) const {
    auto keys = keys_.load();
    return keys && keys->resolver_id == resolver_id ? keys : nullptr;
  }
  void set(std::shared_ptr<const IndicatorSideKeys> keys) const { keys_.store(std::move(keys)); }

 private:
  mutable std::atomic<std::shared_ptr<const IndicatorSideKeys>> keys_;
};

}  // namespace kestrelvane
