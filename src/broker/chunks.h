// A list cut into runs of at most `cap` items, in order: for requests a broker
// caps per call (quotes of many instruments).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kestrelvane {

template <class T>
std::vector<std::vector<T>> in_chunks(const std::vector<T>& items, std::size_t cap) {
  std::vector<std::vector<T>> out;
  if (cap == 0) cap = 1;
  for (std::size_t at = 0; at < items.size(); at += cap)
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(at),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + cap)));
  return out;
}

}  // namespace kestrelvane
