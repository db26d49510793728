// Hashes as lower-case hex text (OpenSSL underneath), as broker logins ask for
// them (password and app-key digests, checksums). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrelvane {

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace kestrelvane
