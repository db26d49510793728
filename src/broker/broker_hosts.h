// Broker addresses are settings: each adapter names its hosts ("rest",
// "feed", "login", "instruments", ...) with the broker's real address as the
// default, and reads them here, so that tests and a user can point them
// elsewhere (tests: a loopback fake).
//
// Lookup order for broker_host("zerodha", "rest", "https://api.kite.trade"):
//   1. an override set in this process (set_broker_host; tests);
//   2. the stored flat setting "broker_host:zerodha:rest" (kv());
//   3. the default.
// A value is accepted only as https:// or wss://, or http:// and ws:// for a
// loopback host (127.0.0.0/8, ::1, localhost); anything else is refused with a
// WARNING and the default is used. A trailing "/" is kept as given.
//
// Threads: any thread; the override table has its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Utils/reset_key.h"

namespace kestrelvane {

std::string broker_host(std::string_view broker, std::string_view name, std::string_view default_url);

// Overrides one host for this process (nothing: removes the override).
void set_broker_host(std::string_view broker, std::string_view name, std::optional<std::string> url);
// Forgets every override.
void clear_broker_hosts(ResetKey);

// Whether `url` is https/wss, or http/ws to a loopback host.
bool acceptable_broker_url(std::string_view url);

}  // namespace kestrelvane
