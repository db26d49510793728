// The failure contract of public operations: run the work, and on a failure log
// "[Class.method] Failed: <what>" at ERROR and return the safe value.
// TokenExpiredError is let through; anything that is not a std::exception
// (thread cancellation unwinds with one) is never swallowed.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "Utils/errors.h"
#include "Utils/logging.h"

namespace kestrelvane {

template <typename T, typename F>
T guarded(const Logger& log, std::string_view where, T fallback, F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("[{}] Failed: {}", where, e.what());
    return fallback;
  }
}

// For work that returns nothing; gives true when the work completed.
template <typename F>
bool guarded_void(const Logger& log, std::string_view where, F&& work) {
  try {
    std::forward<F>(work)();
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("[{}] Failed: {}", where, e.what());
    return false;
  }
}

}  // namespace kestrelvane
