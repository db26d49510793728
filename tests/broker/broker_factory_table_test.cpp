// The factory with the adapters built into the program: every key of the
// broker table gives its own adapter from one stored setting, and an unknown
// key is refused with the supported list.
#include <gtest/gtest.h>

#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

class FactoryTableTest : public test::InstalledStorageTest {
 protected:
  void SetUp() override {
    test::InstalledStorageTest::SetUp();
    // Credentials every adapter accepts at construction; nothing is sent to a broker.
    setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id("AB1234|KEY");
    setting->set_secret_key("secret-key");
    setting->set_redirect_uri("AB1234|password|1990");
    ASSERT_TRUE(setting->save());
    ASSERT_TRUE(tokens().save_token("table-token-0123456789", "", std::string("2025-03-17T09:00:00+05:30"),
                                    std::string("2025-03-17T17:00:00+05:30")));
  }
  test::ScopedFakeClock clk{test::ist_instant(2025, 3, 17, 10, 0)};
  std::shared_ptr<BrokerageSetting> setting;
};

TEST_F(FactoryTableTest, EveryKeyBuildsItsOwnAdapter) {
  ASSERT_EQ(BrokerType::ALL().size(), 8u);
  for (const auto& key : BrokerType::ALL()) {
    SCOPED_TRACE(key);
    setting->set("broker_type", " " + key + " ");
    std::shared_ptr<BaseBroker> broker;
    try {
      broker = BrokerFactory::create(&TradeState::get_instance(), setting);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_TRUE(broker);
    EXPECT_EQ(broker->broker_type(), key);
  }
}

TEST_F(FactoryTableTest, AnUnknownKeyIsRefusedWithTheEightKeys) {
  setting->set("broker_type", "Kotak");
  test::LogCapture cap;
  const std::string want =
      "BrokerFactory: unknown broker_type 'kotak'. Supported types: ['fyers', 'zerodha', 'dhan', 'angelone', "
      "'upstox', 'shoonya', 'aliceblue', 'flattrade']";
  try {
    BrokerFactory::create(&TradeState::get_instance(), setting);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), want);
  }
  EXPECT_TRUE(cap.contains(want));
}

}  // namespace
}  // namespace kestrelvane
