// Telegram's Bot API on 127.0.0.1: a FakeHttpServer that answers sendMessage,
// plus the settings that point a real Notifier at it. texts() gives the
// messages sent, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Utils/notifier.h"
#include "support/fake_http_server.h"

namespace kestrelvane::test {

class FakeTelegram {
 public:
  static constexpr const char* TOKEN = "123456789:AAFakeTelegramBotToken";
  static constexpr const char* CHAT_ID = "424242";

  FakeTelegram();

  // Settings with the bot token, chat id, the switch on and this server's address.
  std::shared_ptr<const NotifierSettings> settings() const;
  std::shared_ptr<Notifier> make_notifier() const;

  std::vector<std::string> texts() const;
  // Waits (bounded) until `n` messages have arrived.
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
};

}  // namespace kestrelvane::test
