// Alice Blue: no browser login; the credentials are stored in settings. The
// session comes from the ANT API V2 login (encryption key, then the user
// session from the user id and the API key, kept in secret_key); the password
// and year of birth stay required as the popup asks for them.
#include <stdexcept>

#include "broker/BrokerFactory.h"
#include "broker/aliceblue/aliceblue_login.h"
#include "broker/aliceblue/aliceblue_login_helper.h"
#include "broker/broker_hosts.h"

namespace kestrelvane {

namespace {
constexpr double ALICEBLUE_VALIDITY_HOURS = 10;
LoginTexts aliceblue_texts() {
  return {
      .display_name = BrokerType::get_display_name(BrokerType::ALICEBLUE),
      .step1_title = "Automated login — no browser required",
      .step1_hint =
          "Alice Blue uses username + password + Year of Birth.\n"
          "Credentials are stored in settings (redirect_uri field).\n"
          "Click 'Complete Login' to authenticate automatically.",
      .step2_title = "Click 'Complete Login' to authenticate",
      .step2_hint =
          "Leave the field below blank — credentials will be read from settings.\n"
          "Format in redirect_uri: username|password|YOB",
      .code_entry_placeholder = "Leave blank — login uses stored credentials",
  };
}

}  // namespace

AliceBlueLoginHelper::AliceBlueLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri), aliceblue_texts()) {
  const aliceblue::StoredLogin stored = aliceblue::split_redirect_uri(redirect_uri_);
  username_ = stored.username.value_or("");
  password_ = stored.password.value_or("");
  yob_ = stored.yob.value_or("");
}

std::string AliceBlueLoginHelper::generate_login_url() {
  return broker_host("aliceblue", "portal", "https://aliceblueonline.com") + "/developers";
}

std::optional<std::string> AliceBlueLoginHelper::_exchange(const std::string&, const std::optional<std::string>&) {
  if (username_.empty() || password_.empty() || yob_.empty())
    throw LoginFailure("AliceBlue: username, password, and YOB required in redirect_uri");
  const aliceblue::LoginResult result = aliceblue::login_v2(http(), aliceblue::rest_base(), username_, secret_key_);
  if (!result.session_id || result.session_id->empty())
    throw LoginFailure("AliceBlue: the log-in gave no session id: " + result.error);
  _save_token(*result.session_id, "", ALICEBLUE_VALIDITY_HOURS);
  return *result.session_id;
}

}  // namespace kestrelvane
