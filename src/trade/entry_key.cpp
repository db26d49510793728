#include "trade/entry_key.h"

#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace kestrelvane {

std::string new_entry_key() {
  // Straight from the system's entropy, so that no two entries share a key:
  // no generator state that a forked process would repeat.
  std::random_device entropy;
  const std::uint64_t bits = (std::uint64_t{entropy()} << 32) | entropy();
  return fmt::format("E{:016x}", bits);
}

}  // namespace kestrelvane
