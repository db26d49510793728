/*
 * Builds the JSON object of a settings backup and turns a backup text back into settings groups,
 * storing nothing itself. Both directions walk the same member table and the same table of
 * secrets, so names and protection keys agree. Reading takes each member through shape, kind,
 * storage and caller rules, and only afterwards opens the secrets and turns live trading off. The
 * first refusal throws, so a caller gets the whole result or none of it.
 */
#include "db/config_backup.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/secret_box.h"
#include "db/settings_crud.h"

namespace kestrelvane::config_backup {

namespace {

// The backup's secret members and the storage key each is protected under.
const std::vector<std::pair<std::string, std::string>>& secret_members() {
  static const std::vector<std::pair<std::string, std::string>> members = {
      {"secret_key", "brokerage:secret_key"},
      {"redirect_uri", "brokerage:redirect_uri"},
      {"telegram_bot_token", "telegram_bot_token"},
  };
  return members;
}

// A brokerage member must carry each of these fields, while the other groups may be partial. The
// three secrets are among them, so the lookups that open secrets in read() find their fields.
const char* const BROKERAGE_FIELDS[] = {"client_id",          "secret_key",         "redirect_uri",
                                        "broker_type",        "telegram_bot_token", "telegram_chat_id"};

// The members in file order, each with the storage group that keeps its fields
// (the brokerage fields are stored as given: nothing to refuse).
struct Member {
  const char* name;
  const SettingsGroupCRUD* storage;
};
// A null storage makes read() skip the storage check. The order here is the order in which read()
// checks the members' fields.
std::vector<Member> members() {
  return {{"brokerage", nullptr}, {"daily", &daily_trade()}, {"pnl", &profit_stoploss()}, {"mode", &trading_mode()}};
}

// The JSON library gives whole and fractional numbers different types, so comparing types alone
// would refuse 5 where the current value is 0.5. A boolean is no number here: true does not match
// 1.
bool same_kind(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

// Refuses the first field of `member` that storage would not take, named as
// the backup names it.
void check_storable(const std::string& name, const SettingsGroupCRUD& storage, const Json& current, const Json& member) {
  Json merged = current;
  for (const auto& [key, value] : member.items()) merged[key] = value;
  const auto refused = storage.refusal(merged);
  if (!refused) return;
  // The field to blame: the first one that is refused on its own over the current values.
  if (!storage.refusal(current)) {
    // Trying fields singly only tells something when the current values pass by themselves;
    // otherwise an innocent field would be blamed for a value already there.
    for (const auto& [key, value] : member.items()) {
      Json one = current;
      one[key] = value;
      if (const auto why = storage.refusal(one))
        throw std::runtime_error("The setting \"" + name + "." + key + "\" cannot be stored: " + *why + ".");
    }
  }
  // Reached when the current values are refused already, or when the fields pass one by one and
  // only their combination is refused.
  throw std::runtime_error("The " + name + " settings cannot be stored: " + *refused + ".");
}

}  // namespace

Json document(const Json& groups) {
  Json doc = Json::object();
  for (const auto& m : members()) {
    const auto it = groups.find(m.name);
    doc[m.name] = it != groups.end() && it->is_object() ? *it : Json::object();
  }
  Json& broker = doc["brokerage"];
  for (const auto& [member, key] : secret_members()) {
    if (broker.contains(member) && broker[member].is_string())
      broker[member] = secret_box::protect(key, broker[member].get<std::string>());
  }
  return doc;
}

Json read(std::string_view text, const Json& current, const FieldRule& field_rule) {
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("The file is not valid JSON.");
  if (!doc.is_object()) throw std::runtime_error("The file is not a configuration backup.");
  const auto known = members();
  for (const auto& [key, _] : doc.items()) {
    bool is_member = false;
    for (const auto& m : known) is_member = is_member || key == m.name;
    if (!is_member) throw std::runtime_error("The file is not a configuration backup (unknown member \"" + key + "\").");
  }
  Json out = Json::object();
  for (const auto& m : known) {
    if (!doc.contains(m.name)) continue;
    const std::string name = m.name;
    const Json& member = doc[name];
    if (!member.is_object()) throw std::runtime_error("The member \"" + name + "\" is not an object.");
    const Json group = current.contains(name) && current[name].is_object() ? current[name] : Json::object();
    for (const auto& [key, value] : member.items()) {
      if (!group.contains(key)) throw std::runtime_error("Unknown setting \"" + name + "." + key + "\".");
      if (!same_kind(value, group[key]))
        throw std::runtime_error("The setting \"" + name + "." + key + "\" has the wrong type.");
    }
    if (m.storage) check_storable(name, *m.storage, group, member);
    if (field_rule) {
      // Runs before secrets are opened and Live is replaced, so the rule sees values as the file
      // holds them, protected text included.
      for (const auto& [key, value] : member.items()) {
        if (const auto why = field_rule(name, key, value))
          throw std::runtime_error("The setting \"" + name + "." + key + "\" cannot be restored: " + *why + ".");
      }
    }
    out[name] = member;
  }
  // An object without members, {}, passes the loops above and is refused here.
  if (out.empty()) throw std::runtime_error("The file is not a configuration backup.");
  if (out.contains("brokerage")) {
    Json& broker = out["brokerage"];
    for (const char* field : BROKERAGE_FIELDS) {
      if (!broker.contains(field))
        throw std::runtime_error(std::string("The brokerage settings lack the field \"") + field + "\".");
    }
    for (const auto& [member, key] : secret_members()) {
      const std::string stored = broker[member].get<std::string>();
      if (!secret_box::is_protected(stored)) continue;  // written before secrets were protected
      const auto plain = secret_box::unprotect(key, stored);
      if (!plain)
        throw std::runtime_error("The backup's secrets were protected by another installation and cannot be opened.");
      broker[member] = *plain;
    }
    broker.erase("has_token");
    broker.erase("token_expiry");
  }
  // {"mode": "Live"} comes out as {"mode": "Paper", "allow_live_trading": false}: the flag is set
  // even if the file left it out.
  if (out.contains("mode") && out["mode"].value("mode", std::string()) == "Live") {
    out["mode"]["mode"] = "Paper";
    out["mode"]["allow_live_trading"] = false;
  }
  return out;
}

}  // namespace kestrelvane::config_backup
