/*
 * Checks which addresses a broker connection may use and where the address comes from. A URL
 * passes if it is https or wss with a host, or plain http or ws to a loopback host. The lookup
 * tries an override set in the process, then the stored key broker_host:broker:kind, then the
 * caller's default.
 */
#include <gtest/gtest.h>

#include "broker/broker_hosts.h"
#include "db/kv_crud.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

TEST(BrokerHosts, OnlySecureOrLoopbackAddressesAreAccepted) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"https://api.kite.trade", true},
                                         {"wss://ws.kite.trade/?x=1", true},
                                         {"http://127.0.0.1:8080/api", true},
                                         {"ws://localhost:9001", true},
                                         {"http://[::1]:80/", true},
                                         {"http://api.kite.trade", false},
                                         {"ws://10.0.0.5:80", false},
                                         {"http://127.0.0.1.evil.com/", false},
                                         {"http://user@127.0.0.1/", true},
                                         {"ftp://127.0.0.1/", false},
                                         {"api.kite.trade", false},
                                         {"https://", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(acceptable_broker_url(c.url), c.ok);
  }
}

class BrokerHostsTest : public test::InstalledStorageTest {};

TEST_F(BrokerHostsTest, OverrideThenStoredSettingThenDefault) {
  EXPECT_EQ(broker_host("zerodha", "rest", "https://api.kite.trade"), "https://api.kite.trade");
  kv().set("broker_host:zerodha:rest", "https://kite.example.in");
  // Broker and kind are lower-cased before the lookup, so this finds the key stored in lower case.
  EXPECT_EQ(broker_host("Zerodha", "REST", "https://api.kite.trade"), "https://kite.example.in");
  set_broker_host("zerodha", "rest", "http://127.0.0.1:5000");
  EXPECT_EQ(broker_host("zerodha", "rest", "https://api.kite.trade"), "http://127.0.0.1:5000");
  // Passing nothing removes the override and uncovers the stored value again.
  set_broker_host("zerodha", "rest", std::nullopt);
  EXPECT_EQ(broker_host("zerodha", "rest", "https://api.kite.trade"), "https://kite.example.in");

  // A stored address gets the same URL check: plain http to an outside host is logged as refused
  // and the default is used.
  kv().set("broker_host:zerodha:rest", "http://kite.example.in");
  test::LogCapture cap;
  EXPECT_EQ(broker_host("zerodha", "rest", "https://api.kite.trade"), "https://api.kite.trade");
  EXPECT_TRUE(cap.contains("refused"));
}

}  // namespace
}  // namespace kestrelvane
