// The broker of an engine test that runs a real adapter: the Kite or the
// Shoonya loopback fake, the settings and token that point the adapter at it,
// and the factory's default broker made that adapter, its retries and rate
// limit waiting on the fake clock. Any thread that sets up a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "broker/BrokerFactory.h"
#include "broker/ShoonyaBroker.h"
#include "broker/ZerodhaBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/noren/shoonya_login.h"
#include "db/settings_crud.h"
#include "support/fake_clock.h"
#include "support/fakes/noren/fake_noren_server.h"
#include "support/fakes/zerodha/fake_kite_server.h"

namespace kestrelvane::test {

enum class LoopbackPeer { Kite, Noren };

// Starts the fake of `peer` into `kite` or `noren` (its positions follow its
// fills). Fails the calling test on a setting it cannot store.
inline void use_loopback_broker(LoopbackPeer peer, FakeClock& clock, std::unique_ptr<FakeKiteServer>& kite,
                                std::unique_ptr<FakeNorenServer>& noren) {
  auto setting = std::make_shared<BrokerageSetting>();
  if (peer == LoopbackPeer::Kite) {
    kite = std::make_unique<FakeKiteServer>();
    kite->net_positions_from_fills(true);
    set_broker_host("zerodha", "rest", kite->base_url());
    setting->set_broker_type("zerodha");
    setting->set_client_id(FakeKiteServer::DEFAULT_API_KEY);
    setting->set_secret_key("kite-secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    ASSERT_TRUE(setting->save());
    ASSERT_TRUE(tokens().save_token(FakeKiteServer::DEFAULT_TOKEN, "", "2025-03-17T09:00:00+05:30",
                                    "2025-03-18T06:00:00+05:30"));
  } else {
    noren = std::make_unique<FakeNorenServer>(FakeNorenServer::Flavour::Shoonya);
    noren->net_positions_from_fills(true);
    noren->add_scrip("NFO", "NIFTY18MAR25C22500", "43210");
    set_broker_host("shoonya", "rest", noren->rest_base());
    set_broker_host("shoonya", "feed", noren->feed_url());
    ASSERT_TRUE(set_shoonya_login(ShoonyaLogin::QuickAuth));
    setting->set_broker_type("shoonya");
    setting->set_client_id("FA12345|FA12345_U");
    setting->set_secret_key("secret-pass");
    setting->set_redirect_uri("JBSWY3DPEHPK3PXP");
    ASSERT_TRUE(setting->save());
    ASSERT_TRUE(
        tokens().save_token("noren-session-token", "", "2025-03-17T09:00:00+05:30", "2025-03-17T17:00:00+05:30"));
  }
  // The engine asks the factory for its default broker.
  FakeClock* clk = &clock;
  BrokerFactory::register_broker(
      "fyers", [peer, setting, clk](TradeState* st, std::shared_ptr<BrokerageSetting>) -> std::shared_ptr<BaseBroker> {
        std::shared_ptr<BaseBroker> b;
        if (peer == LoopbackPeer::Kite) {
          b = std::make_shared<ZerodhaBroker>(st, setting);
        } else {
          b = std::make_shared<ShoonyaBroker>(st, setting);
        }
        b->set_sleeper([clk](double s) { clk->advance(std::chrono::duration<double>(s)); });
        b->set_jitter([](double lo, double) { return lo; });
        return b;
      });
}

}  // namespace kestrelvane::test
