// The start-up probe: the program's own start-up function, closing the main
// window once it is on screen. Also prepares a data folder the start-up gets
// through without a dialog, and plays a slot that throws (the last-resort path).
//   kestrel_startup_probe                 run start-up (HOME names the user folder)
//   kestrel_startup_probe prepare <home>  a configured broker with a valid token,
//                                         its hosts at a closed loopback port,
//                                         first-run setup done
//   kestrel_startup_probe throw-in-slot   a slot throws inside the event loop
//   kestrel_startup_probe stay            run start-up and keep the window open
//                                         (prints "SHOWN" once it is on screen)
// Start-up's boxes are written to standard error as "BOX|title|text" and
// answered at once (questions with No).
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Utils/last_resort.h"
#include "Utils/time_utils.h"
#include "db/db_installer.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"
#include "hooks/rthook_appdata.h"
#include "settings/onboarding.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "TradingGUI.h"
#include "gui/app_main.h"
#include "gui/application.h"
#include "gui/gui_logging.h"
#include "gui/splash_screen.h"
#include "gui/startup_sequence.h"

namespace kv = kestrelvane;

namespace {

// A loopback port nobody listens on: bound, read and released.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

int prepare(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("TRADING_APPDATA");
  kv::rthook_appdata();
  if (!kv::run_startup_check()->ok) return 1;
  const std::string port = std::to_string(closed_port());
  bool ok = kv::brokerage().update(kv::Json("fyers"), kv::Json("PROBE-100"), kv::Json("probe-secret"),
                                   kv::Json("https://127.0.0.1/callback"));
  const auto expires = kv::ist_now() + std::chrono::hours(24);
  ok = ok && kv::tokens().save_token("probe-token", "", std::nullopt, expires.isoformat());
  ok = ok && kv::kv().set("broker_host:fyers:rest", kv::Json("http://127.0.0.1:" + port));
  ok = ok && kv::kv().set("broker_host:fyers:data_socket", kv::Json("ws://127.0.0.1:" + port));
  ok = ok && kv::write_onboarding_record(kv::onboarding_record(false));
  std::printf("prepared %s (broker hosts at 127.0.0.1:%s)\n", home.c_str(), port.c_str());
  return ok ? 0 : 1;
}

class ReportingPrompter final : public kv::StartupPrompter {
 public:
  void error_box(kv::BoxStyle, const QString& title, const QString& text) override { report(title, text); }
  bool ask(kv::BoxStyle, const QString& title, const QString& text) override {
    report(title, text);
    return false;
  }

 private:
  static void report(const QString& title, const QString& text) {
    std::fprintf(stderr, "BOX|%s|%s\n", qPrintable(title), qPrintable(text));
    std::fflush(stderr);
  }
};

// On screen, with the splash gone.
bool shown(QWidget* window) {
  if (!window->isVisible() || !window->windowHandle() || !window->windowHandle()->isExposed()) return false;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<kv::AnimatedSplashScreen*>(w) && w->isVisible()) return false;
  }
  return true;
}

int throw_in_slot(int argc, char** argv) {
  kv::rthook_appdata();
  kv::configure_logging(kv::user_data_path("logs") / "brontivex.log");
  kv::install_last_resort_handlers();
  kv::install_fatal_error_box();
  kv::KestrelApplication app(argc, argv);
  // Stands in for the user: reports the box and closes it.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      std::fprintf(stderr, "BOX|%s|%s|%s\n", qPrintable(box->windowTitle()), qPrintable(box->text()),
                   qPrintable(box->informativeText()));
      std::fflush(stderr);
      box->done(QMessageBox::Ok);
    }
  });
  closer.start(20);
  QObject target;
  QTimer::singleShot(0, &target, [] { throw std::runtime_error("slot failed"); });
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc > 2) return prepare(argv[2]);
  if (mode == "throw-in-slot") return throw_in_slot(argc, argv);
  const bool stay = mode == "stay";
  kv::ProgramOptions options;
  options.make_main_window = [] { return std::make_unique<kv::TradingGUI>(); };
  options.prompter = std::make_shared<ReportingPrompter>();
  options.run_event_loop = [stay](QWidget* window) {
    // Closes the window once it is on screen and the splash has gone; or,
    // staying, says so and runs until the process is ended.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [window, &poll, stay] {
      if (!shown(window)) return;
      poll.stop();
      if (stay) {
        std::printf("SHOWN\n");
        std::fflush(stdout);
        return;
      }
      window->close();
      QCoreApplication::exit(0);
    });
    poll.start(20);
    return QApplication::exec();
  };
  return kv::kestrelvane_main(argc, argv, std::move(options));
}
