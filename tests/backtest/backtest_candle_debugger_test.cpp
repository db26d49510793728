/*
 * Checks that candle debug records have an exact JSON text and keep it on the way through memory,
 * the saved file, the reader and the index. Tests build records through a CandleDebugger from a
 * null or a ready-made evaluation result, then compare texts from debug_record_json, so one
 * differing byte fails. The record call also reads the shared trade state, which is why the
 * fixture resets the singletons around a test. Later tests cover the cap on kept records, damaged
 * or missing files, and the pruning of old debug files.
 */
#include "backtest/backtest_candle_debugger.h"
#include "backtest/candle_debug_index.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// Times carry no UTC offset and share one fixed day, so their text ends at the seconds and tests
// differ only in hour and minute.
DateTime at(int hh, int mm) { return DateTime::naive(2025, 1, 6, hh, mm); }

// The singletons are reset both before and after a test: one test puts a CALL position into the
// shared state, and the golden texts expect null there unless the test set it.
class CandleDebuggerTest : public ::testing::Test {
 protected:
  CandleDebuggerTest() { test::reset_all_singletons(); }
  ~CandleDebuggerTest() override { test::reset_all_singletons(); }
  // Returns a reference to the manager's own state, so a change made through it is what a later
  // record call is given.
  TradeState& state() { return state_manager().get_state(); }
  test::TempDataDir dir_;
};

// Builds a result whose values each meet a conversion rule of the record: a bool where a number is
// expected, a long fraction, a NaN, text outside ASCII and an empty rule list. The golden text
// below shows what becomes of them.
std::shared_ptr<const SignalResult> evaluated_result() {
  auto r = std::make_shared<SignalResult>();
  r->available = true;
  r->signal = OptionSignal::WAIT;
  r->signal_value = "WAIT";
  r->threshold = 0.6;
  r->set_explanation("flat → wait");
  r->bt_override = "flat:exit_suppressed(bc=40%,bp=30%)";
  r->set_confidence(Json{{"BUY_CALL", 0.4}});
  r->set_fired(Json{{"BUY_CALL", false}});
  // Covers both shapes of an indicator, a map of values and a plain number. The bool under prev is
  // no number and comes out as null, while 22500.123456 is rounded to 22500.1235.
  r->set_indicator_values(Json{{"ema_9", Json{{"last", 5}, {"prev", true}}}, {"plain", 22500.123456}});
  Json rule = Json::object();
  rule["rule"] = "CLOSE > 5";
  rule["result"] = true;
  rule["weight"] = 2;
  // A NaN is kept as a value of its own and written as NaN; it does not turn into null as the bool
  // above does.
  rule["lhs_value"] = std::nan("");
  rule["rhs_value"] = 5;
  rule["detail"] = "up 😀";
  // HOLD has no rules, and the golden text has no group for it: only BUY_CALL appears under
  // signal_groups.
  r->set_rule_results(Json{{"BUY_CALL", Json::array({rule})}, {"HOLD", Json::array()}});
  return r;
}

TEST_F(CandleDebuggerTest, RoundingAndTimes) {
  // Rounding is to four decimals, so 1.23456 gives 1.2346. NaN passes through and stays distinct
  // from "no value".
  EXPECT_EQ(_r(5.0), 5.0);
  EXPECT_EQ(_r(1.23456), 1.2346);
  EXPECT_TRUE(std::isnan(_r(std::nan(""))));
  // Only JSON numbers count as numbers: a bool is not read as 1 and the string "5" is not parsed.
  EXPECT_EQ(_r(Json(true)), std::nullopt);
  EXPECT_EQ(_r(Json(nullptr)), std::nullopt);
  EXPECT_EQ(_r(Json("5")), std::nullopt);
  EXPECT_EQ(_r(Json(7)), 7.0);
  EXPECT_EQ(_dt_str(at(9, 20)), "2025-01-06 09:20:00");
  // An offset of 330 minutes is 5 hours 30, written +0530 without a colon. The file's
  // generated_at, checked further down, does use a colon.
  EXPECT_EQ(_dt_str(DateTime::aware(at(9, 20).local(), std::chrono::minutes(330))), "2025-01-06 09:20:00+0530");
  EXPECT_EQ(_dt_str(std::optional<DateTime>()), std::nullopt);
  // Compares with strftime at the edges: a three-digit year, the last four-digit year and a
  // negative offset that is not a whole hour. The 999999 microseconds must be cut off, not rounded
  // up into the next second.
  for (const DateTime& t : {DateTime::naive(987, 12, 31, 23, 59, 58, 999999), DateTime::naive(9999, 1, 1),
                            DateTime::aware(at(0, 0).local(), -std::chrono::minutes(90))})
    EXPECT_EQ(_dt_str(t), t.strftime("%Y-%m-%d %H:%M:%S%z"));
}

// With a null result the record still has its full set of keys: empty maps and texts, WAIT as the
// resolved signal and null for the option. The action and the skip reason come straight from the
// arguments.
TEST_F(CandleDebuggerTest, GoldenSkipRecord) {
  CandleDebugger d;
  d.record(at(9, 20), 22500, 22510.5, 22490.25, 22505, nullptr, "SKIP", state(), {}, "WARMUP(1/15)");
  ASSERT_EQ(d.size(), 1u);
  const std::string golden = R"GOLD({
  "bar_index": 0,
  "time": "2025-01-06 09:20:00",
  "spot": {
    "open": 22500.0,
    "high": 22510.5,
    "low": 22490.25,
    "close": 22505.0
  },
  "option": null,
  "indicators": {},
  "signal_groups": {},
  "resolved_signal": "WAIT",
  "bt_override": "",
  "explanation": "",
  "action": "SKIP",
  "position": {
    "current": null,
    "entry_time": null,
    "entry_spot": null,
    "entry_option": null,
    "strike": null,
    "bars_in_trade": 0,
    "buy_price": null,
    "trailing_high": null
  },
  "skip_reason": "WARMUP(1/15)",
  "tp_sl": {
    "tp_price": null,
    "sl_price": null,
    "trailing_sl_price": null,
    "index_sl_level": null,
    "current_option_price": null,
    "tp_hit": false,
    "sl_hit": false,
    "trailing_sl_hit": false,
    "index_sl_hit": false
  }
})GOLD";
  // The raw string is compared byte for byte, so key order, indentation and the .0 on whole
  // numbers are all part of the format.
  EXPECT_EQ(debug_record_json(*d.get_entries()[0]), golden);
}

TEST_F(CandleDebuggerTest, GoldenEvaluatedRecordWhileHoldingACall) {
  // The record's position is put together from two sources: current and buy_price come from this
  // shared state, while the entry fields, strike and trailing high come from the
  // DebugPositionInput below.
  state().set_current_position(std::string(CALL));
  state().set_current_buy_price(123.45);
  CandleDebugger d;
  DebugPositionInput pos;
  pos.entry_time = at(10, 35);
  pos.entry_spot = 22510;
  // Shown as entry_option in the record. It equals the state's buy price here, so the golden text
  // alone does not tell the two apart.
  pos.entry_price = 123.45;
  pos.strike = 22500;
  pos.bars_in_trade = 2;
  pos.trailing_high = 130.123456;
  DebugOptionBlock option{"NIFTY22500CE", 120.0, 131.5, 119.25, 130.0, "synthetic"};
  // Fields left unset show the defaults: prices without a value are written as null, hits as
  // false.
  DebugTpSl tpsl;
  tpsl.tp_price = 160.485;
  tpsl.current_option_price = 130.0;
  tpsl.tp_hit = false;
  d.record(at(10, 45), 22520, 22530, 22515, 22525, evaluated_result(), "WAIT", state(), pos, std::nullopt, option,
           tpsl);
  const std::string text = debug_record_json(*d.get_entries()[0]);
  const std::string golden = R"GOLD({
  "bar_index": 0,
  "time": "2025-01-06 10:45:00",
  "spot": {
    "open": 22520.0,
    "high": 22530.0,
    "low": 22515.0,
    "close": 22525.0
  },
  "option": {
    "symbol": "NIFTY22500CE",
    "open": 120.0,
    "high": 131.5,
    "low": 119.25,
    "close": 130.0,
    "price_source": "synthetic"
  },
  "indicators": {
    "ema_9": {
      "last": 5.0,
      "prev": null
    },
    "plain": 22500.1235
  },
  "signal_groups": {
    "BUY_CALL": {
      "confidence": 0.4,
      "threshold": 0.6,
      "fired": false,
      "rules": [
        {
          "index": 0,
          "rule": "CLOSE > 5",
          "passed": true,
          "weight": 2.0,
          "lhs": NaN,
          "rhs": 5.0,
          "lhs_shift": 0,
          "rhs_shift": 0,
          "detail": "up \uD83D\uDE00",
          "error": null
        }
      ]
    }
  },
  "resolved_signal": "WAIT",
  "bt_override": "flat:exit_suppressed(bc=40%,bp=30%)",
  "explanation": "flat \u2192 wait",
  "action": "WAIT",
  "position": {
    "current": "CALL",
    "entry_time": "2025-01-06 10:35:00",
    "entry_spot": 22510.0,
    "entry_option": 123.45,
    "strike": 22500,
    "bars_in_trade": 2,
    "buy_price": 123.45,
    "trailing_high": 130.1235
  },
  "skip_reason": null,
  "tp_sl": {
    "tp_price": 160.485,
    "sl_price": null,
    "trailing_sl_price": null,
    "index_sl_level": null,
    "current_option_price": 130.0,
    "tp_hit": false,
    "sl_hit": false,
    "trailing_sl_hit": false,
    "index_sl_hit": false
  }
})GOLD";
  EXPECT_EQ(text, golden);
}

TEST_F(CandleDebuggerTest, CapDropsTheOldestAndKeepsCounting) {
  CandleDebugger d;
  // The loop makes 50001 records, one more than the default cap, so just the record with bar_index
  // 0 is dropped and the first one left is number 1.
  for (int i = 0; i <= 50000; ++i) d.record(at(9, 15), 1, 1, 1, 1, nullptr, "SKIP", state(), {}, "SIDEWAY");
  EXPECT_EQ(d.size(), 50000u);
  const auto entries = d.get_entries();
  EXPECT_EQ(entries.front()->bar_index, 1);
  EXPECT_EQ(entries.back()->bar_index, 50000);
  // Clearing also restarts the numbering, so the next record is bar 0 again and not 50001.
  d.clear();
  EXPECT_EQ(d.size(), 0u);
  d.record(at(9, 15), 1, 1, 1, 1, nullptr, "SKIP", state(), {}, "SIDEWAY");
  EXPECT_EQ(d.get_entries().front()->bar_index, 0);
}

TEST_F(CandleDebuggerTest, RecordsOutliveTheDebuggerThatMadeThem) {
  // Records share the memory the debugger made them in; a copy has its own.
  std::vector<DebugRecordPtr> kept;
  std::vector<std::string> texts;
  std::optional<CandleDebugRecord> copy;
  std::string copy_text;
  {
    CandleDebugger d;
    // The close differs from record to record, so a record whose memory was reused for another
    // would show a different text.
    for (int i = 0; i < 6000; ++i)
      d.record(at(10, i % 60), 22520, 22530, 22515, 22525 + i, evaluated_result(), "WAIT", state(), {});
    const auto first = d.get_entries();
    // The lists in first still hold the old records while the debugger is cleared and used again;
    // that reuse must not overwrite them.
    d.clear();
    d.record(at(9, 20), 22500, 22510.5, 22490.25, 22505, nullptr, "SKIP", state(), {}, "WARMUP(1/15)");
    const auto second = d.get_entries();
    // Takes the first, a middle and the last record, so that records made far apart in the run are
    // checked.
    for (std::size_t i : {std::size_t{0}, std::size_t{2999}, std::size_t{5999}}) kept.push_back(first[i]);
    kept.push_back(second[0]);
    // The texts are taken while the debugger still lives, to compare with the same records after
    // it is gone.
    for (const DebugRecordPtr& r : kept) texts.push_back(debug_record_json(*r));
    copy.emplace(*first[4000]);
    copy_text = debug_record_json(*first[4000]);
  }
  // The debugger and both full lists are destroyed by now, so the few pointers in kept are all
  // that keeps the records' memory alive.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(debug_record_json(*kept[i]), texts[i]) << i;
  // Releases the last shared records before the copy is read, so the copy cannot be leaning on
  // their memory.
  kept.clear();
  EXPECT_EQ(debug_record_json(*copy), copy_text);
  // Copying a pmr container picks the default memory resource and not the source's. The check
  // reaches a string nested in a rule in a group, to show that this holds at depth.
  EXPECT_EQ(copy->signal_groups.at(0).rules.at(0).detail.get_allocator().resource(), std::pmr::get_default_resource());
}

TEST_F(CandleDebuggerTest, OffDoesNothing) {
  CandleDebugger d(false);
  d.record(at(9, 15), 1, 1, 1, 1, nullptr, "SKIP", state(), {}, "SIDEWAY");
  EXPECT_EQ(d.size(), 0u);
  const fs::path path = dir_.path() / "off.json";
  // With the debugger off there is nothing to write, and save says so with false without creating
  // an empty file.
  EXPECT_FALSE(d.save(path));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CandleDebuggerTest, FileRoundTripAndMeta) {
  CandleDebugger d;
  d.record(at(9, 20), 22500, 22510.5, 22490.25, 22505, nullptr, "SKIP", state(), {}, "WARMUP(1/15)");
  d.record(at(10, 45), 22520, 22530, 22515, 22525, evaluated_result(), "WAIT", state(), {});
  // The test does not create the folder sub, so save has to make it before writing.
  const fs::path path = dir_.path() / "sub" / "debug.json";
  LogCapture logs;
  fs::path written;
  ASSERT_TRUE(d.save(path, false, &written));
  EXPECT_EQ(written, path);
  EXPECT_TRUE(logs.contains("[CandleDebugger] Saved 2 records → " + path.string()));
  // The mask leaves just the permission bits; the file must be readable and writable by its owner
  // and by nobody else.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string error;
  const auto file = read_candle_debug_file(path, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->total_candles, 2);
  // Nineteen characters of date and time plus six of offset make 25, so the offset starts at
  // position 19.
  ASSERT_EQ(file->generated_at.size(), 25u);
  EXPECT_EQ(file->generated_at.substr(19), "+05:30");
  ASSERT_EQ(file->candles.size(), 2u);
  const auto original = d.get_entries();
  // Reading back must lose nothing: the parsed record, written again, gives the same text as the
  // one in memory.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(debug_record_json(*file->candles[i]), debug_record_json(*original[i]));
  // The whole file is ASCII.
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The loop variable is unsigned on purpose: as a signed char, a byte such as 0xE2 would be
  // negative and pass the check.
  for (unsigned char c : all) ASSERT_LT(c, 0x80);
  EXPECT_NE(all.find("\"meta\": {\n    \"total_candles\": 2,"), std::string::npos);
}

TEST_F(CandleDebuggerTest, TheFileHoldsTheKeptRecordsAsTheWriterWritesThem) {
  // Records made (and dropped past the cap) before the save: the file is the
  // writer's text of the records kept, byte for byte, whether their texts
  // went to a temporary file as they came or no such file could be made.
  for (const bool temporary_folder : {true, false}) {
    const char* tmpdir = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards
    // tmpdir is only tested for null, to tell an unset variable from an empty one.
    const std::string kept = tmpdir ? tmpdir : "";
    // Points temporary files at a folder that does not exist, which forces the second of the two
    // cases.
    if (!temporary_folder) ::setenv("TMPDIR", (dir_.path() / "missing").c_str(), 1);
    // Five records go through a cap of three: numbers 0 and 1 are dropped, and 2, 3 and 4 remain
    // for the file.
    CandleDebugger d(true, 3);
    d.record(at(9, 20), 22500, 22510.5, 22490.25, 22505, nullptr, "SKIP", state(), {}, "WARMUP(1/15)");
    for (int i = 0; i < 3; ++i)
      d.record(at(10, 45 + i), 22520, 22530, 22515, 22525 + i, evaluated_result(), "WAIT", state(), {});
    d.record(at(10, 50), 22500, 22510, 22490, 22505, nullptr, "SKIP", state(), {}, "SIDEWAY");
    const fs::path path = dir_.path() / "debug.json";
    const bool saved_ok = d.save(path);
    // The environment is put back before the assertion, since a failed ASSERT returns at once and
    // would leave the changed TMPDIR to the tests that follow.
    if (tmpdir)
      ::setenv("TMPDIR", kept.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    ASSERT_TRUE(saved_ok);
    std::ifstream in(path);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string written = candle_debug_file_text(d.get_entries(), DateTime::naive(2025, 1, 6));
    // Only the time of writing may differ.
    auto without_time = [](std::string text) {
      // Cuts from the key to the end of its line, so the value goes whatever its length. A text
      // without the key is returned as it is.
      const std::size_t at = text.find("\"generated_at\": ");
      return at == std::string::npos ? text : text.erase(at, text.find('\n', at) - at);
    };
    EXPECT_EQ(without_time(saved), without_time(written)) << temporary_folder;
    EXPECT_NE(saved.find("\"bar_index\": 4"), std::string::npos);
    // The comma ends the number, so this looks for record 1 itself and not for a longer number
    // starting with 1.
    EXPECT_EQ(saved.find("\"bar_index\": 1,"), std::string::npos);
  }
}

TEST_F(CandleDebuggerTest, TheFileWritesEveryTextAndNumberAsTheWriterDoes) {
  // Texts at the edges of the format (escapes, each length of UTF-8 sequence
  // at its limits, bytes that are no UTF-8) and numbers the writer spells
  // out specially: the saved file is the writer's text of the same records.
  const std::vector<std::string> texts = {
      "plain",
      "quote \" backslash \\ slash /",
      std::string("nul \0 bell \a vt \v tab \t cr \r lf \n ff \f bs \b", 43),
      "\x01\x1f\x7f",
      "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
      "flat → wait ⚠️ 😀 ✓",
      "lone \x80 continuation",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "beyond \xf4\x90\x80\x80",
      "cut \xe2\x82",
      "",
  };
  const double inf = std::numeric_limits<double>::infinity();
  CandleDebugger d(true, 100);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // Each text is placed in four fields: the action, the skip reason, and the option's symbol and
    // price source. The numbers cover NaN, both infinities, negative zero, a very large value and
    // 5e-324, the smallest positive double.
    d.record(at(9, 20 + static_cast<int>(i)), std::nan(""), inf, -inf, -0.0, nullptr, t, state(), {}, t,
             DebugOptionBlock{DebugText(t), 1e300, 5e-324, 0.1, 123456.789, DebugText(t)});
  }
  const fs::path path = dir_.path() / "edges.json";
  ASSERT_TRUE(d.save(path));
  std::ifstream in(path);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string written = candle_debug_file_text(d.get_entries(), DateTime::naive(2025, 1, 6));
  for (std::string* text : {&saved, &written}) {
    const std::size_t at = text->find("\"generated_at\": ");
    // Without this check a missing key would make erase throw instead of giving a clear failure.
    ASSERT_NE(at, std::string::npos);
    text->erase(at, text->find('\n', at) - at);
  }
  EXPECT_EQ(saved, written);
  EXPECT_NE(saved.find("\"action\": \"flat \\u2192 wait \\u26A0\\uFE0F \\uD83D\\uDE00 \\u2713\""), std::string::npos);
  EXPECT_NE(saved.find("\"open\": NaN,\n"), std::string::npos);
}

TEST_F(CandleDebuggerTest, RecordsTheCapWouldDropAreCountedNotMade) {
  // Six bars through a cap of three; for each, how many records surely follow.
  CandleDebugger plain(true, 3), skipping(true, 3);
  int made = 0;
  for (int k = 0; k < 6; ++k) {
    plain.record(at(9, 20 + k), k, k, k, k, nullptr, "SKIP", state(), {}, "SIDEWAY");
    // The argument is the number of records still to follow. With a cap of three, bars 0 to 2 have
    // 5, 4 and 3 after them and are skipped; bar 3 has only 2 and must be made.
    if (skipping.skip_dropped(static_cast<std::size_t>(5 - k))) continue;
    skipping.record(at(9, 20 + k), k, k, k, k, nullptr, "SKIP", state(), {}, "SIDEWAY");
    ++made;
  }
  EXPECT_EQ(made, 3);
  // Skipped bars are counted as well, so the three records made carry the numbers 3 to 5, as they
  // do in the plain debugger.
  EXPECT_EQ(skipping.bar_index(), 6);
  const auto kept = plain.get_entries(), same = skipping.get_entries();
  ASSERT_EQ(same.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(debug_record_json(*same[i]), debug_record_json(*kept[i]));
  // Once a record is made nothing more is skipped, nor with the debugger off.
  EXPECT_FALSE(skipping.skip_dropped(100));
  CandleDebugger off(false, 3);
  EXPECT_FALSE(off.skip_dropped(100));
  // When off, the refused skip does not advance the numbering either.
  EXPECT_EQ(off.bar_index(), 0);
}

TEST_F(CandleDebuggerTest, SharedFolderNeverReplacesAFile) {
  CandleDebugger d;
  d.record(at(9, 20), 1, 1, 1, 1, nullptr, "SKIP", state(), {}, "SIDEWAY");
  // The inner block closes the stream, so the text is on disk before save looks at the folder.
  const fs::path path = dir_.path() / "backtest_debug_x.json";
  { std::ofstream(path) << "someone else's"; }
  fs::path written;
  // The second argument asks for a name not yet taken: _2 is added before the extension, then _3
  // on the next save. The path really used comes back through written.
  ASSERT_TRUE(d.save(path, true, &written));
  EXPECT_EQ(written, dir_.path() / "backtest_debug_x_2.json");
  ASSERT_TRUE(d.save(path, true, &written));
  EXPECT_EQ(written, dir_.path() / "backtest_debug_x_3.json");
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "someone else's");
  // No temporary file is left behind.
  int files = 0;
  // Three .json files are expected: the one already there, _2 and _3.
  for (const auto& e : fs::directory_iterator(dir_.path())) files += e.path().extension() == ".json";
  EXPECT_EQ(files, 3);
}

TEST_F(CandleDebuggerTest, UnwritablePathIsLoggedAndGivesFalse) {
  CandleDebugger d;
  d.record(at(9, 20), 1, 1, 1, 1, nullptr, "SKIP", state(), {}, "SIDEWAY");
  // A plain file stands where a folder is needed, so the write fails whatever rights the test runs
  // with, even for root.
  const fs::path blocker = dir_.path() / "a_file";
  { std::ofstream(blocker) << "x"; }
  const fs::path path = blocker / "debug.json";
  LogCapture logs;
  EXPECT_FALSE(d.save(path));
  // Only the part up to the colon is checked, because the reason after it comes from the system.
  EXPECT_TRUE(logs.contains("[CandleDebugger.save] Failed to write " + path.string() + ": "));
}

TEST_F(CandleDebuggerTest, LenientReader) {
  // NaN and the infinities are not standard JSON, but the writer produces them, so the reader has
  // to accept them.
  const auto file = parse_candle_debug_text(R"({"meta": {"total_candles": 1},
    "candles": [{"bar_index": 3, "spot": {"open": NaN, "high": Infinity, "low": -Infinity, "close": null},
                 "position": {"strike": null}, "option": null, "signal_groups": {"HOLD": {"rules": [{}]}}}]})");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->candles.size(), 1u);
  const CandleDebugRecord& r = *file->candles[0];
  EXPECT_EQ(r.bar_index, 3);
  EXPECT_TRUE(std::isnan(*r.spot_open));
  EXPECT_EQ(*r.spot_high, INFINITY);
  EXPECT_EQ(*r.spot_low, -INFINITY);
  // A null and an absent key both leave the optional empty, whereas the NaN above is a value that
  // is present.
  EXPECT_FALSE(r.spot_close);
  EXPECT_FALSE(r.position.strike);
  EXPECT_FALSE(r.option);
  EXPECT_EQ(r.resolved_signal, "WAIT");
  ASSERT_EQ(r.signal_groups.size(), 1u);
  EXPECT_EQ(r.signal_groups[0].rules[0].rule, "?");
  std::string error;
  // Text cut off in the middle is refused as a whole, with a message, and no partial list is
  // returned.
  EXPECT_FALSE(parse_candle_debug_text("{\"candles\": [", &error));
  EXPECT_FALSE(error.empty());
}

// The index reads a file a block at a time: each record's summary (all but
// its rules and indicators) for the table, the whole record from the file when
// asked for, byte for byte as written; texts holding braces and quotes do not
// mislead it; it reports its progress and can be stopped.
TEST_F(CandleDebuggerTest, AnIndexReadsSummariesAndRecordsFromTheFile) {
  CandleDebugger d;
  d.record(at(9, 20), 22500, 22510.5, 22490.25, 22505, nullptr, "SKIP", state(), {}, "WARMUP(1/15)");
  for (int i = 0; i < 3; ++i)
    d.record(at(10, 45 + i), 22520, 22530, 22515, 22525 + i, evaluated_result(), "WAIT", state(), {});
  std::vector<DebugRecordPtr> records = d.get_entries();
  // The change is made on a copy, so the record the debugger holds stays as it was.
  auto tricky = std::make_shared<CandleDebugRecord>(*records[2]);
  tricky->explanation = "a } closes { and [ ] with \"quotes\" and \\ slashes";
  records[2] = tricky;
  const fs::path path = dir_.path() / "indexed.json";
  {
    // Binary mode keeps newlines as they are, so the bytes in the file are exactly those of the
    // text.
    std::ofstream out(path, std::ios::binary);
    out << candle_debug_file_text(records, DateTime::naive(2025, 1, 6, 15, 30));
  }
  std::vector<std::uint64_t> seen;
  std::string error;
  const auto index = CandleDebugIndex::build(
      path,
      [&](std::uint64_t done, std::uint64_t total) {
        // Progress is given in bytes against the file's size. Returning true lets the build go on.
        seen.push_back(done);
        EXPECT_EQ(total, fs::file_size(path));
        return true;
      },
      &error);
  ASSERT_TRUE(index) << error;
  ASSERT_EQ(index->size(), records.size());
  ASSERT_FALSE(seen.empty());
  // The last report must reach the full size, so that a progress display ends complete.
  EXPECT_EQ(seen.back(), fs::file_size(path));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const DebugRecordPtr full = index->read(i);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(debug_record_json(*full), debug_record_json(*records[i]));
    // A summary keeps its groups with their fired flag and confidence, but the groups' rule lists
    // and the indicators are empty; those need a read of the full record.
    const CandleDebugRecord& summary = *index->summaries()[i];
    EXPECT_EQ(summary.time, records[i]->time);
    EXPECT_EQ(summary.explanation, records[i]->explanation);
    EXPECT_EQ(summary.skip_reason, records[i]->skip_reason);
    EXPECT_TRUE(summary.indicators.empty());
    ASSERT_EQ(summary.signal_groups.size(), records[i]->signal_groups.size());
    for (std::size_t g = 0; g < summary.signal_groups.size(); ++g) {
      EXPECT_TRUE(summary.signal_groups[g].rules.empty());
      EXPECT_EQ(summary.signal_groups[g].fired, records[i]->signal_groups[g].fired);
      EXPECT_EQ(summary.signal_groups[g].confidence, records[i]->signal_groups[g].confidence);
    }
  }
  // The index one past the end gives null and does not throw.
  EXPECT_EQ(index->read(records.size()), nullptr);

  // Stopped, or not a debug file: nothing, with the reason.
  EXPECT_FALSE(CandleDebugIndex::build(path, [](std::uint64_t, std::uint64_t) { return false; }, &error));
  EXPECT_EQ(error, "stopped");
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"meta": {}, "rows": []})", "not a candle-debug file: no \"candles\" list"},
      {R"({"meta": {}, "candles": [{"bar_index": 1, "time": "x"})", "the file ends inside a record"},
      {R"({"candles": [{"bar_index": tru}]})", "record 0 is unreadable"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    const fs::path other = dir_.path() / "bad.json";
    // The stream is a temporary and closes at the end of this statement, before build opens the
    // file.
    std::ofstream(other, std::ios::binary) << b.text;
    EXPECT_FALSE(CandleDebugIndex::build(other, nullptr, &error));
    // Finding the text at position 0 is a prefix test, so further detail may follow the expected
    // words.
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
  }
  EXPECT_FALSE(CandleDebugIndex::build(dir_.path() / "missing.json", nullptr, &error));
}

// A record asked for after its file went, or was replaced or rewritten, is not
// read from whatever stands there now: nothing, with what happened and why.
TEST_F(CandleDebuggerTest, AnIndexTellsWhyARecordCannotBeRead) {
  CandleDebugger d;
  for (int i = 0; i < 3; ++i)
    d.record(at(10, 45 + i), 22520, 22530, 22515, 22525 + i, evaluated_result(), "WAIT", state(), {});
  const std::vector<DebugRecordPtr> records = d.get_entries();
  const std::string text = candle_debug_file_text(records, DateTime::naive(2025, 1, 6, 15, 30));
  const fs::path path = dir_.path() / "damaged.json";
  const auto write = [&](const std::string& body) { std::ofstream(path, std::ios::binary | std::ios::trunc) << body; };
  // The same size, put back to the indexed time: the first two records' numbers swapped, a colon gone.
  std::string swapped = text;
  const auto zero = swapped.find("\"bar_index\": 0"), one = swapped.find("\"bar_index\": 1");
  ASSERT_NE(zero, std::string::npos);
  ASSERT_NE(one, std::string::npos);
  // In the key text the colon stands at offset 11 and the digit at 13. Swapping single digits or
  // blanking the colon keeps the length, so every record stays at its indexed place.
  std::swap(swapped[zero + 13], swapped[one + 13]);
  std::string garbled = text;
  garbled[zero + 11] = ' ';

  using Kind = CandleDebugIndex::ReadFailure::Kind;
  using std::chrono::seconds;
  // One way to damage the file after it was indexed, with the failure it must lead to. The reason
  // is the beginning of the message, not all of it.
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::optional<seconds> time;  // the file's time after the damage, from the indexed one
    Kind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove(path); }, std::nullopt, Kind::Gone, "no such file"},
      {"a folder in its place",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       std::nullopt, Kind::Unreadable, "Is a directory"},
      {"cut short", [&] { write(text.substr(0, text.size() / 2)); }, std::nullopt, Kind::Changed, "it holds "},
      {"written again", [&] { write(text); }, seconds(1), Kind::Changed, "it was written again"},
      {"other record in its place", [&] { write(swapped); }, seconds(0), Kind::Changed,
       "another record stands where this one was"},
      {"garbled", [&] { write(garbled); }, seconds(0), Kind::Changed, "the record no longer parses: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have left a folder or nothing at this path, so remove_all is used to
    // clear either before the good file is written.
    fs::remove_all(path);
    write(text);
    std::string error;
    const auto index = CandleDebugIndex::build(path, nullptr, &error);
    ASSERT_TRUE(index) << error;
    // Shows that the record can be read before the damage. The same read must fail afterwards, so
    // a record read earlier may not be served from memory.
    ASSERT_NE(index->read(0), nullptr);
    const auto indexed_at = fs::last_write_time(path);
    c.damage();
    // Zero seconds restores the indexed time, leaving only the content to give the change away.
    // One second makes the time differ for certain, even on a file system with coarse times.
    if (c.time) fs::last_write_time(path, indexed_at + *c.time);
    CandleDebugIndex::ReadFailure failure;
    EXPECT_EQ(index->read(0, &failure), nullptr);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.reason.rfind(c.reason, 0), 0u) << failure.reason;
  }
  fs::remove_all(path);
}

// Each run's file stays among the newest few; older ones of the program go,
// other files stay.
TEST_F(CandleDebuggerTest, OnlyTheNewestDebugFilesAreKept) {
  const fs::path folder = dir_.path() / "tmp";
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 8; ++i) {
    const fs::path file = folder / ("backtest_debug_2025010" + std::to_string(i) + ".json");
    std::ofstream(file) << "{}";
    // Ages are set by hand because files written in quick succession could share a time. File 0 is
    // 10 hours old and file 7 is 3 hours old, so a higher number means newer.
    fs::last_write_time(file, now - std::chrono::hours(10 - i));
  }
  // One file has the right prefix but another extension, the next the right extension but another
  // name. Both are newer than the debug files, so counting them among the kept ones would remove
  // too many.
  std::ofstream(folder / "backtest_debug_notes.txt") << "x";
  std::ofstream(folder / "other.json") << "{}";
  // The return value is the number of files removed: 3 of 8 go, which leaves five, numbers 3 to 7.
  EXPECT_EQ(prune_debug_files(folder, KEPT_DEBUG_FILES), 3u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(fs::exists(folder / ("backtest_debug_2025010" + std::to_string(i) + ".json")), i >= 3) << i;
  EXPECT_TRUE(fs::exists(folder / "backtest_debug_notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "other.json"));
  // A second run finds no more than the allowed number and removes nothing.
  EXPECT_EQ(prune_debug_files(folder, KEPT_DEBUG_FILES), 0u);
}

}  // namespace
}  // namespace kestrelvane
