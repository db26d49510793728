// The main window's handler guard, shared by its source files.
#pragma once

#include <exception>

#include "TradingGUI.h"
#include "gui/gui_logging.h"

namespace kestrelvane {

// The window's log channel, as its other source files name it.
inline const Logger& trading_gui_logger() {
  static const Logger log = get_logger("TradingGUI");
  return log;
}

template <typename F>
void TradingGUI::guarded(const char* handler, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    trading_gui_logger().error("[TradingGUI.{}] Failed: {}", handler, e.what());
  }
}

}  // namespace kestrelvane
