// The first-run record: one app_kv row ("onboarding_completed") whose presence
// means the setup wizard has run. Readers test presence only (a JSON null
// counts as absent); no member is interpreted.
//
// Record members, in order: completed (true), timestamp (Indian time with six
// fractional digits and "+05:30"), version ("2.0.0"), then either
// disclaimer_acknowledged (written by the wizard) or manual (written by
// mark_onboarding_completed).
//
// Threads: any thread, on that thread's database connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Utils/date_time.h"
#include "Utils/value.h"

namespace kestrelvane {

inline constexpr std::string_view ONBOARDING_COMPLETED_KEY = "onboarding_completed";
inline constexpr std::string_view ONBOARDING_VERSION = "2.0.0";

// "2025-03-17T10:00:00.000000+05:30": Indian time, always six fractional digits.
std::string ist_iso_micro(const DateTime& t);

// The record as of now (the installed clock); `manual` picks the last member.
Json onboarding_record(bool manual);

// Writes `record` under the key. Raises when the database cannot be reached;
// false (logged by the storage layer) when the write is refused.
bool write_onboarding_record(const Json& record);

// True when no record is stored (or a JSON null); false when one is, and
// false after any storage failure, so start-up goes on without the wizard.
bool is_first_time();

// Overwrites the record with its "manual" form; failures are logged only.
void mark_onboarding_completed();

}  // namespace kestrelvane
