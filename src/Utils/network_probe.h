// Whether the network answers at all: the question the WebSocket manager asks
// every few seconds while its feed is up, so that a dead network is noticed
// before the feed's own silence would show it. Product code asks the default
// probe; tests give their own probe or point the default one at 127.0.0.1.
//
// Threads: a probe is shared and asked from the manager's monitor thread; it
// keeps no state between questions. Each question blocks the asking thread
// for at most the probe's time-out per step (host look-up aside).
#pragma once

#include <memory>
#include <string>

namespace kestrelvane {

class NetworkProbe {
 public:
  virtual ~NetworkProbe() = default;
  // True when a peer answered in time. Never throws: a failure is "no".
  virtual bool reachable() const = 0;
};

// Where the default probe knocks: a TCP connection to host:port, else an
// HTTP(S) GET of `url` where any answer counts (an empty url skips it); each
// step bounded by `timeout_seconds`.
struct NetworkProbeTargets {
  std::string host;
  int port = 0;
  std::string url;
  double timeout_seconds = 5.0;
};

std::shared_ptr<const NetworkProbe> make_network_probe(NetworkProbeTargets targets);

}  // namespace kestrelvane
