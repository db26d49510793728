// One main for every test executable under tests/**/gui/: widgets need a
// QApplication before the first one is built, and it must live on the thread
// that runs the tests. QSettings points at a temporary folder for the whole
// run, so no test touches a real preference.
#include <QApplication>
#include <gmock/gmock.h>

#include "support/gui/settings_sandbox.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  kestrelvane::test::SettingsSandbox settings;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
