/*
 * Maps the choice between the two Shoonya login flows to one stored text and back. Reading passes
 * the stored text through shoonya_login_of, and writing takes its text from shoonya_login_name, so
 * both directions share the same two spellings. A caller gets a usable flow even when storage
 * fails, because reading then ends in the default.
 */
#include "broker/noren/shoonya_login.h"

#include <string>

#include "Utils/logging.h"
#include "Utils/text.h"
#include "db/kv_crud.h"

namespace kestrelvane {

namespace {
const Logger& shoonya_login_log() {
  static const Logger logger = get_logger("broker.shoonya");
  return logger;
}
}  // namespace

std::optional<ShoonyaLogin> shoonya_login_of(std::string_view text) {
  const std::string value = lower_text(trim(text));
  if (value == SHOONYA_OAUTH) return ShoonyaLogin::OAuth;
  if (value == SHOONYA_QUICKAUTH) return ShoonyaLogin::QuickAuth;
  return std::nullopt;
}

ShoonyaLogin shoonya_login() {
  // A std::exception from storage is only logged at debug level, so callers need no handling of
  // their own.
  try {
    const Json stored = kv().get(SHOONYA_LOGIN_KEY, nullptr);
    if (stored.is_string()) return shoonya_login_of(stored.get<std::string>()).value_or(ShoonyaLogin::OAuth);
  } catch (const std::exception& e) {
    shoonya_login_log().debug("{}: {}", SHOONYA_LOGIN_KEY, e.what());
  }
  return ShoonyaLogin::OAuth;
}

std::string_view shoonya_login_name(ShoonyaLogin login) {
  return login == ShoonyaLogin::QuickAuth ? SHOONYA_QUICKAUTH : SHOONYA_OAUTH;
}

bool set_shoonya_login(ShoonyaLogin login) {
  try {
    if (kv().set(SHOONYA_LOGIN_KEY, std::string(shoonya_login_name(login)))) return true;
    shoonya_login_log().error("[set_shoonya_login] the choice was not stored");
  } catch (const std::exception& e) {
    shoonya_login_log().error("[set_shoonya_login] {}", e.what());
  }
  return false;
}

}  // namespace kestrelvane
