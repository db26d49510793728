// The Alice Blue ANT API V2 login as one call, shared by the adapter's own
// `login` and the login popup's Alice Blue helper: getAPIEncpkey with the user
// id, then getUserSID with sha256_hex(user id + API key + encKey). No browser,
// no password: the user must have logged in to the broker's web or mobile app
// once that day, or the broker answers "User does not login".
//
// Threads: any thread; blocks for at most two request time-outs.
// Failures: never throws; the reason comes back redacted, without the API key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Utils/http_client.h"

namespace kestrelvane::aliceblue {

// The stored "username|password|YOB" text split at every "|": the first part
// is the user id, then the password and the year of birth; missing parts are
// empty, further parts ignored.
struct StoredLogin {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> yob;
};
StoredLogin split_redirect_uri(std::string_view redirect_uri);

// The V2 REST base: the "rest" host setting of "aliceblue", default the broker's.
std::string rest_base();

struct LoginResult {
  std::optional<std::string> session_id;
  std::string error;  // why there is none; empty on success
};

// Both steps against `base` (a V2 REST base ending in ".../api/"). Empty user
// id or API key: no request, an error.
LoginResult login_v2(const HttpClient& http, std::string_view base, std::string_view user_id,
                     std::string_view api_key);

}  // namespace kestrelvane::aliceblue
