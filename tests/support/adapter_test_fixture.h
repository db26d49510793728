// Shared set-up of the broker adapter tests: an installed temp database, a
// fresh trade state, a token-expiry reporter that records what it is told, the
// fake clock on Monday 2025-03-17 10:00 IST, an empty brokerage setting, and
// adapters whose sleeper advances that clock (jitter at its low end), so that
// retry waits are counted in `sleeps`, never slept.
//
// A test fixture derives from AdapterTest<TheBroker>, points the broker hosts
// at its fake and fills `setting` in its SetUp; TearDown drops the adapter and
// the hosts. Everything runs on the test thread except the reporter, which the
// adapters may call from theirs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/BaseBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/token_expiry_reporter.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/storage_fixture.h"

namespace kestrelvane::test {

struct RecordingExpiryReporter : TokenExpiryReporter {
  std::mutex m;  // held while a report is recorded
  std::string expected_source;  // when set, every report must come from this broker
  std::vector<std::string> messages;
  std::vector<std::function<void()>> recoveries;  // every callback as handed over
  std::function<void()> recovery;                 // the last one that was not empty

  void handle_token_expired(const std::string& source, const std::string& error_msg,
                            std::function<void()> callback) override {
    std::lock_guard lock(m);
    if (!expected_source.empty()) {
      EXPECT_EQ(source, expected_source);
    }
    messages.push_back(error_msg);
    recoveries.push_back(callback);
    if (callback) recovery = std::move(callback);
  }
};

template <class Broker>
class AdapterTest : public InstalledStorageTest {
 protected:
  void SetUp() override {
    InstalledStorageTest::SetUp();
    install_token_expiry_reporter(reporter);
    setting = std::make_shared<BrokerageSetting>();
  }
  void TearDown() override {
    broker.reset();
    install_token_expiry_reporter(nullptr);
    InstalledStorageTest::TearDown();
  }
  void save_token(const std::string& token, const std::string& expires_at,
                  const std::string& issued_at = "2025-03-17T09:00:00+05:30") {
    ASSERT_TRUE(tokens().save_token(token, "", issued_at, expires_at));
  }
  void pace(BaseBroker& b) {
    b.set_sleeper([this](double s) {
      sleeps.push_back(s);
      clk->advance(std::chrono::microseconds(static_cast<long long>(s * 1e6)));
    });
    b.set_jitter([](double lo, double) { return lo; });
  }
  // A paced adapter on the trade state and `setting`; also kept in `broker`.
  std::shared_ptr<Broker> make() {
    broker = std::make_shared<Broker>(&TradeState::get_instance(), setting);
    pace(*broker);
    return broker;
  }

  ScopedFakeClock clk{ist_instant(2025, 3, 17, 10, 0)};  // a Monday, market open
  std::shared_ptr<RecordingExpiryReporter> reporter = std::make_shared<RecordingExpiryReporter>();
  std::shared_ptr<BrokerageSetting> setting;
  std::shared_ptr<Broker> broker;
  std::vector<double> sleeps;
};

}  // namespace kestrelvane::test
