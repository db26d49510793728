// BrokerType lookups and the factory's key handling over the registration table.
#include <gtest/gtest.h>

#include "broker/BrokerFactory.h"
#include "broker/brokerage_setting.h"
#include "support/fake_broker.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

// Key lookups ignore letter case, and each one has its own fallback for a key outside the table:
// the display name echoes the key, the auth method becomes oauth, and history is denied.
TEST(BrokerTypeTable, Lookups) {
  // The order counts as well as the content, because the factory's refusal message lists the keys
  // in this same order.
  EXPECT_EQ(BrokerType::ALL(), (std::vector<std::string>{"fyers", "zerodha", "dhan", "angelone", "upstox", "shoonya",
                                                         "aliceblue", "flattrade"}));
  EXPECT_FALSE(BrokerType::supports_history("ALICEBLUE"));
  EXPECT_TRUE(BrokerType::supports_history("Fyers"));
  EXPECT_FALSE(BrokerType::supports_history(""));
  EXPECT_FALSE(BrokerType::supports_history("other"));
  EXPECT_EQ(BrokerType::get_display_name("ANGELONE"), "Angel One (SmartAPI)");
  EXPECT_EQ(BrokerType::get_display_name("other"), "other");
  EXPECT_EQ(BrokerType::get_display_name(""), "");
  EXPECT_EQ(BrokerType::get_auth_method("other"), "oauth");
  EXPECT_EQ(BrokerType::get_auth_method("DHAN"), "static");
  EXPECT_FALSE(BrokerType::get_token_expiry_support("dhan"));
  EXPECT_FALSE(BrokerType::get_token_expiry_support("aliceblue"));
  // An unknown key is assumed to support token expiry, but an empty key is not, so the two cases
  // must stay separate in the lookup.
  EXPECT_TRUE(BrokerType::get_token_expiry_support("other"));
  EXPECT_TRUE(BrokerType::get_token_expiry_support("shoonya"));
  EXPECT_FALSE(BrokerType::get_token_expiry_support(""));
  // The fallbacks would hide a key that was added to the list but forgotten in one of the maps, so
  // the maps are checked directly.
  for (const auto& key : BrokerType::ALL()) {
    EXPECT_TRUE(BrokerType::DISPLAY_NAMES().count(key)) << key;
    EXPECT_TRUE(BrokerType::AUTH_METHOD().count(key)) << key;
    EXPECT_TRUE(BrokerType::SUPPORTS_HISTORY().count(key)) << key;
  }
}

// The registered constructors of a test: fakes that remember the key they were
// built for; the real registrations come back afterwards.
class FactoryTest : public test::InstalledStorageTest {
 protected:
  // Each real constructor is saved before its fake replaces it. The fakes capture this fixture by
  // pointer, so they must not stay registered after the test ends.
  void SetUp() override {
    test::InstalledStorageTest::SetUp();
    for (const auto& key : BrokerType::ALL()) {
      saved_[key] = BrokerFactory::registered(key);
      BrokerFactory::register_broker(key, [this, key](TradeState*, std::shared_ptr<BrokerageSetting> setting) {
        built_for_ = key;
        got_setting_ = setting.get();
        return std::make_shared<test::NiceFakeBroker>();
      });
    }
  }
  // A key that had no constructor before the test is unregistered again, since putting back an
  // empty function would leave an entry that cannot be called.
  void TearDown() override {
    for (const auto& [key, constructor] : saved_) {
      if (constructor) BrokerFactory::register_broker(key, constructor);
      else BrokerFactory::unregister_broker(key);
    }
    test::InstalledStorageTest::TearDown();
  }
  std::map<std::string, BrokerConstructor> saved_;
  std::string built_for_;
  // Compared by address only; the fixture does not own the setting.
  BrokerageSetting* got_setting_ = nullptr;
};

TEST_F(FactoryTest, KeyIsTrimmedLowerCasedAndDefaultsToFyers) {
  struct Case {
    std::optional<std::string> broker_type;  // nothing: no setting at all
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{" Zerodha ", "zerodha"}, {"", "fyers"}, {std::nullopt, "fyers"},
                                         {"DHAN", "dhan"}, {"flattrade", "flattrade"}}) {
    SCOPED_TRACE(c.broker_type.value_or("<no setting>"));
    std::shared_ptr<BrokerageSetting> setting;
    // With no value the pointer stays null, so create is called without any setting and must still
    // arrive at fyers.
    if (c.broker_type) {
      setting = std::make_shared<BrokerageSetting>();
      // The setting keeps the letters it is given, so the lower-casing seen below is done by
      // create: " Zerodha " ends as "zerodha".
      setting->set("broker_type", *c.broker_type);
    }
    test::LogCapture cap;
    auto broker = BrokerFactory::create(nullptr, setting);
    ASSERT_TRUE(broker);
    EXPECT_EQ(built_for_, c.want);
    // The adapter must get the caller's own object, not a copy; in the case without a setting both
    // sides are null.
    EXPECT_EQ(got_setting_, setting.get());
    EXPECT_TRUE(cap.contains("BrokerFactory: creating broker '" + c.want + "'"));
  }
}

TEST_F(FactoryTest, UnknownKeyIsRefusedWithTheSupportedList) {
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set("broker_type", "Kotak");
  test::LogCapture cap;
  try {
    BrokerFactory::create(nullptr, setting);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    const std::string want =
        "BrokerFactory: unknown broker_type 'kotak'. Supported types: ['fyers', 'zerodha', 'dhan', 'angelone', "
        "'upstox', 'shoonya', 'aliceblue', 'flattrade']";
    EXPECT_EQ(e.what(), want);
    EXPECT_TRUE(cap.contains(want));
  }
  // The refusal comes before any constructor runs.
  EXPECT_TRUE(built_for_.empty());
}

// An exception thrown by a constructor keeps its type on the way out of create.
TEST_F(FactoryTest, ConstructorErrorsReachTheCallerAndMissingAdaptersAreNamed) {
  BrokerFactory::register_broker("upstox", [](TradeState*, std::shared_ptr<BrokerageSetting>)
                                               -> std::shared_ptr<BaseBroker> {
    throw std::invalid_argument("UpstoxBroker requires broker_setting");
  });
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set("broker_type", "upstox");
  EXPECT_THROW(BrokerFactory::create(nullptr, setting), std::invalid_argument);

  // The key is still in the broker table but has no constructor, which is a runtime_error, unlike
  // the invalid_argument for an unknown key. TearDown restores the saved upstox entry.
  BrokerFactory::unregister_broker("upstox");
  try {
    BrokerFactory::create(nullptr, setting);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BrokerFactory: broker 'upstox' is not available in this build");
  }
  // Registration is refused for a key outside the table, so TearDown has nothing extra to undo
  // here.
  EXPECT_FALSE(BrokerFactory::register_broker("kotak", [](TradeState*, std::shared_ptr<BrokerageSetting>) {
    return std::shared_ptr<BaseBroker>();
  }));
}

}  // namespace
}  // namespace kestrelvane
