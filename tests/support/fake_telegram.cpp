/*
 * Hands a real Notifier fixed settings whose API base is the loopback server's URL. The
 * constructor scripts a success reply for the path built from the token, and texts() later
 * recovers the messages from the requests recorded on that same path.
 */
#include "support/fake_telegram.h"

#include <map>
#include <mutex>

namespace kestrelvane::test {

namespace {

class FixedSettings final : public NotifierSettings {
 public:
  explicit FixedSettings(std::map<std::string, Json> values) : values_(std::move(values)) {}
  Json get(std::string_view key, const Json& default_value) const override {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? default_value : it->second;
  }

 private:
  const std::map<std::string, Json> values_;
};

// Shared by the scripted route and the filter in texts(), so the two cannot drift apart.
std::string send_path() { return std::string("/bot") + FakeTelegram::TOKEN + "/sendMessage"; }

}  // namespace

FakeTelegram::FakeTelegram() {
  server_.on("POST", send_path(), ScriptedReply::json(R"({"ok":true,"result":{"message_id":1}})"));
}

std::shared_ptr<const NotifierSettings> FakeTelegram::settings() const {
  return std::make_shared<FixedSettings>(std::map<std::string, Json>{
      {"telegram_bot_token", TOKEN},
      {"telegram_chat_id", CHAT_ID},
      {"telegram_enabled", true},
      {std::string(TELEGRAM_API_BASE_KEY), server_.base_url()}});
}

std::shared_ptr<Notifier> FakeTelegram::make_notifier() const { return std::make_shared<Notifier>(settings()); }

std::vector<std::string> FakeTelegram::texts() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) {
    if (r.path != send_path()) continue;
    try {
      // A JSON body without "text" gives an empty string. A body that does not parse throws, and
      // the message is then taken from the form or query field instead.
      out.push_back(Json::parse(r.body).value("text", std::string()));
    } catch (const std::exception&) {
      out.push_back(r.param("text"));
    }
  }
  return out;
}

bool FakeTelegram::wait_for_texts(std::size_t n, std::chrono::milliseconds bound) const {
  return server_.wait_for_requests(n, bound);
}

}  // namespace kestrelvane::test
