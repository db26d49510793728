// Where adapters report an expired or refused session token. The token-expiry
// handler (a Qt object on the GUI side) implements TokenExpiryReporter and
// installs itself at start-up; until then, and in tests, a reporter that only
// logs stands in, so the core never needs Qt.
//
// Threads: report() is called from any adapter thread and must return at once
// (the handler queues its work to its own thread). The installed reporter is
// swapped atomically; a report that races with a swap goes to either one.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestrelvane {

class TokenExpiryReporter {
 public:
  virtual ~TokenExpiryReporter() = default;
  // `source`: the broker key (or "periodic_check"); `error_msg`: what was
  // found; `recovery_callback`: run once after a successful renewal (may be
  // empty). Must not throw and must not block on a dialog.
  virtual void handle_token_expired(const std::string& source, const std::string& error_msg,
                                    std::function<void()> recovery_callback) = 0;
};

// Logs the report at WARNING ("[TokenExpiry] <source>: <error_msg> (no
// token-expiry handler installed)") and drops the callback.
class LoggingTokenExpiryReporter final : public TokenExpiryReporter {
 public:
  void handle_token_expired(const std::string& source, const std::string& error_msg,
                            std::function<void()> recovery_callback) override;
};

// The reporter adapters use now (the logging one when none is installed).
std::shared_ptr<TokenExpiryReporter> token_expiry_reporter();
// Installs `reporter` process-wide; nullptr restores the logging reporter.
void install_token_expiry_reporter(std::shared_ptr<TokenExpiryReporter> reporter);

}  // namespace kestrelvane
