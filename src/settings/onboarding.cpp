/*
 * Builds, writes and checks the stored record that marks first-run setup as done.
 * mark_onboarding_completed passes the builder's result straight to the writer, while
 * is_first_time only reads. The writer lets exceptions through to its caller; those two catch
 * std::exception and log it.
 */
#include "settings/onboarding.h"

#include <exception>

#include "Utils/logging.h"
#include "Utils/time_utils.h"
#include "db/connector.h"
#include "db/kv_crud.h"

namespace kestrelvane {
namespace {

const Logger& onboarding_log() {
  static const Logger l = get_logger("settings.onboarding");
  return l;
}

}  // namespace

std::string ist_iso_micro(const DateTime& t) {
  const DateTime ist = ist_localize(t);
  const std::string zone = ist.strftime("%z");  // "+0530"
  // Turns "+0530" into "+05:30": the first three characters, a colon, then the rest. Text of any
  // other length is appended unchanged.
  const std::string offset = zone.size() == 5 ? zone.substr(0, 3) + ":" + zone.substr(3) : zone;
  return ist.strftime("%Y-%m-%dT%H:%M:%S.%f") + offset;
}

Json onboarding_record(bool manual) {
  Json record = Json::object();
  record["completed"] = true;
  record["timestamp"] = ist_iso_micro(ist_now());
  record["version"] = std::string(ONBOARDING_VERSION);
  // The flag picks the key, not the value: either member is stored as true.
  record[manual ? "manual" : "disclaimer_acknowledged"] = true;
  return record;
}

bool write_onboarding_record(const Json& record) {
  auto db = get_db();
  return kv().set(ONBOARDING_COMPLETED_KEY, record, db.get());
}

bool is_first_time() {
  try {
    auto db = get_db();
    // The null default makes a missing row look the same as a stored JSON null.
    const Json value = kv().get(ONBOARDING_COMPLETED_KEY, nullptr, db.get());
    if (!value.is_null()) {
      onboarding_log().info("[is_first_time] Onboarding flag found in database - not first time");
      return false;
    }
    onboarding_log().info("[is_first_time] No onboarding flag found - first time setup");
    return true;
  } catch (const std::exception& e) {
    onboarding_log().error("[is_first_time] Error checking first-time status: {}", e.what());
    return false;
  }
}

void mark_onboarding_completed() {
  try {
    // A refused write returns false without throwing, so neither message here is logged.
    if (write_onboarding_record(onboarding_record(true))) {
      onboarding_log().info("[mark_onboarding_completed] Manually marked onboarding as completed in database");
    }
  } catch (const std::exception& e) {
    onboarding_log().error("[mark_onboarding_completed] Failed to mark onboarding completed: {}", e.what());
  }
}

}  // namespace kestrelvane
