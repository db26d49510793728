// The real start-up on a virtual display: the probe (the program's own
// start-up function, closing the main window once it is on screen) over a
// prepared data folder reaches the window without a dialog and exits 0.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(StartupProbe, PreparedFolderShowsTheMainWindowAndExitsZero) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcess prepare;
  prepare.start(KESTREL_STARTUP_PROBE, {"prepare", home.path()});
  ASSERT_TRUE(prepare.waitForFinished(60000));
  ASSERT_EQ(prepare.exitCode(), 0) << prepare.readAllStandardError().toStdString();

  QProcess probe;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.remove("TRADING_APPDATA");
  env.remove("TRADING_DB_PATH");
  env.insert("XDG_CONFIG_HOME", home.path() + "/xdg");
  probe.setProcessEnvironment(env);
  probe.start(KESTREL_STARTUP_PROBE, QStringList());
  ASSERT_TRUE(probe.waitForFinished(180000));
  const QString out = QString::fromUtf8(probe.readAllStandardOutput() + probe.readAllStandardError());
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(probe.exitCode(), 0) << out.toStdString();

  QFile log(home.path() + "/.Kestrelvane/logs/brontivex.log");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(text.contains(QString(60, '=') + "\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("main —   Kestrel Vane — starting up"));
  EXPECT_TRUE(text.contains("[main._run_token_gate] Token valid — proceeding to main window"));
  EXPECT_TRUE(text.contains("[main.main] Application exited with code 0"));
  EXPECT_FALSE(text.contains("Launch Error"));
}

}  // namespace
