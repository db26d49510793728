// Failures that cross layers on purpose. Everything else is caught where it
// happens (see guarded.h).
#pragma once

#include <stdexcept>
#include <string>

namespace kestrelvane {

// The broker refused the session token or its stored expiry has passed. It is
// let through every "catch and return a safe value" up to the trading thread.
class TokenExpiredError : public std::runtime_error {
 public:
  explicit TokenExpiredError(const std::string& message = "Access token expired")
      : std::runtime_error(message) {}
};

}  // namespace kestrelvane
