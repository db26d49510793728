/*
 * Checks one-time codes and digests against published answers. Each code test fixes the instant,
 * so the expected digits depend only on key, time, length, step and hash. The raw-key cases call
 * totp_code directly, while the base32 cases go through totp_now, which decodes the secret first
 * and returns an empty optional when it can't.
 */
#include "Utils/totp.h"

#include <gtest/gtest.h>

#include "Utils/digest.h"

namespace kestrelvane {
namespace {

Instant at(long long unix_seconds) { return Instant(std::chrono::seconds(unix_seconds)); }

TEST(Totp, Rfc6238TestVectors) {
  const std::string sha1_key = "12345678901234567890";
  const std::string sha256_key = "12345678901234567890123456789012";
  const std::string sha512_key = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    long long t;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // With a 30-second step, 59 falls in step 1 (59 / 30). 1111111109 and 1111111111 lie on either
  // side of the boundary at 1111111110, so two seconds apart they must give different codes.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(totp_code(sha1_key, at(c.t), 8, 30, TotpHash::Sha1), c.sha1) << c.t;
    EXPECT_EQ(totp_code(sha256_key, at(c.t), 8, 30, TotpHash::Sha256), c.sha256) << c.t;
    EXPECT_EQ(totp_code(sha512_key, at(c.t), 8, 30, TotpHash::Sha512), c.sha512) << c.t;
  }
}

TEST(Totp, Base32SecretsAsBrokersHandThemOut) {
  // "12345678901234567890" in base32, written the ways users paste it.
  for (const char* secret : {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "gezd gnbv gy3t qojq gezd gnbv gy3t qojq",
                             "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ===="}) {
    // The shorter code is the tail of the longer one: 94287082 modulo 1000000 is 287082.
    EXPECT_EQ(totp_now(secret, at(59)).value(), "287082") << secret;  // 6-digit form of the first vector
  }
  EXPECT_EQ(totp_now("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", at(1111111109)).value(), "081804");  // leading zero kept
  EXPECT_FALSE(totp_now("NOT-BASE32-!!", at(59)).has_value());
  // An empty secret is refused rather than used as an empty key.
  EXPECT_FALSE(totp_now("", at(59)).has_value());
  EXPECT_FALSE(base32_decode("01").has_value());  // 0 and 1 are not in the alphabet
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

}  // namespace
}  // namespace kestrelvane
