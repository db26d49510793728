// A fresh data folder and a fresh storage layer per test: the database path is
// read again from the temporary folder, the connector and the start-up check
// are forgotten before and after the test.
#pragma once

#include "db/connector.h"
#include "db/db_installer.h"
#include "db/secret_box.h"
#include "support/temp_data_dir.h"

namespace kestrelvane::test {

class StorageTest : public DataDirTest {
 protected:
  void SetUp() override { reset_storage(); }
  void TearDown() override { reset_storage(); }
  static void reset_storage() {
    reset_db();
    reset_startup_check();
    forget_default_db_path();
    secret_box::forget_keys();
  }
  std::string db_path() const { return data_dir_.db_path().string(); }
};

// Same, with the database installed (schema, seeds) before the test body.
class InstalledStorageTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(run_startup_check()->ok);
  }
};

}  // namespace kestrelvane::test
