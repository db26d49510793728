/*
 * Keeps one process-wide reporter slot, read and replaced through the atomic shared_ptr functions,
 * with a logging reporter as the fallback while the slot is null.
 */
#include "broker/token_expiry_reporter.h"

#include <atomic>

#include "Utils/logging.h"

namespace kestrelvane {

namespace {

std::shared_ptr<TokenExpiryReporter>& installed() {
  static std::shared_ptr<TokenExpiryReporter> reporter;
  return reporter;
}

std::shared_ptr<TokenExpiryReporter> logging_reporter() {
  static const auto reporter = std::make_shared<LoggingTokenExpiryReporter>();
  return reporter;
}

}  // namespace

void LoggingTokenExpiryReporter::handle_token_expired(const std::string& source, const std::string& error_msg,
                                                      std::function<void()> /*recovery_callback*/) {
  static const Logger log = get_logger("broker.token_expiry");
  log.warning("[TokenExpiry] {}: {} (no token-expiry handler installed)", source, error_msg);
}

std::shared_ptr<TokenExpiryReporter> token_expiry_reporter() {
  // Loaded once, so the null test and the returned pointer agree even if another thread swaps the
  // slot in between. The caller's copy keeps a replaced reporter alive until its call ends.
  auto current = std::atomic_load(&installed());
  return current ? current : logging_reporter();
}

void install_token_expiry_reporter(std::shared_ptr<TokenExpiryReporter> reporter) {
  std::atomic_store(&installed(), std::move(reporter));
}

}  // namespace kestrelvane
