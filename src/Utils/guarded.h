// The failure frame of public operations: run the work, and on a failure log
// one ERROR line and return the safe value. The line is "[<where>] Failed:
// <what>", or "[<where>] <what>" in the broker adapters' form; <what> always
// passes through redact(), since a failure text may quote a request address or
// a reply that carries a secret. TokenExpiredError is let through; anything
// that is not a std::exception (thread cancellation unwinds with one) is never
// swallowed.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "Utils/errors.h"
#include "Utils/logging.h"

namespace kestrelvane {

// What stands between "[<where>] " and the error text.
enum class FailureLine {
  Failed,  // "Failed: "
  Bare,    // nothing (the broker adapters' lines)
};

// The ERROR line of a failed operation, error text redacted.
void log_failure(const Logger& log, std::string_view where, const std::exception& error,
                 FailureLine form = FailureLine::Failed);

template <typename T, typename F>
T guarded(const Logger& log, std::string_view where, T fallback, F&& work, FailureLine form = FailureLine::Failed) {
  try {
    return std::forward<F>(work)();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log_failure(log, where, e, form);
    return fallback;
  }
}

// The same frame for work that must never throw (best-effort reads, the
// feed's set-up): TokenExpiredError too gives the fallback, logged like any
// failure.
template <typename T, typename F>
T best_effort(const Logger& log, std::string_view where, T fallback, F&& work, FailureLine form = FailureLine::Failed) {
  try {
    return std::forward<F>(work)();
  } catch (const std::exception& e) {
    log_failure(log, where, e, form);
    return fallback;
  }
}

// For work that returns nothing; gives true when the work completed.
template <typename F>
bool guarded_void(const Logger& log, std::string_view where, F&& work, FailureLine form = FailureLine::Failed) {
  return guarded(
      log, where, false,
      [&] {
        std::forward<F>(work)();
        return true;
      },
      form);
}

}  // namespace kestrelvane
