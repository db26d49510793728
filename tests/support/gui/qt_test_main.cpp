// One main for every test executable under tests/**/gui/: widgets need a
// QApplication before the first one is built, and it must live on the thread
// that runs the tests. QSettings points at a temporary folder for the whole
// run, so no test touches a real preference.
#include <QApplication>
#include <gmock/gmock.h>

#include "support/gui/settings_sandbox.h"
#include "support/sanitizers.h"

#if KESTREL_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#if KESTREL_UNDER_ASAN
  // Qt 5.15 never frees what its platform plugin (and the web engine) set up
  // while the application starts; the leak check is for what tests allocate.
  __lsan_disable();
#endif
  QApplication app(argc, argv);
#if KESTREL_UNDER_ASAN
  __lsan_enable();
#endif
  kestrelvane::test::SettingsSandbox settings;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
