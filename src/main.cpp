// The program: the whole start-up sequence, then the main window's event loop.
#include <memory>

#include "TradingGUI.h"
#include "gui/app_main.h"

int main(int argc, char** argv) {
  kestrelvane::ProgramOptions options;
  options.make_main_window = [] { return std::make_unique<kestrelvane::TradingGUI>(); };
  return kestrelvane::kestrelvane_main(argc, argv, std::move(options));
}
