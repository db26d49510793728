/*
 * Computes digests and HMACs with OpenSSL into a stack buffer and returns them as hex text. The
 * plain hashes share digest_hex(), and to_hex() does the final conversion on each path. A failure
 * reported by OpenSSL becomes a std::runtime_error.
 */
#include "Utils/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace kestrelvane {

namespace {

// Two characters per byte, high half first: 0xAF gives "af".
std::string to_hex(const unsigned char* p, unsigned n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = hex[p[i] >> 4];
    out[2 * i + 1] = hex[p[i] & 15];
  }
  return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // OpenSSL sets len to the real digest size, 32 for SHA-256 or 16 for MD5, so the text has 64 or
  // 32 characters.
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return to_hex(out, len);
}

}  // namespace

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw std::runtime_error("HMAC failed");
  return to_hex(out, len);
}

}  // namespace kestrelvane
