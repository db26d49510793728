// The configuration backup file of the main window's Tools menu: one JSON
// object whose members "brokerage", "daily", "pnl" and "mode" are settings
// groups' maps, the three secret values of "brokerage" in the protected form
// storage keeps them in. Written by the backup, read back by the restore.
//
// Plain functions over values; any thread. Protecting and opening secrets
// read (and on first use create) the key file of db/secret_box.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane::config_backup {

// The file's object from the groups' current maps (`groups` holds "brokerage",
// "daily", "pnl", "mode"; a missing one is written as an empty object), the
// secret values protected. Throws when a secret cannot be protected.
Json document(const Json& groups);

// The groups a backup text restores, checked whole before anything is
// stored. `current` holds each group's map as its model gives it now: a
// member may name only fields its group has, each in the same JSON kind, and
// every field storage keeps must be storable (bounds included). Protected
// secrets are opened (plain ones, from files written before protection, are
// taken as they are); "has_token" and "token_expiry" are dropped; a Live mode
// comes back as Paper with live trading off. Throws std::runtime_error whose
// text names the member or the field refused.
//
// `field_rule` (member, field, value): why the settings above storage would
// not keep a value as it is (settings/restore_rules.h), asked for every field
// of every member; the first refusal refuses the whole file:
// The setting "daily.max_daily_loss" cannot be restored: <why>.
using FieldRule = std::function<std::optional<std::string>(std::string_view member, std::string_view field,
                                                           const Json& value)>;
Json read(std::string_view text, const Json& current, const FieldRule& field_rule = {});

}  // namespace kestrelvane::config_backup
