// The fixture of the login-helper tests: an installed temporary store, a
// fake clock at Monday 2025-03-17 10:00 IST, and a capture of every log line
// that must hold none of the secrets the test names with secret().
#pragma once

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
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << "secret in the log: " << secret;
    InstalledStorageTest::TearDown();
  }
  // A value that must never reach a log.
  std::string secret(std::string value) {
    secrets.push_back(value);
    return value;
  }
  Json stored() const { return tokens().get(); }

  LogCapture capture;
  ScopedFakeClock clk{ist_instant(2025, 3, 17, 10, 0, 0)};
  std::vector<std::string> secrets;
};

}  // namespace kestrelvane::test
