/*
 * Computes one-time codes from a shared secret and a moment in time. totp_now decodes the base32
 * text to raw key bytes and passes them to totp_code, which hashes the number of the current time
 * step and cuts the result down to decimal digits.
 */
#include "Utils/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>

namespace kestrelvane {

std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char raw : text) {
    if (raw == ' ' || raw == '-' || raw == '=' || raw == '\t') continue;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // Old bits shifted out at the top were already emitted; at most 7 wait here before the next 5
    // arrive. "MZXW6" carries 25 bits: three bytes "foo" and one bit dropped.
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string totp_code(std::string_view key, Instant at, int digits, int step_seconds, TotpHash hash) {
  if (digits < 6 || digits > 10 || step_seconds <= 0) throw std::invalid_argument("totp: bad digits or step");
  long long secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  unsigned long long counter = static_cast<unsigned long long>(secs / step_seconds);
  unsigned char msg[8];
  // The counter goes in big-endian, lowest byte last. With 30-second steps, seconds 30 to 59 all
  // give counter 1.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  const EVP_MD* md = hash == TotpHash::Sha256 ? EVP_sha256() : hash == TotpHash::Sha512 ? EVP_sha512() : EVP_sha1();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len))
    throw std::runtime_error("totp: HMAC failed");
  // The offset is at most 15, so the four bytes read end at index 18, inside even a 20-byte SHA-1
  // result.
  int offset = mac[len - 1] & 0x0F;
  unsigned long long bin = (static_cast<unsigned long long>(mac[offset] & 0x7F) << 24) |
                           (static_cast<unsigned long long>(mac[offset + 1]) << 16) |
                           (static_cast<unsigned long long>(mac[offset + 2]) << 8) | mac[offset + 3];
  unsigned long long mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string code = std::to_string(bin % mod);
  // The remainder has at most `digits` digits, so the padding length cannot go below zero: 1234
  // becomes "001234".
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

std::optional<std::string> totp_now(std::string_view base32_secret, Instant at, int digits, int step_seconds) {
  auto key = base32_decode(base32_secret);
  if (!key) return std::nullopt;
  return totp_code(*key, at, digits, step_seconds);
}

}  // namespace kestrelvane
