/*
 * Plays the market data feed over a loopback WebSocket: JSON requests come in, protobuf frames go
 * out. Requests change a set of subscribed keys, but pushes do not consult it, so a test that
 * needs the subscription first waits for it. The request log and the key set are shared between
 * the reply handler and the test's calls, and mutex_ guards both.
 */
#include "support/fakes/upstox/fake_upstox_feed.h"

#include <thread>

#include "broker/upstox/market_data_feed.pb.h"

namespace kestrelvane::test {

namespace pb = kestrelvane::upstox::feed;

FakeUpstoxFeed::FakeUpstoxFeed() {
  ws.send_on_connect({{market_info_frame(), true}});
  ws.reply_with([this](const WsFrame& f) -> std::vector<WsFrame> {
    // With exceptions off, malformed JSON comes back as a discarded value; such a frame is dropped
    // and not logged.
    const Json request = Json::parse(f.data, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return {};
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const std::string method = request.value("method", std::string());
    // Without a "data" object this is null and the handler stops below; with "data" but no
    // "instrumentKeys" it is an empty array and the loop does nothing.
    const Json keys = request.contains("data") && request["data"].is_object()
                          ? request["data"].value("instrumentKeys", Json::array())
                          : Json();
    if (!keys.is_array()) return {};
    for (const auto& k : keys) {
      if (!k.is_string()) continue;
      // A set keeps no count: a key subscribed twice is gone after one "unsub".
      if (method == "sub") subscribed_.insert(k.get<std::string>());
      else if (method == "unsub") subscribed_.erase(k.get<std::string>());
    }
    return {};
  });
}

std::string FakeUpstoxFeed::url() const { return ws.url("/v3/feed/market-data-feed/authorized"); }

std::string FakeUpstoxFeed::frame(const std::vector<Tick>& ticks, int type, long long current_ts) {
  pb::FeedFrame frame;
  frame.set_type(static_cast<pb::Type>(type));
  frame.set_currentts(current_ts);
  for (const auto& t : ticks) {
    // One entry per tick, in the given order; a key given twice gets two entries.
    auto* entry = frame.add_feeds();
    entry->set_key(t.key);
    pb::Feed* feed = entry->mutable_value();
    feed->set_requestmode(pb::full_d5);
    pb::LTPC* ltpc = nullptr;
    pb::MarketOHLC* ohlc = nullptr;
    if (t.index) {
      auto* ff = feed->mutable_fullfeed()->mutable_indexff();
      ltpc = ff->mutable_ltpc();
      ohlc = ff->mutable_marketohlc();
    } else {
      auto* ff = feed->mutable_fullfeed()->mutable_marketff();
      ltpc = ff->mutable_ltpc();
      ohlc = ff->mutable_marketohlc();
      for (const auto& [bid, ask] : t.depth) {
        auto* q = ff->mutable_marketlevel()->add_bidaskquote();
        q->set_bidp(bid);
        // A side priced 0 gets quantity 0 but the level stays, so later levels keep their
        // position: {101.5, 0} gives a bid of 75 and an empty ask.
        q->set_bidq(bid > 0 ? 75 : 0);
        q->set_askp(ask);
        q->set_askq(ask > 0 ? 75 : 0);
      }
      // Index ticks have no such fields here; their depth, vtt and oi are ignored.
      ff->set_vtt(t.vtt);
      ff->set_oi(t.oi);
    }
    ltpc->set_ltp(t.ltp);
    ltpc->set_ltt(t.ltt);
    ltpc->set_cp(t.cp);
    // Exactly four values, in the order open, high, low, close; with another count the tick goes
    // out without a day bar.
    if (t.day_ohlc && t.day_ohlc->size() == 4) {
      auto* bar = ohlc->add_ohlc();
      bar->set_interval("1d");
      bar->set_open((*t.day_ohlc)[0]);
      bar->set_high((*t.day_ohlc)[1]);
      bar->set_low((*t.day_ohlc)[2]);
      bar->set_close((*t.day_ohlc)[3]);
      bar->set_ts(current_ts);
    }
  }
  return frame.SerializeAsString();
}

std::string FakeUpstoxFeed::market_info_frame() {
  pb::FeedResponse r;
  r.set_type(pb::market_info);
  r.set_currentts(1742185800000LL);
  auto& status = *r.mutable_marketinfo()->mutable_segmentstatus();
  status["NSE_FO"] = pb::NORMAL_OPEN;
  status["NSE_INDEX"] = pb::NORMAL_OPEN;
  status["BSE_FO"] = pb::NORMAL_OPEN;
  return r.SerializeAsString();
}

void FakeUpstoxFeed::push(const std::vector<Tick>& ticks, int type) { ws.push_binary(frame(ticks, type)); }

void FakeUpstoxFeed::push_tick(const std::string& key, double ltp) {
  Tick t;
  t.key = key;
  // "NSE_INDEX|Nifty 50" is sent as an index, "NSE_FO|43210" as a contract.
  t.index = key.find("_INDEX|") != std::string::npos;
  t.ltp = ltp;
  t.ltt = 1742185800000LL;
  push({t});
}

std::set<std::string> FakeUpstoxFeed::subscribed() const {
  std::lock_guard lock(mutex_);
  return subscribed_;
}

std::vector<Json> FakeUpstoxFeed::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Polls through subscribed(), which holds the lock only while copying, so the handler can add the
// key between checks.
bool FakeUpstoxFeed::wait_for_subscription(const std::string& key, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (subscribed().count(key)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look, for a key that arrived during the final sleep or a timeout of zero.
  return subscribed().count(key) > 0;
}

}  // namespace kestrelvane::test
