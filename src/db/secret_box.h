// Protection at rest of the secret settings (broker secrets and tokens, the
// Telegram bot token): AES-256-GCM under a random 32-byte key kept in the data
// folder's config/ (file mode 0600, folder 0700), created on first use.
//
// Stored form: "enc:v1:" + base64(nonce[12] | ciphertext | tag[16]); the key
// name is bound in as associated data, so a value copied under another key
// does not open. A stored value without the prefix is plain (older
// installations) and is read as it is.
//
// Threads: any thread; the key is read once per key file and kept under a lock.
// Nothing here ever puts a secret value into a log line or an error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/reset_key.h"

namespace kestrelvane::secret_box {

inline constexpr std::string_view PREFIX = "enc:v1:";

// The app_kv keys whose values are secret.
bool is_secret_key(std::string_view key);
// Whether a stored value is in the protected form.
bool is_protected(std::string_view stored);

// The protected form of `plain` for `key`. Raises std::runtime_error (without
// the value) when the key file cannot be made or read.
std::string protect(std::string_view key, std::string_view plain);
// The plain value of a protected `stored`; nothing when it cannot be opened
// (other key, damaged, no key file). A `stored` without the prefix is given back.
std::optional<std::string> unprotect(std::string_view key, std::string_view stored);

// <TRADING_APPDATA>/config/secret.key; without TRADING_APPDATA, secret.key in
// the database file's folder (the same place in the normal layout).
std::filesystem::path key_file();
// Forgets the keys read so far.
void forget_keys(ResetKey);

}  // namespace kestrelvane::secret_box
