// Upstox feed on the tick path: one protobuf frame decoded into per-instrument
// messages and each normalised, as the feed thread does for every frame.
#include <benchmark/benchmark.h>

#include <string>

#include "broker/upstox/market_data_feed.pb.h"
#include "broker/upstox/upstox_feed.h"

namespace {

namespace pb = kestrelvane::upstox::feed;

// `n` option instruments with five depth levels and the day's bars, as in mode "full".
std::string frame_of(int n) {
  pb::FeedFrame frame;
  frame.set_type(pb::live_feed);
  frame.set_currentts(1742185800000LL);
  for (int i = 0; i < n; ++i) {
    auto* entry = frame.add_feeds();
    entry->set_key("NSE_FO|" + std::to_string(43800 + i));
    auto* ff = entry->mutable_value()->mutable_fullfeed()->mutable_marketff();
    entry->mutable_value()->set_requestmode(pb::full_d5);
    ff->mutable_ltpc()->set_ltp(100.5 + i);
    ff->mutable_ltpc()->set_ltt(1742185799000LL);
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
      bar->set_ts(1742185740000LL);
    }
    ff->set_vtt(123456);
    ff->set_oi(6789);
    ff->set_atp(100.2);
  }
  return frame.SerializeAsString();
}

void BM_UpstoxFeedFrame(benchmark::State& state) {
  const std::string frame = frame_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& message : kestrelvane::upstox::decode_feed_frame(frame))
      benchmark::DoNotOptimize(kestrelvane::upstox::normalize_feed_message(message));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpstoxFeedFrame)->Arg(1)->Arg(23);

}  // namespace
