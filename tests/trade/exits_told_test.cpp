/*
 * Checks the record of trades whose exit has been told, a text file beside the database with a
 * date and a key on each line. `mark` rewrites that file with the new key under the clock's date
 * and leaves out lines that are malformed or over a week old; `told` looks a key up in it. The
 * fake clock moves the date, and the tests read the file back to see what a mark kept.
 */
#include "trade/exits_told.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExitsToldTest : public test::StorageTest {
 protected:
  fs::path file() const { return data_dir_.db_path().parent_path() / "exits_told"; }
  std::string contents() const {
    // A missing file reads as an empty string.
    std::ifstream in(file());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::ScopedFakeClock clock_{test::ist_instant(2025, 3, 17, 10, 0, 0)};
  test::LogCapture logs;
};

TEST_F(ExitsToldTest, ATradeIsToldOnlyOnceMarkedAndKeepsAWeek) {
  EXPECT_FALSE(exits_told::told("E00000000000000a1")) << "no file yet";
  ASSERT_TRUE(exits_told::mark("E00000000000000a1"));
  EXPECT_TRUE(exits_told::told("E00000000000000a1"));
  EXPECT_FALSE(exits_told::told("E00000000000000b2"));
  EXPECT_FALSE(exits_told::told("")) << "a trade without a key is never told before";
  EXPECT_FALSE(exits_told::mark(""));

  // Marking a key again succeeds but adds no second line.
  ASSERT_TRUE(exits_told::mark("E00000000000000a1")) << "marked twice";
  EXPECT_EQ(contents(), "2025-03-17 E00000000000000a1\n");

  // Seven days on, the line of 17 March is still kept on the 24th; on the 25th it is eight days
  // old and the next mark drops it.
  clock_->advance(24h * 7);
  ASSERT_TRUE(exits_told::mark("E00000000000000b2"));
  EXPECT_TRUE(exits_told::told("E00000000000000a1")) << "a week old";
  clock_->advance(24h);
  ASSERT_TRUE(exits_told::mark("E00000000000000c3"));
  EXPECT_FALSE(exits_told::told("E00000000000000a1")) << "older than a week";
  EXPECT_EQ(contents(), "2025-03-24 E00000000000000b2\n2025-03-25 E00000000000000c3\n");
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << entry.path();
}

TEST_F(ExitsToldTest, LinesThatAreNotOursAreLeftOut) {
  fs::create_directories(file().parent_path());
  // One good line among four bad ones: a word with no date, a date with no key, an empty line and
  // a date one digit short. The next mark rewrites the file without them.
  std::ofstream(file()) << "garbage\n2025-03-17 E00000000000000a1\n2025-03-17\n\n2025-03-1 Eshort\n";
  EXPECT_TRUE(exits_told::told("E00000000000000a1"));
  EXPECT_FALSE(exits_told::told("Eshort"));
  ASSERT_TRUE(exits_told::mark("E00000000000000b2"));
  EXPECT_EQ(contents(), "2025-03-17 E00000000000000a1\n2025-03-17 E00000000000000b2\n");
}

// The file cannot be replaced (here a folder stands in its place, as a full
// disk would refuse it): the mark fails and says what that costs.
TEST_F(ExitsToldTest, AMarkThatCannotBeWrittenIsToldAndLeavesTheTradeUntold) {
  fs::create_directories(file());
  EXPECT_FALSE(exits_told::mark("E00000000000000a1"));
  EXPECT_FALSE(exits_told::told("E00000000000000a1"));
  EXPECT_TRUE(logs.contains("That the exit of trade E00000000000000a1 was told cannot be kept"));
  EXPECT_TRUE(logs.contains("a restart may tell it again"));
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << entry.path();
}

}  // namespace
}  // namespace kestrelvane
