// Failures that cross layers on purpose. Everything else is caught where it
// happens (see guarded.h).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "Utils/clock.h"

namespace kestrelvane {

// The broker refused the session token or its stored expiry has passed. It is
// let through every "catch and return a safe value" up to the trading thread.
// With a code the text becomes "<message> (code: <code>)".
class TokenExpiredError : public std::runtime_error {
 public:
  explicit TokenExpiredError(const std::string& message = "Token expired or invalid",
                             std::optional<long long> code = std::nullopt)
      : std::runtime_error(code ? message + " (code: " + std::to_string(*code) + ")" : message),
        code(code),
        timestamp(now_utc()) {}

  std::optional<long long> code;
  // When it was raised (read it as Indian time with ist_from_instant).
  Instant timestamp;
};

}  // namespace kestrelvane
