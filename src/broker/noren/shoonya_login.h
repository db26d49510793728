// Which login Shoonya is reached by, a stored flat setting:
//   OAuth (the default): browser login, the code exchanged at /GenAcsTok, the
//     access token as a Bearer header, the ...API REST and feed paths;
//   QuickAuth: user id, password and TOTP at /QuickAuth, the session as jKey,
//     the ...TP paths.
// Both need client_id "<user id>|<client id or vendor code>"; OAuth takes the
// client secret as secret_key and the registered redirect address as
// redirect_uri, QuickAuth the password and the TOTP secret.
//
// Threads: any thread; each call reads or writes storage.
#pragma once

#include <optional>
#include <string_view>

namespace kestrelvane {

enum class ShoonyaLogin { OAuth, QuickAuth };

// The stored key and its two values.
inline constexpr std::string_view SHOONYA_LOGIN_KEY = "broker_login:shoonya";
inline constexpr std::string_view SHOONYA_OAUTH = "oauth";
inline constexpr std::string_view SHOONYA_QUICKAUTH = "quickauth";

// The stored choice; OAuth when none is stored, the storage cannot be read or
// the value is not one of the two (letters in any case, blanks around ignored).
ShoonyaLogin shoonya_login();
// The choice of a stored text, nothing for anything else.
std::optional<ShoonyaLogin> shoonya_login_of(std::string_view text);
std::string_view shoonya_login_name(ShoonyaLogin login);
// Stores the choice; false (logged) when it could not be written.
bool set_shoonya_login(ShoonyaLogin login);

}  // namespace kestrelvane
