#include "support/gui/settings_sandbox.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>

#include <vector>

#include "gui/theme_manager.h"
#include "support/singletons.h"

namespace kestrelvane::test {
namespace {

// The theme manager goes back to dark and normal with every other instance,
// and the application drops the sheet it installed: a test that changed the
// theme leaves no sheet behind to size the next test's widgets.
const bool theme_reset_added = add_singleton_reset([](ResetKey key) {
  theme_manager()._reset_for_tests(key);
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet({});
});

void point_settings_at(const QString& path) {
  for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
    for (auto scope : {QSettings::UserScope, QSettings::SystemScope}) QSettings::setPath(format, scope, path);
  }
}

// Sandboxes nest (the test main's, then a test's own): each restores the one
// that was active before it.
std::vector<QString>& sandbox_stack() {
  static std::vector<QString> stack;
  return stack;
}

}  // namespace

SettingsSandbox::SettingsSandbox() {
  sandbox_stack().push_back(dir_.path());
  point_settings_at(dir_.path());
}

SettingsSandbox::~SettingsSandbox() {
  auto& stack = sandbox_stack();
  stack.pop_back();
  if (!stack.empty()) {
    point_settings_at(stack.back());
    return;
  }
  for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
    QSettings::setPath(format, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    QSettings::setPath(format, QSettings::SystemScope, "/etc/xdg");
  }
}

QString SettingsSandbox::preference_file() const {
  return QSettings("Marrowfield", "Kestrelvane").fileName();
}

ThemedTest::ThemedTest() { reset_all_singletons(); }

ThemedTest::~ThemedTest() {
  reset_all_singletons();
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet({});
}

}  // namespace kestrelvane::test
