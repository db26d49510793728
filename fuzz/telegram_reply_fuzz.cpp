// Telegram Bot API replies from arbitrary bytes, as the notifier and the
// settings dialog handle a refused send: the reply read as JSON, its
// description taken, and every text masked before it is logged or shown. No
// masking may crash, read past its text, or let the bot token through.
#include <string>
#include <vector>

#include "Utils/redact.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  static const std::vector<std::string> token = {"123456789:AAE-fuzzBotToken_0123456789abcdef"};
  static const bool remembered = [] {
    remember_secret("Sess-Token-Remembered-0xFEED");
    return true;
  }();
  (void)remembered;
  const HttpResponse reply = fuzzing::response_of(data, size);
  const std::string masked = redact(reply.body, token);
  // Masking never hands back the token itself, whatever surrounds it.
  if (masked.find(token[0]) != std::string::npos) __builtin_trap();
  std::string again;
  (void)mask_remembered_secrets(reply.body, again);
  fuzzing::refusal_allowed([&] {
    const auto answer = reply.json();
    if (!answer || !answer->is_object() || !answer->contains("description")) return;
    const Json& d = (*answer)["description"];
    (void)redact(d.is_string() ? d.get<std::string>() : d.dump(), token);
  });
  return 0;
}
