// The "Fatal Error" box, and a child process whose slot throws: the
// application object's notify hands the failure to the last-resort handler.
#include "gui/application.h"

#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

// Checks the last-resort error box from two sides: its fields when built directly, with markup in
// the message that must stay literal, and its use in a child process whose slot throws. The child
// is needed because the failure ends the process; its exit code, error output and log file are
// what the test can still examine.
TEST(FatalErrorBox, CarriesTheTextsAsPlainText) {
  const auto box = make_fatal_error_box("std::runtime_error", "bad <b>state</b>", "  frame 1\n  frame 2\n");
  EXPECT_EQ(box->windowTitle(), "Fatal Error");
  EXPECT_EQ(box->text(), "An unhandled exception occurred:\n\nstd::runtime_error: bad <b>state</b>");
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->informativeText(), "Check logs for details.\n\nThe application will now exit.");
  EXPECT_EQ(box->detailedText(), "  frame 1\n  frame 2\n");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
}

TEST(FatalErrorBox, ASlotThatThrowsIsLoggedShownAndEndsTheProcessWithOne) {
  QTemporaryDir home;
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  // The log is read from under this directory once the child has ended.
  env.insert("HOME", home.path());
  env.remove("TRADING_APPDATA");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(env);
  child.start(KESTREL_STARTUP_PROBE, {"throw-in-slot"});
  ASSERT_TRUE(child.waitForFinished(60000));
  // An exit code means something only after a normal exit; an abort would show here as a crash.
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 1);
  // The child reports the box's title and texts on standard error, separated by bars.
  const QString err = QString::fromUtf8(child.readAllStandardError());
  EXPECT_TRUE(err.contains("BOX|Fatal Error|An unhandled exception occurred:\n\nstd::runtime_error: slot failed|"
                           "Check logs for details.\n\nThe application will now exit."))
      << err.toStdString();
  QFile log(home.path() + "/.Kestrelvane/logs/brontivex.log");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(text.contains("CRITICAL  main — Uncaught exception: std::runtime_error: slot failed")) << text.toStdString();
}

}  // namespace
}  // namespace kestrelvane
