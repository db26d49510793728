// A fresh data folder per test, and every process-wide instance back to its
// first state before and after it (so the database path is read again from the
// temporary folder, and the connector and the start-up check are forgotten).
#pragma once

#include "db/connector.h"
#include "db/db_installer.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane::test {

class StorageTest : public DataDirTest {
 protected:
  void SetUp() override { reset_all_singletons(); }
  void TearDown() override { reset_all_singletons(); }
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
