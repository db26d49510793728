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
#include <thread>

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
// A lock of its own rather than std::atomic<std::shared_ptr>: the library's
// load lets go of its lock without ordering, which ThreadSanitizer reports as
// a race with the next store when two evaluations of one strategy overlap.
// The lock is held for a pointer copy only, so a waiter just yields.
class IndicatorSideKeysSlot {
 public:
  IndicatorSideKeysSlot() = default;
  IndicatorSideKeysSlot(const IndicatorSideKeysSlot& other) : keys_(other.load()) {}
  IndicatorSideKeysSlot& operator=(const IndicatorSideKeysSlot& other) {
    if (this != &other) set(other.load());
    return *this;
  }
  // The keys made for `resolver_id`, or null.
  std::shared_ptr<const IndicatorSideKeys> get(std::uint64_t resolver_id) const {
    auto keys = load();
    return keys && keys->resolver_id == resolver_id ? keys : nullptr;
  }
  // The keys replaced are let go of outside the lock.
  void set(std::shared_ptr<const IndicatorSideKeys> keys) const {
    lock();
    keys_.swap(keys);
    busy_.clear(std::memory_order_release);
  }

 private:
  void lock() const {
    while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  std::shared_ptr<const IndicatorSideKeys> load() const {
    lock();
    auto keys = keys_;
    busy_.clear(std::memory_order_release);
    return keys;
  }
  mutable std::atomic_flag busy_;
  mutable std::shared_ptr<const IndicatorSideKeys> keys_;
};

}  // namespace kestrelvane
