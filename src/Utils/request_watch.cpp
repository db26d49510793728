/*
 * One thread-local pointer holds the watch in force. Each scope saves the pointer it replaces and
 * its destructor puts that back, so nested scopes must end in reverse order.
 */
#include "Utils/request_watch.h"

#include <exception>

namespace kestrelvane {

namespace {
thread_local const RequestWatch* t_watch = nullptr;
}  // namespace

ScopedRequestWatch::ScopedRequestWatch(const RequestWatch& watch) : previous_(t_watch) { t_watch = &watch; }

ScopedRequestWatch::~ScopedRequestWatch() { t_watch = previous_; }

const RequestWatch* current_request_watch() { return t_watch; }

bool requests_stopped() {
  const RequestWatch* watch = t_watch;
  if (!watch || !watch->stop) return false;
  try {
    return watch->stop();
  } catch (const std::exception&) {
    // A `stop` that throws counts as "carry on".
    return false;
  }
}

}  // namespace kestrelvane
