// How a dialog labels the three credential inputs for one broker: label and
// placeholder of each, the notes beside them, and whether the third input is
// used at all. Each dialog keeps its own table of texts.
#pragma once

#include <utility>

#include <QString>

namespace kestrelvane {

struct BrokerHint {
  std::pair<QString, QString> client_id;     // label, placeholder
  std::pair<QString, QString> secret_key;    // label, placeholder
  std::pair<QString, QString> redirect_uri;  // label, placeholder
  QString redirect_note;
  QString auth_note;
  QString help_url;
  bool redirect_disabled = false;
};

// The hint key of Shoonya's older QuickAuth login (its OAuth login, the
// default, keeps the plain key "shoonya").
inline const QString SHOONYA_QUICKAUTH_HINT = "shoonya:quickauth";

// Whether the third input holds a secret (a TOTP seed or a password) for this
// hint key, so it is shown masked.
inline bool third_input_is_secret(const QString& hint_key) {
  return hint_key == "angelone" || hint_key == SHOONYA_QUICKAUTH_HINT || hint_key == "aliceblue";
}

}  // namespace kestrelvane
