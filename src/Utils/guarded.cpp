/*
 * Builds the ERROR line that the failure frames share, redacting the error text before the logger
 * gets it.
 */
#include "Utils/guarded.h"

#include "Utils/redact.h"

namespace kestrelvane {

void log_failure(const Logger& log, std::string_view where, const std::exception& error, FailureLine form) {
  log.error("[{}] {}{}", where, form == FailureLine::Failed ? "Failed: " : "", redact(error.what()));
}

}  // namespace kestrelvane
