// Broker feed frames as the benchmarks send them.
#pragma once

#include <string>

#include "broker/upstox/market_data_feed.pb.h"

namespace kestrelvane::bench {

// An Upstox protobuf frame of `n` option instruments in mode "full" (five depth
// levels, the day's and the minute's bar), last trade at `ms` epoch
// milliseconds, prices moved up by `moved`.
inline std::string upstox_full_frame(int n, long long ms, double moved = 0.0) {
  namespace pb = kestrelvane::upstox::feed;
  pb::FeedFrame frame;
  frame.set_type(pb::live_feed);
  frame.set_currentts(ms);
  for (int i = 0; i < n; ++i) {
    auto* entry = frame.add_feeds();
    entry->set_key("NSE_FO|" + std::to_string(43800 + i));
    entry->mutable_value()->set_requestmode(pb::full_d5);
    auto* ff = entry->mutable_value()->mutable_fullfeed()->mutable_marketff();
    ff->mutable_ltpc()->set_ltp(100.5 + i + moved);
    ff->mutable_ltpc()->set_ltt(ms);
    ff->mutable_ltpc()->set_cp(99.0);
    for (int l = 0; l < 5; ++l) {
      auto* q = ff->mutable_marketlevel()->add_bidaskquote();
      q->set_bidp(100.0 - l * 0.05);
      q->set_bidq(75 * (l + 1));
      q->set_askp(100.1 + l * 0.05);
      q->set_askq(75 * (l + 1));
    }
    for (const char* interval : {"1d", "I1"}) {
      auto* bar = ff->mutable_marketohlc()->add_ohlc();
      bar->set_interval(interval);
      bar->set_open(90);
      bar->set_high(110);
      bar->set_low(88);
      bar->set_close(100.5);
      bar->set_vol(5000);
      bar->set_ts(ms);
    }
    ff->set_vtt(123456);
    ff->set_oi(6789);
    ff->set_atp(100.2);
  }
  return frame.SerializeAsString();
}

}  // namespace kestrelvane::bench
