// Points QSettings (every format and scope) at a temporary folder for the life
// of the object, so no test or tool reads or writes a real preference.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrelvane::test {

class SettingsSandbox {
 public:
  SettingsSandbox();
  ~SettingsSandbox();
  SettingsSandbox(const SettingsSandbox&) = delete;
  SettingsSandbox& operator=(const SettingsSandbox&) = delete;

  QString path() const { return dir_.path(); }
  // The file that QSettings("Marrowfield", "Kestrelvane") uses.
  QString preference_file() const;

 private:
  QTemporaryDir dir_;
};

// Fixture form: each test gets an empty settings store and a theme manager
// back at dark and normal.
class ThemedTest : public ::testing::Test {
 protected:
  ThemedTest();
  ~ThemedTest() override;
  SettingsSandbox settings_;
};

}  // namespace kestrelvane::test
