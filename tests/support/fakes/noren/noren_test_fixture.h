// Shared set-up of the Noren adapter tests: the adapter fixture with the
// loopback Noren fake as Shoonya (QuickAuth or OAuth login) or Flattrade,
// their stored credentials, login choice and token record.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>

#include "broker/FlattradeBroker.h"
#include "broker/ShoonyaBroker.h"
#include "support/adapter_test_fixture.h"
#include "support/fakes/noren/fake_noren_server.h"

namespace kestrelvane::test {

// The option the fakes know: NIFTY 22500 call of Tuesday 2025-03-18.
inline constexpr const char* NOREN_OPTION = "NFO|NIFTY18MAR25C22500";
inline constexpr const char* NOREN_OPTION_TSYM = "NIFTY18MAR25C22500";
inline constexpr const char* NOREN_OPTION_TOKEN = "43210";

// Both Shoonya flavours test the same broker class; they differ in the settings SetUp stores and
// in how the fake answers.
template <FakeNorenServer::Flavour F>
using NorenBrokerOf = std::conditional_t<F == FakeNorenServer::Flavour::Flattrade, FlattradeBroker, ShoonyaBroker>;

// The flavour checks in SetUp are plain ifs on a constant, so each branch must compile for all
// three flavours though only one runs.
template <FakeNorenServer::Flavour F>
class NorenTest : public AdapterTest<NorenBrokerOf<F>> {
 protected:
  static constexpr const char* KEY = F == FakeNorenServer::Flavour::Flattrade ? "flattrade" : "shoonya";

  void SetUp() override {
    AdapterTest<NorenBrokerOf<F>>::SetUp();
    set_broker_host(KEY, "rest", fake.rest_base());
    set_broker_host(KEY, "feed", fake.feed_url());
    if (F == FakeNorenServer::Flavour::Flattrade) set_broker_host(KEY, "login", fake.apitoken_url());
    fake.add_scrip("NFO", NOREN_OPTION_TSYM, NOREN_OPTION_TOKEN);
    auto& setting = this->setting;
    if (F == FakeNorenServer::Flavour::Shoonya) {
      ASSERT_TRUE(set_shoonya_login(ShoonyaLogin::QuickAuth));
      // User id and API key joined by "|". These, the password and the TOTP secret kept as
      // redirect URI equal the fake's defaults, so QuickAuth needs no set_login; change both sides
      // together.
      setting->set_client_id("FA12345|FA12345_U");
      setting->set_secret_key("secret-pass");
      setting->set_redirect_uri("JBSWY3DPEHPK3PXP");
    } else if (F == FakeNorenServer::Flavour::ShoonyaOAuth) {
      ASSERT_TRUE(set_shoonya_login(ShoonyaLogin::OAuth));
      set_broker_host(KEY, "login", fake.base_url() + "/OAuthlogin/authorize/oauth");
      setting->set_client_id("FA12345|FA12345_U");
      // The fake starts with no OAuth code or client secret, so a test of the code exchange calls
      // set_oauth first.
      setting->set_secret_key("oauth-client-secret");
      setting->set_redirect_uri("https://127.0.0.1/cb");
    } else {
      setting->set_client_id("FA12345|ftkey");
      setting->set_secret_key("ftsecret");
      setting->set_redirect_uri("https://127.0.0.1/cb");
    }
    ASSERT_TRUE(setting->save());
    // Equals the fake's default session token, so a test starts with an accepted session and no
    // login; after set_token the two differ.
    this->save_token("noren-session-token", "2025-03-17T17:00:00+05:30");
  }

  FakeNorenServer fake{F};
};

}  // namespace kestrelvane::test
