// Shared set-up of the Noren adapter tests: a temp database, the loopback
// Noren fake as Shoonya or Flattrade, stored credentials and token record,
// and adapters whose sleeper advances the fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/FlattradeBroker.h"
#include "broker/ShoonyaBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/token_expiry_reporter.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/fakes/noren/fake_noren_server.h"
#include "support/storage_fixture.h"

namespace kestrelvane::test {

// The option the fakes know: NIFTY 22500 call of Tuesday 2025-03-18.
inline constexpr const char* NOREN_OPTION = "NFO|NIFTY18MAR25C22500";
inline constexpr const char* NOREN_OPTION_TSYM = "NIFTY18MAR25C22500";
inline constexpr const char* NOREN_OPTION_TOKEN = "43210";

struct RecordingExpiryReporter : TokenExpiryReporter {
  std::vector<std::string> messages;
  void handle_token_expired(const std::string&, const std::string& error_msg, std::function<void()>) override {
    messages.push_back(error_msg);
  }
};

template <FakeNorenServer::Flavour F>
class NorenTest : public InstalledStorageTest {
 protected:
  static constexpr const char* KEY = F == FakeNorenServer::Flavour::Shoonya ? "shoonya" : "flattrade";

  void SetUp() override {
    InstalledStorageTest::SetUp();
    TradeState::reset_instance();
    install_token_expiry_reporter(reporter);
    set_broker_host(KEY, "rest", fake.rest_base());
    set_broker_host(KEY, "feed", fake.feed_url());
    if (F == FakeNorenServer::Flavour::Flattrade) set_broker_host(KEY, "login", fake.apitoken_url());
    fake.add_scrip("NFO", NOREN_OPTION_TSYM, NOREN_OPTION_TOKEN);
    setting = std::make_shared<BrokerageSetting>();
    if (F == FakeNorenServer::Flavour::Shoonya) {
      setting->set_client_id("FA12345|FA12345_U");
      setting->set_secret_key("secret-pass");
      setting->set_redirect_uri("JBSWY3DPEHPK3PXP");
    } else {
      setting->set_client_id("FA12345|ftkey");
      setting->set_secret_key("ftsecret");
      setting->set_redirect_uri("https://127.0.0.1/cb");
    }
    ASSERT_TRUE(setting->save());
    save_token("noren-session-token", "2025-03-17T17:00:00+05:30");
  }
  void TearDown() override {
    broker.reset();
    clear_broker_hosts();
    install_token_expiry_reporter(nullptr);
    TradeState::reset_instance();
    InstalledStorageTest::TearDown();
  }
  void save_token(const std::string& token, const std::string& expires_at) {
    ASSERT_TRUE(tokens().save_token(token, "", std::string("2025-03-17T09:00:00+05:30"), expires_at));
  }
  void pace(BaseBroker& b) {
    b.set_sleeper([this](double s) {
      sleeps.push_back(s);
      clk->advance(std::chrono::microseconds(static_cast<long long>(s * 1e6)));
    });
    b.set_jitter([](double lo, double) { return lo; });
  }

  ScopedFakeClock clk{ist_instant(2025, 3, 17, 10, 0)};  // a Monday, market open
  std::shared_ptr<RecordingExpiryReporter> reporter = std::make_shared<RecordingExpiryReporter>();
  FakeNorenServer fake{F};
  std::shared_ptr<BrokerageSetting> setting;
  std::shared_ptr<NorenBroker> broker;
  std::vector<double> sleeps;
};

}  // namespace kestrelvane::test
