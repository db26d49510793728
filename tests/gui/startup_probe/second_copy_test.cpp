// Two real starts on one data folder: while the first copy runs, a second is
// refused before it touches the folder and says why; once the first is
// killed (SIGKILL, no clean-up of its own), the next start goes through.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QProcessEnvironment probe_env(const QString& home) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.remove("TRADING_APPDATA");
  env.remove("TRADING_DB_PATH");
  env.insert("XDG_CONFIG_HOME", home + "/xdg");
  return env;
}

QString log_text(const QString& home) {
  QFile log(home + "/.Kestrelvane/logs/brontivex.log");
  if (!log.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(log.readAll());
}

TEST(SecondCopy, IsRefusedWhileTheFirstRunsAndStartsOnceTheFirstWasKilled) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcess prepare;
  prepare.start(KESTREL_STARTUP_PROBE, {"prepare", home.path()});
  ASSERT_TRUE(prepare.waitForFinished(60000));
  ASSERT_EQ(prepare.exitCode(), 0) << prepare.readAllStandardError().toStdString();
  const QString folder = home.path() + "/.Kestrelvane";
  const QString banner = "Kestrel Vane — starting up";

  QProcess first;
  first.setProcessEnvironment(probe_env(home.path()));
  first.start(KESTREL_STARTUP_PROBE, {"stay"});
  QByteArray said;
  QElapsedTimer waited;
  waited.start();
  while (!said.contains("SHOWN") && first.state() != QProcess::NotRunning && waited.elapsed() < 180000) {
    first.waitForReadyRead(1000);
    said += first.readAllStandardOutput();
  }
  ASSERT_TRUE(said.contains("SHOWN")) << first.readAllStandardError().toStdString();
  const int banners = log_text(home.path()).count(banner);
  ASSERT_EQ(banners, 1);

  QProcess second;
  second.setProcessEnvironment(probe_env(home.path()));
  second.start(KESTREL_STARTUP_PROBE, QStringList());
  ASSERT_TRUE(second.waitForFinished(60000));
  const QString refused = QString::fromUtf8(second.readAllStandardError());
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 1) << refused.toStdString();
  EXPECT_TRUE(refused.contains("BOX|Already Running|Kestrelvane is already running with the data folder\n" + folder +
                               "\n\nTwo copies on one data folder would trade the same orders and the same position, "
                               "so this copy places no order and closes now."))
      << refused.toStdString();
  EXPECT_TRUE(refused.contains(QString("(process %1) is running with the data folder ").arg(first.processId())))
      << refused.toStdString();
  // Nothing of the second start reached the first one's log, and the first runs on.
  EXPECT_EQ(log_text(home.path()).count(banner), banners);
  EXPECT_EQ(first.state(), QProcess::Running);

  first.kill();  // SIGKILL: the lock file stays behind, the lock does not
  ASSERT_TRUE(first.waitForFinished(30000));
  EXPECT_TRUE(QFileInfo::exists(folder + "/config/trading.db.running"));

  QProcess third;
  third.setProcessEnvironment(probe_env(home.path()));
  third.start(KESTREL_STARTUP_PROBE, QStringList());
  ASSERT_TRUE(third.waitForFinished(180000));
  const QString out = QString::fromUtf8(third.readAllStandardOutput() + third.readAllStandardError());
  EXPECT_EQ(third.exitCode(), 0) << out.toStdString();
  EXPECT_FALSE(out.contains("Already Running")) << out.toStdString();
  EXPECT_EQ(log_text(home.path()).count(banner), banners + 1);
  EXPECT_TRUE(log_text(home.path()).contains("[main.main] Application exited with code 0"));
}

}  // namespace
