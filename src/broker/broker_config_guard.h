// Whether the system can talk to a broker now, judged from storage alone: the
// stored brokerage settings and session-token record sorted into four states.
// The dialogs that lead the user from a state to a valid token live on the GUI
// side (gui/broker_setup_flow.h).
//
// Any thread; every call reads storage afresh and keeps no state.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

namespace kestrelvane {

class BrokerageSetting;

enum class BrokerConfigState {
  NOT_CONFIGURED = 1,       // broker type, client id or secret key blank (also when detection fails)
  CONFIGURED_NO_TOKEN = 2,  // all three set, no access token stored
  TOKEN_EXPIRED = 3,        // a token stored, has_valid_token false
  TOKEN_VALID = 4,          // a token stored, has_valid_token true
};

std::string_view to_string(BrokerConfigState state);

struct BrokerConfig {
  BrokerConfigState state = BrokerConfigState::NOT_CONFIGURED;
  // The setting the state was read from, so the dialogs edit and log in with
  // exactly that; null only when even a fresh one could not be built.
  std::shared_ptr<BrokerageSetting> setting;
};

// Reads a fresh BrokerageSetting and its token record and classifies them,
// logging one INFO line (the client id only as "<empty>"/"<set>"). A failing
// read gives NOT_CONFIGURED with a newly built setting and an ERROR line.
BrokerConfig detect_broker_config_state();

}  // namespace kestrelvane
