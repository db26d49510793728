#include "Utils/redact.h"

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

struct RedactCase {
  const char* in;
  const char* out;
};

TEST(Redact, MasksCredentialsInTheFormsPeersUse) {
  const RedactCase cases[] = {
      {"GET https://api.x.in/quote?symbol=NSE:SBIN&access_token=abc123&x=1",
       "GET https://api.x.in/quote?symbol=NSE:SBIN&access_token=***&x=1"},
      {"https://api.telegram.org/bot123456:AAE-xY_z/sendMessage failed",
       "https://api.telegram.org/bot***/sendMessage failed"},
      {"Authorization: Bearer eyJhbGci.payload.sig\r\nAccept: */*",
       "Authorization: ***\r\nAccept: */*"},
      {"header authorization: token key:secretvalue", "header authorization: ***"},
      {"access-token: dhan-jwt-value", "access-token: ***"},
      {"sent Bearer eyJabc to host", "sent Bearer *** to host"},
      {"jData={\"uid\":\"U1\"}&jKey=a1b2c3", "jData={\"uid\":\"U1\"}&jKey=***"},
      {"{\"status\":\"success\",\"access_token\": \"tok-1\",\"user\":\"AB\"}",
       "{\"status\":\"success\",\"access_token\": \"***\",\"user\":\"AB\"}"},
      {"{\"data\":{\"jwtToken\":\"Bearer x.y\",\"feedToken\":\"ft\"}}",
       "{\"data\":{\"jwtToken\":\"***\",\"feedToken\":\"***\"}}"},
      {"redirect https://127.0.0.1/cb?auth_code=zzz&state=s1", "redirect https://127.0.0.1/cb?auth_code=***&state=s1"},
      {"api_key=k1&api_secret=s2&code=c3", "api_key=***&api_secret=***&code=***"},
      {"wss://user:pa55@feed.example.com/ws", "wss://***@feed.example.com/ws"},
      {"password=hunter2 pin=1234", "password=*** pin=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// Forms found in review: each of these leaked before.
TEST(Redact, MasksNestedEncodedQuotedAndSpacedForms) {
  const RedactCase cases[] = {
      {"redirect_uri=https%3A%2F%2Fx.in%2Fcb%3Faccess_token%3Dtok42%26state%3D1",
       "redirect_uri=https%3A%2F%2Fx.in%2Fcb%3Faccess_token%3D***%26state%3D1"},
      {"next=%2Fcb%3Frefresh_token%3DR3fr3sh", "next=%2Fcb%3Frefresh_token%3D***"},
      {"{'access_token': 'tok-9', 'user': 'AB'}", "{'access_token': '***', 'user': 'AB'}"},
      {"Token: abcdef123\nAccept: */*", "Token: ***\nAccept: */*"},
      {"x-api-key : k-12345", "x-api-key : ***"},
      {"{\"pin\": 1234, \"otp\":998877}", "{\"pin\": ***, \"otp\":***}"},
      {"{\"access_token\"\n  : \"tok-7\"}", "{\"access_token\"\n  : \"***\"}"},
      {"{\"code\": 5, \"access_token\": \"tok-8\"}", "{\"code\": 5, \"access_token\": \"***\"}"},
      {"can't parse {\"api_secret\":\"s-1\"}", "can't parse {\"api_secret\":\"***\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// Forms an outside check found leaking, as one table: names with blanks
// around "=", a credential after a name and a blank, tokens in address paths
// (also URL-encoded), bare JSON Web Tokens, and known secrets echoed in
// another letter case or cut by a line break.
TEST(Redact, MasksTheFormsThatLeaked) {
  remember_secret("Zq8-Long-Session-Token-77aa");
  const RedactCase cases[] = {
      {"GET https://api.broker.in/ws/v2/a1B2c3D4e5F6g7H8i9J0kL/stream failed",
       "GET https://api.broker.in/ws/v2/***/stream failed"},
      {"POST https://api.x.in/session/abc123/orders: 401", "POST https://api.x.in/session/***/orders: 401"},
      {"Alice Blue: userSession 7f3Kq9Zx expired", "Alice Blue: userSession *** expired"},
      {"AUTHORIZATION = token api:s3cr3tVal\nnext", "AUTHORIZATION = ***\nnext"},
      {"access_token = tok-55ab&x=1", "access_token = ***&x=1"},
      {"next=https%3A%2F%2Fapi.telegram.org%2Fbot123456%3AAAE-xY_z%2FsendMessage",
       "next=https%3A%2F%2Fapi.telegram.org%2Fbot***%2FsendMessage"},
      {"refused eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sig-part_42 now", "refused *** now"},
      {"echo ZQ8-LONG-SESSION-TOKEN-77AA back", "echo *** back"},
      {"wrapped Zq8-Long-Sess\nion-Token-77aa and more", "wrapped ***\n*** and more"},
      {"cut Z\r\nq8-Long-Session-Token-77aa here", "cut ***\r\n*** here"},
      {"ion-Token-77aa begins this line", "*** begins this line"},
      {"this line ends with Zq8-Long-Se", "this line ends with ***"},
      {"access_token=abcdEFGH1234\r\nIJKL5678\r\nAccept: x", "access_token=***\r\n***\r\nAccept: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;

  // A value seen under a credential's name is known from then on, also bare.
  EXPECT_EQ(redact("refresh_token=Learned-Token-9x8y7z"), "refresh_token=***");
  EXPECT_EQ(redact("peer echoed learned-token-9X8Y7Z"), "peer echoed ***");
}

TEST(Redact, RememberedSecretsAreMaskedWithoutAName) {
  remember_secret("sess-token-0xFEED");
  remember_secret("secret");  // too short to mask: it would hide ordinary words
  EXPECT_EQ(redact("Kite says: invalid sess-token-0xFEED, a secret"), "Kite says: invalid ***, a secret");
}

TEST(Redact, LeavesOrdinaryTextAlone) {
  const char* same[] = {
      "Connection refused: Failed to connect to 127.0.0.1 port 8080",
      "HTTP 400: {\"ok\":false,\"error_code\":400,\"description\":\"Bad Request: can't parse entities\"}",
      "Invalid token: please login again",
      "see /bottom/of/page and status=rejected",
      "{\"code\": -16, \"message\": \"token expired\"}",
      "userSession expired, access token missing",
      "GET https://api.upstox.com/v2/historical-candle/NSE_INDEX%7CNifty%2050/1minute/2024-01-02",
      "https://127.0.0.1:8080/bot/status?x=https%3A%2F%2Fhost%2Fbottom",
      "",
  };
  for (const char* t : same) EXPECT_EQ(redact(t), t);
}

TEST(Redact, MasksKnownSecretValuesAnywhere) {
  const std::vector<std::string> secrets = {"SuperSecretBotToken", "ab"};
  EXPECT_EQ(redact("could not reach host/SuperSecretBotToken/x (ab)", secrets), "could not reach host/***/x (ab)");
}

TEST(Redact, LongTextIsHandledWithoutBlowingTheStack) {
  std::string big(500000, 'a');
  big += "&token=xyz";
  std::string out = redact(big);
  EXPECT_EQ(out.substr(out.size() - 9), "token=***");
}

}  // namespace
}  // namespace kestrelvane
