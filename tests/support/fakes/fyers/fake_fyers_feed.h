// A loopback Fyers market-data (HSM) socket on top of the scriptable WebSocket
// server: answers the binary auth (checking the hsm_key), mode and
// (un)subscribe messages with "K", and lets the test push data frames built
// from the published layouts (snapshot, update).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_ws_server.h"

namespace kestrelvane::test {

class FakeFyersFeed {
 public:
  explicit FakeFyersFeed(std::string hsm_key) : hsm_key_(std::move(hsm_key)) {
    ws.reply_with([this](const WsFrame& f) -> std::vector<WsFrame> {
      if (!f.binary || f.data.size() < 3) return {};
      const auto type = static_cast<std::uint8_t>(f.data[2]);
      if (type == 1) {
        const bool ok = f.data.find(hsm_key_) != std::string::npos;
        // ack every 2 data messages
        return {{bytes({0x00, 0x0d, 0x01, 0x02, 0x01, 0x00, 0x01, ok ? 0x4b : 0x4e, 0x01, 0x00, 0x04, 0, 0, 0, 2}),
                 true}};
      }
      if (type == 4 || type == 5 || type == 12)
        return {{bytes({0x00, 0x06, type, 0x01, 0x01, 0x00, 0x01, 0x4b}), true}};
      return {};
    });
  }

  static std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
  }
  static void u16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
  }
  static void i32(std::string& s, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((u >> sh) & 0xff));
  }
  static std::string text(const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; }

  // Data message with one snapshot record: values are the raw (scaled) i32 fields; precision 2, multiplier 1.
  static std::string snapshot(std::uint32_t msg, std::uint16_t topic_id, const std::string& topic,
                              const std::vector<std::int32_t>& values) {
    std::string s = bytes({0, 0, 6});
    i32(s, static_cast<std::int32_t>(msg));
    u16(s, 1);
    s.push_back('S');
    u16(s, topic_id);
    s += text(topic);
    s.push_back(static_cast<char>(values.size()));
    for (auto v : values) i32(s, v);
    s += bytes({0, 0, 0, 1, 2});
    s += text("NSE") + text("1") + text("X");
    return s;
  }
  static std::string update(std::uint32_t msg, std::uint16_t topic_id, const std::vector<std::int32_t>& values) {
    std::string s = bytes({0, 0, 6});
    i32(s, static_cast<std::int32_t>(msg));
    u16(s, 1);
    s.push_back('U');
    u16(s, topic_id);
    s.push_back(static_cast<char>(values.size()));
    for (auto v : values) i32(s, v);
    return s;
  }

  FakeWsServer ws;

 private:
  std::string hsm_key_;
};

}  // namespace kestrelvane::test
