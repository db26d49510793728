// A loopback NorenWS market-data socket as Alice Blue runs it, on top of the
// scriptable WebSocket server: answers the connect frame with "ck" (checking
// the double SHA-256 of the session id and the "<USERID>_API" account),
// touchline subscriptions with one "tk" snapshot per key, unsubscriptions with
// "uk", ignores heartbeats, and lets the test push "tf" frames that carry only
// the changed fields, all values as text.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Utils/digest.h"
#include "Utils/value.h"
#include "support/fake_ws_server.h"

namespace kestrelvane::test {

class FakeAliceBlueFeed {
 public:
  FakeAliceBlueFeed(std::string user_id = "AB1234", std::string session_id = "S1")
      : user_id_(std::move(user_id)), session_id_(std::move(session_id)) {
    ws.reply_with([this](const WsFrame& f) { return answer(f); });
  }

  std::string url() const { return ws.url("/NorenWS/"); }

  // The "tk" snapshot sent for `key` ("NFO|43214") when it is subscribed.
  void set_snapshot(const std::string& key, Json fields) {
    std::lock_guard lock(mutex_);
    snapshots_[key] = std::move(fields);
  }
  // Pushes one "tf" frame for `key` with only these fields (numbers become text).
  void push_update(const std::string& key, const Json& fields) {
    Json f = Json{{"t", "tf"}, {"e", key.substr(0, key.find('|'))}, {"tk", key.substr(key.find('|') + 1)}};
    for (const auto& [k, v] : fields.items()) f[k] = as_text(v);
    ws.push_text(f.dump());
  }
  bool subscribed(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) > 0;
  }
  bool connected() const {
    std::lock_guard lock(mutex_);
    return acked_;
  }
  std::vector<std::string> frames_of_type(const std::string& t) const {
    std::vector<std::string> out;
    for (const auto& f : ws.received()) {
      const Json j = Json::parse(f.data, nullptr, false);
      if (j.is_object() && j.value("t", std::string()) == t) out.push_back(f.data);
    }
    return out;
  }

 private:
  static Json as_text(const Json& v) {
    if (v.is_number_float()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", v.get<double>());
      return buf;
    }
    return v.is_string() ? v : Json(v.dump());
  }

  std::vector<WsFrame> answer(const WsFrame& f) {
    const Json j = Json::parse(f.data, nullptr, false);
    if (!j.is_object()) return {};
    const std::string t = j.value("t", std::string());
    std::lock_guard lock(mutex_);
    if (t == "c") {
      const bool ok = j.value("susertoken", std::string()) == sha256_hex(sha256_hex(session_id_)) &&
                      j.value("uid", std::string()) == user_id_ + "_API" &&
                      j.value("actid", std::string()) == user_id_ + "_API" && j.value("source", std::string()) == "API";
      acked_ = ok;
      return {{Json{{"t", "ck"}, {"s", ok ? "OK" : "Not_Ok"}, {"uid", user_id_ + "_API"}}.dump(), false}};
    }
    if (!acked_) return {};
    std::vector<WsFrame> out;
    const std::string k = j.value("k", std::string());
    std::vector<std::string> keys;
    for (std::size_t start = 0; start <= k.size();) {
      const std::size_t hash = k.find('#', start);
      const std::string key = k.substr(start, hash == std::string::npos ? std::string::npos : hash - start);
      if (!key.empty()) keys.push_back(key);
      if (hash == std::string::npos) break;
      start = hash + 1;
    }
    if (t == "t") {
      for (const auto& key : keys) {
        keys_.insert(key);
        Json tk = Json{{"t", "tk"}, {"e", key.substr(0, key.find('|'))}, {"tk", key.substr(key.find('|') + 1)},
                       {"pp", "2"}};
        if (auto it = snapshots_.find(key); it != snapshots_.end())
          for (const auto& [name, v] : it->second.items()) tk[name] = as_text(v);
        out.push_back({tk.dump(), false});
      }
    } else if (t == "u") {
      for (const auto& key : keys) keys_.erase(key);
      out.push_back({Json{{"t", "uk"}, {"k", k}}.dump(), false});
    }
    return out;
  }

  std::string user_id_;
  std::string session_id_;
  mutable std::mutex mutex_;
  bool acked_ = false;
  std::set<std::string> keys_;
  std::map<std::string, Json> snapshots_;

 public:
  // Declared last: stopped first, before the state its replies read.
  FakeWsServer ws;
};

}  // namespace kestrelvane::test
