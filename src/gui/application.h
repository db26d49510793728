// The program's Qt application object and its "Fatal Error" box. An exception
// that escapes a slot or an event handler reaches the application's notify,
// which hands it to the last-resort handler: logged, the box shown, exit 1.
#pragma once

#include <memory>
#include <string>

#include <QApplication>

class QMessageBox;

namespace kestrelvane {

class KestrelApplication : public QApplication {
  Q_OBJECT

 public:
  // Keeps LC_NUMERIC at "C" after Qt set the C locale from the environment.
  KestrelApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// The box, built but not run: the failure's type and message, the stack as
// detailed text, a critical icon and an Ok button; texts as plain text.
std::unique_ptr<QMessageBox> make_fatal_error_box(const std::string& type, const std::string& what,
                                                  const std::string& trace);

// Makes the last-resort handler show that box (while an application exists).
void install_fatal_error_box();

}  // namespace kestrelvane
