// Alice Blue: no browser login; the credentials are stored in settings.
#include <stdexcept>

#include "broker/BrokerFactory.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/broker_hosts.h"

namespace kestrelvane {

// Reads the three login values out of the redirect_uri_ member. The parameter of nearly the same
// name has already been moved from by the time the body runs, so the text must come from the
// member.
AliceBlueLoginHelper::AliceBlueLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri)) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Takes pieces from the left until three are found or the bars run out. "ann|pw|1990" gives
  // "ann", "pw" and "1990"; in "a|b|c|d" the third piece ends at the third bar and "d" is dropped.
  while (parts.size() < 3) {
    const std::size_t bar = redirect_uri_.find('|', start);
    parts.push_back(redirect_uri_.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    // Without this break, npos + 1 would wrap to 0 and the scan would start over from the first
    // character.
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Pads a short entry with empty strings, so that the fixed indexes below exist: "ann|pw" leaves
  // yob_ empty, and _exchange then names the required fields.
  parts.resize(3);
  username_ = parts[0];
  password_ = parts[1];
  yob_ = parts[2];
}

std::string AliceBlueLoginHelper::broker_display_name() const {
  return BrokerType::get_display_name(BrokerType::ALICEBLUE);
}
std::string AliceBlueLoginHelper::step1_title() const { return "Automated login — no browser required"; }
std::string AliceBlueLoginHelper::step1_hint() const {
  return "Alice Blue uses username + password + Year of Birth.\n"
         "Credentials are stored in settings (redirect_uri field).\n"
         "Click 'Complete Login' to authenticate automatically.";
}
std::string AliceBlueLoginHelper::step2_title() const { return "Click 'Complete Login' to authenticate"; }
std::string AliceBlueLoginHelper::step2_hint() const {
  return "Leave the field below blank — credentials will be read from settings.\n"
         "Format in redirect_uri: username|password|YOB";
}
std::string AliceBlueLoginHelper::code_entry_placeholder() const { return "Leave blank — login uses stored credentials"; }

std::string AliceBlueLoginHelper::generate_login_url() {
  return broker_host("aliceblue", "portal", "https://aliceblueonline.com") + "/developers";
}

std::optional<std::string> AliceBlueLoginHelper::_exchange(const std::string&, const std::optional<std::string>&) {
  if (username_.empty() || password_.empty() || yob_.empty())
    throw LoginFailure("AliceBlue: username, password, and YOB required in redirect_uri");
  throw LoginFailure("Alice Blue login is not available in this build yet");
}

}  // namespace kestrelvane
