// The fixture of the login-helper tests: an installed temporary store, a
// fake clock at Monday 2025-03-17 10:00 IST, and a capture of every log line
// that must hold none of the secrets the test names with secret().
#pragma once

#include <cctype>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/broker_hosts.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane::test {

// A port on 127.0.0.1 where nothing listens any more.
inline std::string closed_address() {
  FakeHttpServer server;
  const std::string url = server.base_url();
  server.stop();
  return url;
}

class LoginHelperTest : public InstalledStorageTest {
 protected:
  void TearDown() override {
    const std::string text = capture.all_text();
    for (const auto& secret : secrets) EXPECT_FALSE(leaked(text, secret)) << "secret in the log: " << secret;
    InstalledStorageTest::TearDown();
  }
  // A value that must never reach a log.
  std::string secret(std::string value) {
    secrets.push_back(value);
    return value;
  }
  Json stored() const { return tokens().get(); }
  // A digits-only secret (a PIN) counts only as a whole number: a port or a
  // time that happens to contain its digits is no leak.
  static bool leaked(const std::string& text, const std::string& secret) {
    const bool digits = !secret.empty() && secret.find_first_not_of("0123456789") == std::string::npos;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      if (!digits) return true;
      const auto end = at + secret.size();
      const bool digit_before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
      const bool digit_after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
      if (!digit_before && !digit_after) return true;
    }
    return false;
  }

  LogCapture capture;
  ScopedFakeClock clk{ist_instant(2025, 3, 17, 10, 0, 0)};
  std::vector<std::string> secrets;
};

}  // namespace kestrelvane::test
