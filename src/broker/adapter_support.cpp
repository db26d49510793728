#include "broker/adapter_support.h"

#include <chrono>

#include "Utils/ws_client.h"

namespace kestrelvane {

bool close_feed_socket(const Logger& log, const std::shared_ptr<WsClient>& ws, std::string_view error_prefix) {
  if (!ws) return true;
  try {
    return ws->close(std::chrono::milliseconds(2000));
  } catch (const std::exception& e) {
    log.warning("{}{}", error_prefix, redact(e.what()));
    return true;
  }
}

void report_closed_by_user(const Logger& log, const CloseCallback& on_close, std::string_view cls) {
  if (!on_close) return;
  try {
    on_close("disconnected by user");
  } catch (const std::exception& e) {
    log.warning("[{}] Error in close callback: {}", cls, redact(e.what()));
  }
}

}  // namespace kestrelvane
