/*
 * Turns the stored credential text into its parts and runs the two-request login. The key from the
 * first reply goes into the second request, and that reply holds the session id. A step without a
 * value ends the login at once, with an error text that tells which step was refused.
 */
#include "broker/aliceblue/aliceblue_login.h"

#include <span>

#include "Utils/redact.h"
#include "Utils/value.h"
#include "broker/aliceblue/aliceblue_wire.h"
#include "broker/broker_hosts.h"

namespace kestrelvane::aliceblue {

StoredLogin split_redirect_uri(std::string_view text) {
  StoredLogin out;
  // Slots stand in text order, and an empty part leaves its slot unset: "u||1990" sets username
  // and yob, not password.
  std::optional<std::string>* slots[] = {&out.username, &out.password, &out.yob};
  std::size_t part = 0;
  std::size_t start = 0;
  while (part < 3) {
    const std::size_t bar = text.find('|', start);
    const std::string_view field = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    const std::string value(part == 0 ? trim(field) : field);
    if (!value.empty()) *slots[part] = value;
    ++part;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

std::string rest_base() { return broker_host("aliceblue", "rest", DEFAULT_REST_BASE); }

LoginResult login_v2(const HttpClient& http, std::string_view base, std::string_view user_id,
                     std::string_view api_key) {
  LoginResult result;
  if (trim(user_id).empty() || trim(api_key).empty()) {
    result.error = "user id and API key are required";
    return result;
  }
  // The key is hashed as given, untrimmed, unlike the user id. The span below only points at this
  // string, so it must live until the last redact call.
  const std::string secret(api_key);
  const std::span<const std::string> secrets(&secret, 1);
  const LoginStep key = parse_encryption_key(http.send(encryption_key_request(base, trim(user_id))));
  if (!key.value) {
    result.error = "encryption key refused: " + redact(key.error, secrets);
    return result;
  }
  const LoginStep session =
      parse_user_session(http.send(user_session_request(base, trim(user_id), secret, *key.value)));
  if (!session.value) {
    result.error = "session refused: " + redact(session.error, secrets);
    return result;
  }
  result.session_id = session.value;
  return result;
}

}  // namespace kestrelvane::aliceblue
