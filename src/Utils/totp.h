// Time-based one-time passwords (RFC 6238 over RFC 4226 HOTP), as broker logins
// ask for them: 6 digits, 30-second steps, HMAC-SHA1 unless told otherwise.
// Pure functions, any thread; the time is always passed in (use now_utc()).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Utils/clock.h"

namespace kestrelvane {

enum class TotpHash { Sha1, Sha256, Sha512 };

// Bytes of a base32 secret (RFC 4648 alphabet; letter case, blanks, "-" and
// "=" padding ignored). Nothing when a character is outside the alphabet or
// nothing is left.
std::optional<std::string> base32_decode(std::string_view text);

// The code for the raw key `key` at instant `at`, zero-padded to `digits` (6..10).
std::string totp_code(std::string_view key, Instant at, int digits = 6, int step_seconds = 30,
                      TotpHash hash = TotpHash::Sha1);

// The code for a base32 secret as brokers hand them out; nothing when the
// secret is not base32.
std::optional<std::string> totp_now(std::string_view base32_secret, Instant at, int digits = 6,
                                    int step_seconds = 30);

}  // namespace kestrelvane
