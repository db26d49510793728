/*
 * Checks log output by attaching a string sink, capturing records in memory or writing real files
 * in a temporary directory, then comparing the resulting text. Sinks and the configured log file
 * belong to one shared root, so a test that adds a sink removes it again and a test that
 * configures a file calls reset_logging before it ends. The Guarded tests run callables that throw
 * and check both the value handed back and the error record left behind.
 */
#include "Utils/logging.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "Utils/errors.h"
#include "Utils/guarded.h"
#include "Utils/redact.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they lie on disk, line ends included. A file that cannot be
// opened reads as an empty string, so a check that some text is absent would pass on it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Logging, RootFormatIsExact) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(make_log_formatter(ROOT_LOG_PATTERN));
  add_root_sink(sink);
  get_logger("db.connector").warning("Migrated: added column '{}'", "t.c");
  // The sink keeps a reference to the local stream, so it has to leave the root before that stream
  // is destroyed.
  remove_root_sink(sink);
  // regex_match must fit the whole output, so a second record or a missing line end fails too. The
  // level is padded to eight characters and two spaces follow: WARNING has three spaces after it,
  // INFO would have six.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  WARNING   db\.connector — Migrated: added column 't\.c'\n)");
  EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();
}

TEST(Logging, DetailFormatCarriesTheLine) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(make_log_formatter(DETAIL_LOG_PATTERN));
  add_root_sink(sink);
  // The logging call has to stay on the line directly after this one, or the expected number is
  // off.
  const int line = __LINE__ + 1;
  get_logger("gui.window").info("hello {}", 1);
  remove_root_sink(sink);
  EXPECT_NE(out.str().find(" | INFO     | gui.window:" + std::to_string(line) + " | hello 1"), std::string::npos)
      << out.str();
}

TEST(Logging, RecordsBelowTheRootLevelAreDropped) {
  // The capture sets the level to Info, so the debug record must be gone and the info record is
  // the first one held.
  test::LogCapture capture(LogLevel::Info);
  auto log = get_logger("t");
  log.debug("hidden {}", 1);
  log.info("shown");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"shown"});
  EXPECT_EQ(capture.records()[0].level, LogLevel::Info);
  EXPECT_EQ(capture.records()[0].logger, "t");
}

// A text from outside (a strategy name, a peer's reply) cannot forge a record,
// hide in the line or drive a terminal: control characters reach every
// output escaped, whoever logged them and however.
TEST(Logging, ControlCharactersAreEscapedInEveryRecord) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"name x\r\n2026-01-01 10:00:00,000  INFO      trade — forged", "name x\\r\\n2026-01-01 10:00:00,000  INFO      trade — forged"},
      {"a"s + '\0' + "b", "a\\x00b"},
      {"\x1b[31mred\x1b[0m\x07", "\\x1b[31mred\\x1b[0m\\x07"},
      {"tab\tdel\x7f", "tab\\tdel\\x7f"},
      {"csi \xc2\x9b" "2J and ₹ é stay", "csi \\u009b2J and ₹ é stay"},
      {"plain text", "plain text"},
  };
  test::LogCapture capture;
  auto log = get_logger("t.escape");
  for (const auto& c : cases) {
    capture.clear();
    // The text goes in once as a format argument and once as the whole message, so both ways into
    // a record are covered.
    log.info("strategy '{}'", c.in);
    log.log(LogLevel::Warning, c.in);
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(capture.messages()[0], "strategy '" + c.out + "'");
    EXPECT_EQ(capture.messages()[1], c.out);
  }
  // The file holds one line per record.
  test::TempDataDir dir;
  ASSERT_TRUE(configure_logging(dir.path() / "app.log"));
  log.error("first\nsecond\rthird");
  reset_logging();
  const std::string text = read_file(dir.path() / "app.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("first\\nsecond\\rthird"), std::string::npos) << text;
}

// The secret is remembered in mixed case and logged in capitals, so the mask must match whatever
// the case. The words around it stay.
TEST(Logging, RememberedSecretsAreMaskedInEveryRecord) {
  remember_secret("Kx7-session-Secret-4411");
  test::LogCapture capture;
  get_logger("t.secret").warning("peer said KX7-SESSION-SECRET-4411 is bad");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"peer said *** is bad"});
}

TEST(Logging, RotatesBeforeTheLimitAndKeepsThreeBackups) {
  test::TempDataDir dir;
  const fs::path file = dir.path() / "logs" / "brontivex.log";
  const std::size_t limit = 400;
  ASSERT_TRUE(configure_logging(file, limit, 3));
  auto log = get_logger("rot");
  // Each message is 41 characters plus a line end, so forty of them need at least 1680 bytes. Four
  // files of 400 bytes hold at most 1600, which forces the oldest records out.
  for (int i = 0; i < 40; ++i) log.info("record number {:04d} with some padding text", i);
  reset_logging();

  for (const auto& name : {"brontivex.log", "brontivex.log.1", "brontivex.log.2", "brontivex.log.3"}) {
    ASSERT_TRUE(fs::exists(dir.path() / "logs" / name)) << name;
    EXPECT_LT(fs::file_size(dir.path() / "logs" / name), limit) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "logs" / "brontivex.log.4"));
  // The newest record is in the live file, older ones moved down the numbered copies.
  EXPECT_NE(read_file(file).find("record number 0039"), std::string::npos);
  EXPECT_EQ(read_file(file).find("record number 0000"), std::string::npos);
}

TEST(Logging, LogFilesAreForTheUserOnly) {
  test::TempDataDir dir;
  const fs::path file = dir.path() / "logs" / "brontivex.log";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "old\n";
  // The log file already exists and others may read it, so configuring has to tighten an existing
  // file as well as create new ones privately.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(configure_logging(file, 400, 1));
  auto log = get_logger("perm");
  for (int i = 0; i < 20; ++i) log.info("record number {:04d} with some padding text", i);  // rotates too
  reset_logging();
  for (const fs::path& f : {file, fs::path(file.string() + ".1")})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write) << f;
}

// The message starts with two spaces of its own, and they must survive after the separator.
TEST(Logging, FileIsFlushedPerRecordAndUtf8) {
  test::TempDataDir dir;
  const fs::path file = dir.path() / "logs" / "brontivex.log";
  ASSERT_TRUE(configure_logging(file));
  get_logger("main").info("  Kestrel Vane — starting up");
  const std::string text = read_file(file);  // read before any close: flushed per record
  reset_logging();
  EXPECT_NE(text.find("INFO      main —   Kestrel Vane — starting up\n"), std::string::npos) << text;
}

// guarded hands back the callable's value, 5 below, or the given fallback once it throws. The form
// without a value reports a throw by returning false.
TEST(Guarded, LogsAndReturnsTheSafeValue) {
  test::LogCapture capture;
  auto log = get_logger("t");
  int v = guarded(log, "Notifier._is_configured", -1, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(v, -1);
  EXPECT_EQ(capture.messages(LogLevel::Error), std::vector<std::string>{"[Notifier._is_configured] Failed: boom"});
  EXPECT_EQ(guarded(log, "X.y", 0, [] { return 5; }), 5);
  EXPECT_FALSE(guarded_void(log, "X.z", [] { throw std::runtime_error("no"); }));
}

TEST(Guarded, RedactsTheFailureText) {
  test::LogCapture capture;
  auto log = get_logger("t");
  // Just the value of the query parameter is masked and the text after it stays. For the
  // Authorization header the scheme word goes too, and Bare leaves out the word Failed.
  EXPECT_EQ(guarded(log, "X.y", 0, []() -> int { throw std::runtime_error("GET /q?access_token=abc failed"); }), 0);
  EXPECT_EQ(guarded(log, "X.z", 0, []() -> int { throw std::runtime_error("Authorization: token abc"); },
                    FailureLine::Bare),
            0);
  EXPECT_EQ(capture.messages(LogLevel::Error),
            (std::vector<std::string>{"[X.y] Failed: GET /q?access_token=*** failed", "[X.z] Authorization: ***"}));
}

// An expired token must reach the caller as an exception; turned into the fallback 0 it would look
// like an ordinary failure.
TEST(Guarded, LetsTokenExpiryThrough) {
  auto log = get_logger("t");
  EXPECT_THROW(guarded(log, "X.y", 0, []() -> int { throw TokenExpiredError(); }), TokenExpiredError);
}

}  // namespace
}  // namespace kestrelvane
