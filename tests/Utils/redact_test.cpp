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

TEST(Redact, LeavesOrdinaryTextAlone) {
  const char* same[] = {
      "Connection refused: Failed to connect to 127.0.0.1 port 8080",
      "HTTP 400: {\"ok\":false,\"error_code\":400,\"description\":\"Bad Request: can't parse entities\"}",
      "Invalid token: please login again",
      "see /bottom/of/page and status=rejected",
      "{\"code\": -16, \"message\": \"token expired\"}",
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
