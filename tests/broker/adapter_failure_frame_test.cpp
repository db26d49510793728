// The failure frame every adapter's public operations run in: a failure is
// logged under the adapter's class name with its text redacted (a transport
// error may quote the request address and its token), the operation gives its
// safe value, and an expired token passes unless the operation is best effort.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "broker/AliceBlueBroker.h"
#include "broker/AngelOneBroker.h"
#include "broker/DhanBroker.h"
#include "broker/FlattradeBroker.h"
#include "broker/FyersBroker.h"
#include "broker/ShoonyaBroker.h"
#include "broker/UpstoxBroker.h"
#include "broker/ZerodhaBroker.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

// The adapter with its frame reachable from the test.
template <class Adapter>
struct FrameProbe : Adapter {
  using Adapter::Adapter;
  template <class F>
  int run(F&& body) {
    return this->_guarded("probe", -1, std::forward<F>(body));
  }
  template <class F>
  int run_best_effort(F&& body) {
    return this->_best_effort("probe", -1, std::forward<F>(body));
  }
};

template <class Adapter>
class AdapterFailureFrame : public test::InstalledStorageTest {
 protected:
  void SetUp() override {
    InstalledStorageTest::SetUp();
    // Credentials every adapter accepts: "<user>|<vendor or key>", a secret, "<user>|<password>|<year>".
    setting->set_client_id("FA12345|FA12345_U");
    setting->set_secret_key("secret-key-1");
    setting->set_redirect_uri("user1|pw|1990");
  }
  std::shared_ptr<BrokerageSetting> setting = std::make_shared<BrokerageSetting>();
};

using Adapters = ::testing::Types<ZerodhaBroker, FyersBroker, UpstoxBroker, DhanBroker, AngelOneBroker,
                                  AliceBlueBroker, ShoonyaBroker, FlattradeBroker>;
TYPED_TEST_SUITE(AdapterFailureFrame, Adapters);

TYPED_TEST(AdapterFailureFrame, LogsTheFailureRedactedAndGivesTheSafeValue) {
  FrameProbe<TypeParam> adapter(&TradeState::get_instance(), this->setting);
  const std::string head = "[" + adapter.class_name() + ".probe] ";

  test::LogCapture cap;
  EXPECT_EQ(adapter.run([]() -> int { throw std::runtime_error("GET /orders?access_token=abc refused"); }), -1);
  EXPECT_EQ(adapter.run_best_effort([]() -> int { throw TokenExpiredError("expired: access_token=abc"); }), -1);
  EXPECT_TRUE(cap.contains(head + "GET /orders?access_token=*** refused")) << cap.all_text();
  EXPECT_TRUE(cap.contains(head + "expired: access_token=***")) << cap.all_text();
  EXPECT_EQ(cap.all_text().find("access_token=abc"), std::string::npos) << cap.all_text();

  EXPECT_EQ(adapter.run([] { return 7; }), 7);
  EXPECT_THROW(adapter.run([]() -> int { throw TokenExpiredError("Session expired"); }), TokenExpiredError);
}

}  // namespace
}  // namespace kestrelvane
