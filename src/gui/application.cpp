#include "gui/application.h"

#include <clocale>
#include <exception>

#include <QMessageBox>
#include <QThread>

#include "Utils/last_resort.h"

namespace kestrelvane {

KestrelApplication::KestrelApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // Qt's constructor takes the C locale from the environment; numbers are
  // written and read the same in every locale, so the decimal point stays ".".
  std::setlocale(LC_NUMERIC, "C");
}

bool KestrelApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    // Qt cannot unwind through its event dispatch: this is the last place the
    // failure can be reported with the application still usable for the box.
    global_exception_handler(e);
  }
}

std::unique_ptr<QMessageBox> make_fatal_error_box(const std::string& type, const std::string& what,
                                                  const std::string& trace) {
  auto box = std::make_unique<QMessageBox>();
  box->setWindowTitle(QStringLiteral("Fatal Error"));
  box->setIcon(QMessageBox::Critical);
  box->setTextFormat(Qt::PlainText);
  box->setText(QStringLiteral("An unhandled exception occurred:\n\n") + QString::fromStdString(type) + ": " +
               QString::fromStdString(what));
  box->setInformativeText(QStringLiteral("Check logs for details.\n\nThe application will now exit."));
  box->setDetailedText(QString::fromStdString(trace));
  box->setStandardButtons(QMessageBox::Ok);
  return box;
}

void install_fatal_error_box() {
  set_fatal_error_presenter([](const std::string& type, const std::string& what, const std::string& trace) {
    // A box can only be shown on the GUI thread; elsewhere the log line stays.
    auto* app = QApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return;
    make_fatal_error_box(type, what, trace)->exec();
  });
}

}  // namespace kestrelvane
