// A loopback Upstox market-data feed (version 3) on top of the scriptable
// WebSocket server: sends the market-status frame after each upgrade, reads
// the client's JSON requests (binary frames: sub, unsub, change_mode) and
// keeps the subscribed keys, and lets the test push protobuf frames built with
// the same schema the adapter decodes.
//
// Threads: the socket runs on the server's thread; every public method may be
// called from the test at any time.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Utils/value.h"
#include "support/fake_ws_server.h"

namespace kestrelvane::test {

class FakeUpstoxFeed {
 public:
  // Prices of one instrument in a frame; zero fields are not sent.
  struct Tick {
    std::string key;  // instrument key
    bool index = false;  // indexFF instead of marketFF
    double ltp = 0.0;
    long long ltt = 0;
    double cp = 0.0;
    std::vector<std::pair<double, double>> depth;  // (bid price, ask price) per level
    long long vtt = 0;
    double oi = 0.0;
    std::optional<std::vector<double>> day_ohlc;  // open, high, low, close of the "1d" bar
  };

  FakeUpstoxFeed();

  // ws://127.0.0.1:<port>/v3/feed/market-data-feed/authorized
  std::string url() const;

  // Frames, encoded with the feed schema (type: 0 initial, 1 live, 2 market info).
  static std::string frame(const std::vector<Tick>& ticks, int type = 1, long long current_ts = 1742185800000LL);
  static std::string market_info_frame();

  void push(const std::vector<Tick>& ticks, int type = 1);
  void push_tick(const std::string& key, double ltp);

  std::set<std::string> subscribed() const;
  std::vector<Json> requests() const;  // client requests as received
  bool wait_for_subscription(const std::string& key, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  FakeWsServer ws;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> subscribed_;
  std::vector<Json> requests_;
};

}  // namespace kestrelvane::test
