/*
 * Picks the base URL for a named broker endpoint: an in-memory override first, then the key-value
 * store, then the caller's default. Whichever override or stored value is chosen must pass the URL
 * check, which asks for https or wss and allows http or ws for loopback hosts alone. Overrides are
 * shared by the whole process under one mutex.
 */
#include "broker/broker_hosts.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/value.h"
#include "broker/broker_call.h"
#include "db/kv_crud.h"

namespace kestrelvane {

namespace {

const Logger& broker_hosts_log() {
  static const Logger logger = get_logger("broker.hosts");
  return logger;
}

struct Overrides {
  std::mutex mu;
  std::map<std::string, std::string> urls;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

// Both parts are lowercased, so ("ABC", "Api") and ("abc", "api") share the key
// broker_host:abc:api, in the override map and in the store alike.
std::string key_of(std::string_view broker, std::string_view name) {
  return "broker_host:" + lower_text(broker) + ":" + lower_text(name);
}

// 127.x.y.z written as a dotted IPv4 address (not a name that starts so).
bool loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    // At most three digits get through, so the stoi below can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (parts == 0 && part != "127") return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

bool loopback_host(std::string_view host) { return host == "localhost" || host == "[::1]" || loopback_ipv4(host); }

}  // namespace

bool acceptable_broker_url(std::string_view url) {
  const std::string lowered = lower_text(url);
  const auto scheme_end = lowered.find("://");
  if (scheme_end == std::string::npos) return false;
  const std::string scheme = lowered.substr(0, scheme_end);
  std::string_view rest = std::string_view(lowered).substr(scheme_end + 3);
  const auto host_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, host_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // Keeps the brackets and drops any port, so "[::1]:8080" becomes "[::1]". Without a closing
    // bracket find gives npos, npos + 1 wraps to 0, and the empty host is refused.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (scheme == "https" || scheme == "wss") return true;
  if (scheme == "http" || scheme == "ws") return loopback_host(host);
  return false;
}

std::string broker_host(std::string_view broker, std::string_view name, std::string_view default_url) {
  const std::string key = key_of(broker, name);
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(overrides().mu);
    auto it = overrides().urls.find(key);
    if (it != overrides().urls.end()) chosen = it->second;
  }
  // The lock is already released, so a slow store read does not hold up other threads. A store
  // error is logged and leaves the default in use.
  if (!chosen) {
    try {
      Json stored = kv().get(key, nullptr);
      if (stored.is_string() && !trim(stored.get<std::string>()).empty())
        chosen = std::string(trim(stored.get<std::string>()));
    } catch (const std::exception& e) {
      broker_hosts_log().debug("broker_host {}: {}", key, e.what());
    }
  }
  if (!chosen) return std::string(default_url);
  // A refused override falls back to the default, not to the stored value, which was not read in
  // that case.
  if (!acceptable_broker_url(*chosen)) {
    broker_hosts_log().warning("broker_host {}: '{}' refused (https/wss only, http/ws only for loopback); using {}", key,
                  redact(*chosen), default_url);
    return std::string(default_url);
  }
  return *chosen;
}

void set_broker_host(std::string_view broker, std::string_view name, std::optional<std::string> url) {
  // The URL is not checked here but at each broker_host call. Passing nullopt removes the
  // override, so the stored value counts again.
  std::lock_guard lock(overrides().mu);
  if (url) overrides().urls[key_of(broker, name)] = std::move(*url);
  else overrides().urls.erase(key_of(broker, name));
}

void clear_broker_hosts(ResetKey) {
  std::lock_guard lock(overrides().mu);
  overrides().urls.clear();
}

}  // namespace kestrelvane
