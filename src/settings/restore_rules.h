// What a configuration backup may bring back: every value of the "daily",
// "pnl" and "mode" members must be one the settings models and dialogs would
// keep as it is -- of the field's kind, inside its range, with the sign its
// rule wants (a loss limit is negative), a text its format takes. A value the
// models would refuse, bound, or store as something else (a positive loss
// limit stored negative) refuses the restore instead. "brokerage" values are
// stored as given.
//
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

// Why `value` of `field` in the backup member `member` cannot be restored
// ("5000.0 is outside -1000000 to 0"), or nothing when the settings keep it.
std::optional<std::string> restore_refusal(std::string_view member, std::string_view field, const Json& value);

}  // namespace kestrelvane
