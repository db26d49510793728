// A small constant table of text keys to values that keeps its written order
// (key order is behaviour: tables are walked in the order they are given).
// Lookups are linear, meant for a handful of entries.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace kestrelvane {

template <typename V, std::size_t N>
struct FixedMap {
  std::array<std::pair<std::string_view, V>, N> entries;

  constexpr const V* find(std::string_view key) const {
    for (const auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  constexpr bool contains(std::string_view key) const { return find(key) != nullptr; }
  constexpr V get(std::string_view key, V fallback) const {
    const V* v = find(key);
    return v ? *v : fallback;
  }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return entries.begin(); }
  constexpr auto end() const { return entries.end(); }
};

template <typename V, std::size_t N>
FixedMap(std::array<std::pair<std::string_view, V>, N>) -> FixedMap<V, N>;

}  // namespace kestrelvane
