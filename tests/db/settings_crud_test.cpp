/*
 * Tests settings storage end to end against a real database: values go in through the key-value
 * store or a settings group and are checked both through the getters and as raw app_kv rows. A
 * typed group lays the given map over its defaults, converts and bounds the fields, then writes
 * rows named namespace:field; reading decodes the text, opens sealed secrets and falls back to
 * defaults. The fixture's raw helpers go round that path, so tests can plant damaged or older rows
 * and look at sealed text. Bad input throws ConversionError, while database errors are logged and
 * become false or defaults. Process-wide state such as the loaded key or the default path has to
 * be dropped by its reset call before a change to it is seen.
 */
#include "db/settings_crud.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/secret_box.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

class Settings : public test::InstalledStorageTest {
 protected:
  // Reads the column with plain SQL, so the result is the text as written: not decoded, and still
  // sealed for a secret. The "<absent>" marker keeps a missing row apart from a row holding empty
  // text.
  std::string stored(const std::string& key) {
    auto row = get_db()->fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(key)});
    return row ? row->at("value").get<std::string>() : "<absent>";
  }
  // Skips conversion, bounds and sealing. The text is bound as is, so the quotes matter: off and
  // "off" with its quotes are different rows, though both decode to the word off, while 12 decodes
  // to a number and "12" in quotes to text.
  void store_raw(const std::string& key, const std::string& text) {
    get_db()->execute("INSERT OR REPLACE INTO app_kv (key, value) VALUES (?, ?)", {Json(key), Json(text)});
  }
  // Every byte of the database and its journal files.
  std::string file_bytes() {
    std::string all;
    // With write-ahead logging, fresh commits can sit in the -wal file before they reach the main
    // one, so searching the database file alone could miss a value. A journal file that does not
    // exist fails to open and adds nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(db_path() + suffix, std::ios::binary);
      all.append((std::istreambuf_iterator<char>(in)), {});
    }
    return all;
  }
};

using EmptyStore = test::StorageTest;

// No rows exist here, so each group has to build its answer from defaults alone. The dump
// comparison is stricter than the equality checks above it: it also pins the field order and which
// numbers are reals, such as 0.0 against 0.
TEST_F(EmptyStore, EveryGroupReadsItsDefaults) {
  get_db();  // schema only, no seeds
  EXPECT_EQ(daily_trade().get(), daily_trade().defaults());
  EXPECT_EQ(profit_stoploss().get(), profit_stoploss().defaults());
  EXPECT_EQ(trading_mode().get(), trading_mode().defaults());
  EXPECT_EQ(reentry().get(), reentry().defaults());
  EXPECT_EQ(brokerage().get(), brokerage().defaults());
  EXPECT_EQ(tokens().get_access_token(), "");
  EXPECT_EQ(daily_trade().get().dump(),
            R"({"exchange":"NSE","week":0,"derivative":"NIFTY50","lot_size":65,"call_lookback":0,"put_lookback":0,)"
            R"("max_num_of_option":1800,"lower_percentage":0.0,"cancel_after":5,"capital_reserve":0,)"
            R"("sideway_zone_trade":false,"max_daily_loss":-5000.0,"daily_target":5000.0,"max_trades_per_day":10})");
}

TEST_F(Settings, StoredTextDecodesAsJsonElseStaysText) {
  // Text that does not parse as JSON stays text: 007 has a leading zero, which JSON forbids, so it
  // keeps its zeros, while " 42 " parses because JSON allows surrounding blanks.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"12345", 12345},       {"007", "007"},         {"NSE", "NSE"},      {"\"fyers\"", "fyers"},
      {"true", true},         {"false", false},       {"null", nullptr},   {"5000.0", 5000.0},
      {"[\"1\", \"5\"]", Json::array({"1", "5"})}, {"", ""}, {" 42 ", 42}, {"abc-123.xyz", "abc-123.xyz"},
  };
  for (const auto& [text, expected] : cases) {
    store_raw("some_key", text);
    Json got = kv().get("some_key");
    EXPECT_EQ(got, expected) << text;
    // Json compares an integer and a real by value, so 5000 would pass as equal to 5000.0. The
    // type check catches a real that came back as an integer.
    EXPECT_EQ(got.type(), expected.type()) << text;
  }
  EXPECT_EQ(kv().get("absent", "fallback"), "fallback");
  EXPECT_EQ(brokerage().get()["broker_type"], "fyers");  // the seed is the JSON string of fyers
}

TEST_F(Settings, ValuesAreStoredAsTextOrJsonWithRealsKeepingAFraction) {
  // Strings are written bare, without JSON quotes; other values are written as JSON. A whole real
  // keeps its ".0" so that it reads back as a real, and lists and objects have a blank after each
  // comma and colon, unlike the compact form dump() gives.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"plain text", "plain text"}, {5000.0, "5000.0"}, {-5000, "-5000"}, {0.05, "0.05"}, {true, "true"},
      {nullptr, "null"}, {Json::array({"1", "5", "15"}), "[\"1\", \"5\", \"15\"]"},
      {Json{{"a", 1}, {"b", 2.0}}, "{\"a\": 1, \"b\": 2.0}"},
  };
  for (const auto& [value, text] : cases) {
    ASSERT_TRUE(kv().set("k", value));
    EXPECT_EQ(stored("k"), text);
  }
}

// The second save starts again from the defaults, so the BSE and 2 of the first save are replaced
// by NSE and 0. A caller that wants to keep the other fields needs update_field.
TEST_F(Settings, SaveLaysTheMapOverTheDefaultsNotOverTheStoredGroup) {
  ASSERT_TRUE(daily_trade().save({{"exchange", "BSE"}, {"week", 2}}));
  ASSERT_TRUE(daily_trade().save({{"lot_size", "65"}, {"not_a_field", 1}}));
  Json g = daily_trade().get();
  EXPECT_EQ(g["lot_size"], 65);
  EXPECT_TRUE(g["lot_size"].is_number_integer());
  EXPECT_EQ(stored("daily_trade:lot_size"), "65");
  EXPECT_EQ(g["exchange"], "NSE");
  EXPECT_EQ(g["week"], 0);
  // This field was given in neither save, yet it has its default in the table: a save writes the
  // whole group.
  EXPECT_EQ(stored("daily_trade:max_daily_loss"), "-5000.0");
  // An unknown name is dropped silently, so it may appear neither bare nor under the group's
  // prefix.
  EXPECT_EQ(stored("not_a_field"), "<absent>");
  EXPECT_EQ(stored("daily_trade:not_a_field"), "<absent>");
}

TEST_F(Settings, ConversionFailureReachesTheCallerBeforeAnyWrite) {
  ASSERT_TRUE(daily_trade().save({{"lot_size", 50}}));
  // The new lot size is valid by itself, but the bad week stops the save as a whole, so 50 is
  // still stored below. Converting everything before the first write is what keeps a group from
  // being half updated.
  EXPECT_THROW(daily_trade().save({{"lot_size", 25}, {"week", "x"}}), ConversionError);
  // Text for an integer field must itself be an integer. The number 7.9 is cut to 7 for such a
  // field, as the next test shows, but the text "7.9" is refused.
  EXPECT_THROW(reentry().save({{"min_candles_after_sl", "7.9"}}), ConversionError);
  EXPECT_THROW(profit_stoploss().save({{"tp_percentage", nullptr}}), ConversionError);
  EXPECT_EQ(daily_trade().get()["lot_size"], 50);
  EXPECT_EQ(reentry().get()["min_candles_after_sl"], 3);
}

TEST_F(Settings, ConversionsAndBoundsOnSave) {
  struct Case {
    SettingsGroupCRUD* group;
    const char* field;
    Json given;
    std::string stored_text;
  };
  // Bounds differ by field: a week of -3 is kept, while the re-entry counts and price filter are
  // raised to 0 and the trailing activation to 0.1. Integers given to real fields gain a fraction,
  // so -2000 is stored as -2000.0. Flag words are trimmed and matched without regard to case.
  const std::vector<Case> cases = {
      {&daily_trade(), "week", 7.9, "7"},
      {&daily_trade(), "week", "-3", "-3"},
      {&daily_trade(), "lower_percentage", "1.5", "1.5"},
      {&daily_trade(), "max_daily_loss", -2000, "-2000.0"},
      {&daily_trade(), "sideway_zone_trade", "no", "false"},
      {&daily_trade(), "sideway_zone_trade", " On ", "true"},
      {&daily_trade(), "exchange", 500, "500"},
      {&profit_stoploss(), "trailing_activation_pct", 0, "0.1"},
      {&profit_stoploss(), "trailing_activation_pct", 0.5, "0.5"},
      {&profit_stoploss(), "profit_type", "TRAIL", "TRAIL"},
      {&reentry(), "min_candles_after_sl", -2, "0"},
      {&reentry(), "price_filter_pct", -1, "0.0"},
      {&reentry(), "max_reentries_per_day", "-4", "0"},
      {&reentry(), "allow_reentry", 0, "false"},
      {&trading_mode(), "delay_ms", "250", "250"},
      {&trading_mode(), "paper_balance", 5000, "5000.0"},
  };
  for (const auto& c : cases) {
    // Since a save starts from the defaults, one case leaves nothing behind that could affect the
    // next case of the same group.
    ASSERT_TRUE(c.group->save({{c.field, c.given}})) << c.field;
    EXPECT_EQ(stored(c.group->ns() + ":" + c.field), c.stored_text) << c.field << " " << c.given.dump();
  }
}

TEST_F(Settings, TradingModeIsTitleCasedAndUnknownModesBecomePaper) {
  // Blanks are trimmed and case is ignored before the name is looked up. An unknown name falls to
  // Paper, the mode that trades no real money, and the save still succeeds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" live ", "Live"}, {"LIVE", "Live"}, {"paper", "Paper"}, {"bAcKtEsT", "Backtest"}, {"real", "Paper"}};
  for (const auto& [given, expected] : cases) {
    // A new capture for each case, so the warning check below sees only the lines of this save.
    test::LogCapture cap;
    ASSERT_TRUE(trading_mode().save({{"mode", given}}));
    EXPECT_EQ(trading_mode().get()["mode"], expected) << given;
    EXPECT_EQ(cap.contains("Invalid mode"), given == "real");
  }
  test::LogCapture cap;
  ASSERT_TRUE(trading_mode().set_mode("real"));
  EXPECT_TRUE(cap.contains("[TradingModeCRUD.save] Invalid mode 'real', defaulting to Paper"));
  // The balance is set away from its default first; otherwise a set_mode that reset the group
  // could go unnoticed.
  ASSERT_TRUE(trading_mode().save({{"mode", "live"}, {"paper_balance", 2500.5}}));
  ASSERT_TRUE(trading_mode().set_mode("backtest"));
  EXPECT_EQ(trading_mode().get()["mode"], "Backtest");
  EXPECT_EQ(trading_mode().get()["paper_balance"], 2500.5);  // set_mode keeps the rest of the group
}

TEST_F(Settings, FlagsMarkedOnReadBecomeTruthValues) {
  // The word no is text and 0 is an integer once decoded, yet both have to arrive as the boolean
  // false. Without this, a caller testing the value could take non-empty text for true.
  store_raw("daily_trade:sideway_zone_trade", "no");
  store_raw("trading_mode:allow_live_trading", "0");
  store_raw("reentry:same_direction_only", "\"\"");
  store_raw("profit_stoploss:tp_percentage", "\"12\"");  // nothing converted on read
  EXPECT_EQ(daily_trade().get()["sideway_zone_trade"], false);
  EXPECT_EQ(trading_mode().get()["allow_live_trading"], false);
  EXPECT_EQ(reentry().get()["same_direction_only"], false);
  EXPECT_EQ(profit_stoploss().get()["tp_percentage"], "12");
}

// A switch that fails open would turn live trading on from a word that means off.
TEST_F(Settings, SwitchesAreReadStrictlyOnSaveAndOnLoad) {
  // Only 0 and 1 count among the numbers, and the words are trimmed and matched in either case. A
  // value outside this list is refused below, not judged by truthiness.
  const std::vector<std::pair<Json, bool>> accepted = {
      {false, false}, {true, true}, {0, false}, {1, true}, {"false", false}, {"0", false}, {"no", false},
      {"off", false}, {" OFF ", false}, {"False", false}, {"true", true}, {"1", true}, {"Yes", true}, {"on", true}};
  for (const auto& [given, expected] : accepted) {
    ASSERT_TRUE(trading_mode().save({{"allow_live_trading", given}})) << given.dump();
    EXPECT_EQ(trading_mode().get()["allow_live_trading"], expected) << given.dump();
  }
  // Starts from true so that a refused value has something to disturb: if it were written as false
  // or as its own text, the stored row would change.
  ASSERT_TRUE(trading_mode().save({{"allow_live_trading", true}}));
  for (const Json& refused : {Json("maybe"), Json(""), Json(2), Json("nan"), Json::array({1})}) {
    try {
      trading_mode().save({{"allow_live_trading", refused}});
      ADD_FAILURE() << refused.dump();
    } catch (const ConversionError& e) {
      // The message names the bare field, without the group's prefix, followed by the refused
      // value as py_str renders it.
      EXPECT_EQ(std::string(e.what()), "Invalid value for allow_live_trading: " + py_str(refused));
    }
    EXPECT_EQ(stored("trading_mode:allow_live_trading"), "true") << "nothing written for " << refused.dump();
  }
  // Loading cannot refuse as saving does, so a word it does not know reads as false with a
  // warning. The known words for off, quoted or not, read as false without one, which is why the
  // check below expects a warning for the last text alone.
  for (const char* text : {"false", "0", "no", "off", "\"false\"", "\"off\"", "\"garbage\""}) {
    store_raw("trading_mode:allow_live_trading", text);
    test::LogCapture cap;
    EXPECT_EQ(trading_mode().get()["allow_live_trading"], false) << text;
    EXPECT_EQ(cap.contains("trading_mode:allow_live_trading unreadable"), std::string(text) == "\"garbage\"");
  }
}

TEST_F(Settings, NumbersMustBeFiniteAndLotSizesPositive) {
  ASSERT_TRUE(daily_trade().save({{"max_daily_loss", -1000}, {"lot_size", 65}}));
  // NaN is refused both as a number and as a word. It compares false with everything, so a loss
  // limit holding it would never trigger.
  for (const Json& bad : {Json(std::nan("")), Json("nan"), Json("inf"), Json("-inf"), Json("lots")})
    EXPECT_THROW(daily_trade().save({{"max_daily_loss", bad}}), ConversionError) << bad.dump();
  // Zero is refused along with the negatives, whereas the re-entry bounds raise a low value to
  // their minimum. A wrong lot size is reported to the caller, not replaced.
  for (const Json& bad : {Json(-75), Json("-1"), Json(0)})
    EXPECT_THROW(daily_trade().save({{"lot_size", bad}}), ConversionError) << bad.dump();
  // Both rows still hold what the first save wrote, so the refused saves changed nothing.
  EXPECT_EQ(stored("daily_trade:max_daily_loss"), "-1000.0");
  EXPECT_EQ(stored("daily_trade:lot_size"), "65");
  // One default lot everywhere: the option tables' NIFTY lot.
  EXPECT_EQ(daily_trade().defaults()["lot_size"], 65);
  EXPECT_EQ(default_lot_size(), 65);
}

// A hand-edited or damaged row must not make every later update of its group throw.
TEST_F(Settings, AWrongTypeStoredValueReadsAsItsDefaultAndUpdatesStillWork) {
  store_raw("daily_trade:week", "\"three\"");
  store_raw("profit_stoploss:tp_percentage", "\"abc\"");
  store_raw("trading_mode:delay_ms", "\"nan\"");
  test::LogCapture cap;
  // The field set here is not the damaged one. An update carries the rest of the group along, so
  // the unreadable week must already have become its default of 0, or converting it would throw.
  EXPECT_TRUE(daily_trade().update_field("lot_size", 130));
  EXPECT_TRUE(profit_stoploss().update_field("stoploss_percentage", 6));
  EXPECT_TRUE(trading_mode().update_field("paper_balance", 900));
  EXPECT_TRUE(cap.contains("daily_trade:week unreadable"));
  EXPECT_EQ(daily_trade().get()["lot_size"], 130);
  EXPECT_EQ(daily_trade().get()["week"], 0);
  // Text that cannot be a number gives way to the default of 15.0. Quoted "12" in the same field,
  // tested above, is handed back as text because it can still be converted.
  EXPECT_EQ(profit_stoploss().get()["tp_percentage"], 15.0);
  EXPECT_EQ(trading_mode().get()["delay_ms"], 500);
  // The field being set is still checked.
  EXPECT_THROW(daily_trade().update_field("week", "four"), ConversionError);
}

TEST_F(Settings, ANullRawFieldStoresNothing) {
  ASSERT_TRUE(brokerage().save({{"client_id", "C1"}, {"secret_key", "s3cret"}}));
  // Null leaves the stored row as it was, so the earlier secret survives. In a typed group null is
  // a conversion error instead, as with tp_percentage above.
  ASSERT_TRUE(brokerage().save({{"client_id", "C1"}, {"secret_key", nullptr}}));
  EXPECT_EQ(brokerage().get()["secret_key"], "s3cret");
  ASSERT_TRUE(brokerage().clear());
  ASSERT_TRUE(brokerage().save({{"secret_key", nullptr}}));
  // With no earlier value to keep, null must not turn into the four-letter word "null", which
  // would then pass for a real secret.
  EXPECT_NE(brokerage().get()["secret_key"], "null");
}

TEST_F(Settings, UpdateFieldReplacesOneFieldAndRefusesStrangers) {
  ASSERT_TRUE(daily_trade().save({{"lot_size", 50}, {"exchange", "BSE"}}));
  // Unlike save, an update starts from the stored group, so the lot size of 50 stays while the
  // week changes.
  ASSERT_TRUE(daily_trade().update_field("week", 3));
  EXPECT_EQ(daily_trade().get()["lot_size"], 50);
  EXPECT_EQ(daily_trade().get()["week"], 3);

  test::LogCapture cap;
  EXPECT_FALSE(daily_trade().update_field("nope", 1));
  EXPECT_FALSE(profit_stoploss().update_field("nope", 1));
  EXPECT_FALSE(trading_mode().update_field("nope", 1));
  // A row reentry:call_count does exist and holds 0, but it is not a field of the group, so the
  // update is refused and the row keeps its value. Whether a name is accepted depends on the
  // group's fields, not on the table.
  EXPECT_FALSE(reentry().update_field("call_count", 1));
  EXPECT_TRUE(cap.contains("[DailyTradeCRUD.update_field] Unknown field: nope"));
  EXPECT_TRUE(cap.contains("[ProfitStoplossCRUD.update_field] Unknown field: nope"));
  EXPECT_TRUE(cap.contains("[TradingModeCRUD.update_field] Unknown field: nope"));
  EXPECT_TRUE(cap.contains("[ReEntryCRUD.update_field] Unknown field: 'call_count'"));
  EXPECT_EQ(stored("daily_trade:nope"), "<absent>");
  EXPECT_EQ(stored("reentry:call_count"), "0");

  ASSERT_TRUE(daily_trade().reset());
  EXPECT_EQ(daily_trade().get(), daily_trade().defaults());
}

TEST_F(Settings, BrokerageKeepsValuesUnconvertedAndSecretsAsText) {
  ASSERT_TRUE(brokerage().save({{"broker_type", "zerodha"}, {"client_id", "12345"}, {"secret_key", "12345"}}));
  Json g = brokerage().get();
  // The id is stored as bare text, and digits decode to an integer on reading. The secret is
  // sealed and comes back as the exact text, so "12345" stays a string; callers have to expect
  // either type for the id.
  EXPECT_EQ(g["client_id"], 12345);
  EXPECT_TRUE(g["client_id"].is_number_integer());
  EXPECT_EQ(g["secret_key"], "12345");
  EXPECT_EQ(g["redirect_uri"], "");
  EXPECT_FALSE(brokerage().is_complete());
  EXPECT_EQ(brokerage().validate(), (Json{{"broker_type", true}, {"client_id", true}, {"secret_key", true},
                                          {"redirect_uri", false}}));

  // An argument of std::nullopt leaves its field as stored, so only the redirect changes here. It
  // was the one field validate() reported as missing, so the group is now complete.
  ASSERT_TRUE(brokerage().update(std::nullopt, std::nullopt, std::nullopt, Json("https://127.0.0.1/cb")));
  g = brokerage().get();
  EXPECT_EQ(g["broker_type"], "zerodha");
  EXPECT_EQ(g["secret_key"], "12345");
  EXPECT_EQ(g["redirect_uri"], "https://127.0.0.1/cb");
  EXPECT_TRUE(brokerage().is_complete());
  ASSERT_TRUE(brokerage().clear());
  EXPECT_EQ(brokerage().get(), brokerage().defaults());
}

TEST_F(Settings, TokenRecordIsWrittenWholeAndClearedWithTheClearingTime) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 9, 15, 7));
  // Times given by the caller are kept character for character, microseconds and offset included.
  ASSERT_TRUE(tokens().save_token("acc-1", "ref-1", "2026-03-10T08:00:00.123456+05:30", "2026-03-11T06:00:00+05:30"));
  EXPECT_EQ(tokens().get(), (Json{{"access_token", "acc-1"},
                                  {"refresh_token", "ref-1"},
                                  {"issued_at", "2026-03-10T08:00:00.123456+05:30"},
                                  {"expires_at", "2026-03-11T06:00:00+05:30"}}));
  EXPECT_EQ(tokens().get_access_token(), "acc-1");
  // The record is replaced as a whole: the old refresh token and expiry do not carry over to the
  // new access token. With no issue time given, the clock supplies it, to the second and without
  // an offset.
  ASSERT_TRUE(tokens().save_token("acc-2"));
  EXPECT_EQ(tokens().get()["issued_at"], "2026-03-10T09:15:07");
  EXPECT_EQ(tokens().get()["refresh_token"], "");
  clk->advance(std::chrono::minutes(5));
  // Clearing blanks the tokens and the expiry but stamps issued_at with the current time, five
  // minutes after 09:15:07.
  ASSERT_TRUE(tokens().clear());
  EXPECT_EQ(tokens().get(), (Json{{"access_token", ""},
                                  {"refresh_token", ""},
                                  {"issued_at", "2026-03-10T09:20:07"},
                                  {"expires_at", ""}}));
}

TEST_F(Settings, SecretsAreNeverStoredInTheClear) {
  const std::string secret = "s3cr3t-API-KEY-0001";
  ASSERT_TRUE(brokerage().save({{"client_id", "CID"}, {"secret_key", secret}, {"redirect_uri", "totp:JBSWY3DP"}}));
  ASSERT_TRUE(tokens().save_token("tok-ACCESS-9999", "tok-REFRESH-8888"));
  // The flat keys have no group, so this checks that sealing also happens on the plain key-value
  // path.
  ASSERT_TRUE(kv().set("telegram_bot_token", "123456:BOT-TOKEN-XYZ"));
  ASSERT_TRUE(kv().set("broker_secret", "flat-BROKER-SECRET"));
  get_db()->fetchall("SELECT * FROM app_kv");

  EXPECT_TRUE(stored("brokerage:secret_key").starts_with("enc:v1:"));
  EXPECT_TRUE(stored("token:access_token").starts_with("enc:v1:"));
  EXPECT_EQ(stored("brokerage:client_id"), "CID");  // not a secret
  // The files are searched as well as the rows, since a value could be sealed in its row and still
  // lie in a journal page. The redirect is among the searched values because it can carry a
  // one-time-password seed.
  const std::string bytes = file_bytes();
  for (const char* plain : {"s3cr3t-API-KEY-0001", "JBSWY3DP", "tok-ACCESS-9999", "tok-REFRESH-8888",
                            "BOT-TOKEN-XYZ", "flat-BROKER-SECRET"})
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;

  EXPECT_EQ(brokerage().get()["secret_key"], secret);
  EXPECT_EQ(brokerage().get()["redirect_uri"], "totp:JBSWY3DP");
  EXPECT_EQ(kv().get("telegram_bot_token"), "123456:BOT-TOKEN-XYZ");
  EXPECT_EQ(kv().all()["token:refresh_token"], "tok-REFRESH-8888");

  struct stat st {};
  ASSERT_EQ(::stat(secret_box::key_file().c_str(), &st), 0);
  // The mask drops the file-type bits. Only the owner may read or write the key; the folder also
  // needs the execute bit, without which its owner could not enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(secret_box::key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(secret_box::key_file(), data_dir_.path() / "config" / "secret.key");
}

TEST_F(EmptyStore, WithoutADataFolderTheKeyFileLivesBesideTheDatabase) {
  test::ScopedEnv no_appdata("TRADING_APPDATA", std::nullopt);
  test::ScopedEnv db_elsewhere("TRADING_DB_PATH", (data_dir_.path() / "other" / "trading.db").string());
  // The default path is remembered once worked out, so it must be dropped for the changed
  // variables to count, and dropped again at the end so that this test's path does not reach a
  // later one.
  forget_default_db_path(test::reset_key());
  EXPECT_EQ(secret_box::key_file(), data_dir_.path() / "other" / "secret.key");
  forget_default_db_path(test::reset_key());
}

TEST_F(Settings, ProtectedValueIsBoundToItsKey) {
  ASSERT_TRUE(tokens().save_token("tok-A", "tok-B"));
  // A value moved under another key does not open there.
  store_raw("brokerage:secret_key", stored("token:access_token"));
  test::LogCapture cap;
  EXPECT_EQ(brokerage().get()["secret_key"], "");
  EXPECT_TRUE(cap.contains("'brokerage:secret_key' cannot be read"));
}

TEST_F(Settings, LegacyPlainSecretIsReadAndProtectedAtTheNextStart) {
  store_raw("token:access_token", "legacy-PLAIN-token-42");
  store_raw("brokerage:secret_key", "12345");
  EXPECT_EQ(tokens().get_access_token(), "legacy-PLAIN-token-42");
  EXPECT_EQ(brokerage().get()["secret_key"], 12345);  // plain values keep the ordinary decoding
  // Both resets are needed to act out a restart in one process: the database handle and the
  // remembered result of the startup check would otherwise outlive the planted rows.
  reset_db();
  reset_startup_check();
  test::LogCapture cap;
  ASSERT_TRUE(run_startup_check()->ok);
  // The count is exactly the two rows planted as plain text.
  EXPECT_TRUE(cap.contains("[DB Installer] Protected 2 stored secret value(s)."));
  EXPECT_TRUE(stored("token:access_token").starts_with("enc:v1:"));
  EXPECT_EQ(tokens().get_access_token(), "legacy-PLAIN-token-42");
  // The same secret read as an integer before it was sealed. Sealed values skip the JSON decoding,
  // so it is now text.
  EXPECT_EQ(brokerage().get()["secret_key"], "12345");
  // The handle is let go before the files are searched. SQLite can leave replaced content in
  // unused pages, so checking the live rows would not show that the old text is gone.
  reset_db();
  EXPECT_EQ(file_bytes().find("legacy-PLAIN-token-42"), std::string::npos);
  EXPECT_EQ(cap.all_text().find("legacy-PLAIN-token-42"), std::string::npos);
}

TEST_F(Settings, UnreadableSecretReadsEmptyWithAWarningNamingTheKeyOnly) {
  ASSERT_TRUE(tokens().save_token("tok-LOST-777"));
  // Kept while the token is still readable, to build the altered text further down.
  const std::string good = stored("token:access_token");
  // The key file is replaced (another machine, a restored backup ...).
  fs::remove(secret_box::key_file());
  // Removing the file is not enough: the key already loaded in memory would still open the token.
  secret_box::forget_keys(test::reset_key());
  ASSERT_TRUE(kv().set("broker_secret", "new"));  // makes a new key
  test::LogCapture cap;
  EXPECT_EQ(tokens().get_access_token(), "");
  // Damaged text under the prefix.
  store_raw("token:refresh_token", "enc:v1:@@not-base64@@");
  EXPECT_EQ(tokens().get()["refresh_token"], "");
  // Keeps the prefix and the length but changes the last four characters, so the text looks well
  // formed and has to be rejected by the opening itself.
  store_raw("token:refresh_token", good.substr(0, good.size() - 4) + "AAAA");
  EXPECT_EQ(tokens().get()["refresh_token"], "");
  EXPECT_TRUE(cap.contains("The stored secret 'token:access_token' cannot be read"));
  EXPECT_TRUE(cap.contains("The stored secret 'token:refresh_token' cannot be read"));
  EXPECT_EQ(cap.all_text().find("tok-LOST-777"), std::string::npos);
}

TEST_F(Settings, NoSecretValueReachesAnyLogLine) {
  // Captures from the debug level up, since a secret is most likely to slip out in detailed lines.
  // Every secret below contains the same marker, so one search at the end covers them all.
  test::LogCapture cap(LogLevel::Debug);
  brokerage().save({{"client_id", "C1"}, {"secret_key", "LOGTEST-secret"}, {"redirect_uri", "LOGTEST-redirect"}});
  brokerage().update(std::nullopt, std::nullopt, Json("LOGTEST-secret-2"));
  brokerage().get();
  brokerage().validate();
  tokens().save_token("LOGTEST-access", "LOGTEST-refresh");
  tokens().get();
  kv().set("telegram_bot_token", "LOGTEST-bot");
  kv().update_many({{"broker_secret", "LOGTEST-flat"}, {"max_daily_loss", -100}});
  kv().get("telegram_bot_token");
  kv().all();
  daily_trade().save({{"lot_size", 1}});
  profit_stoploss().save({});
  trading_mode().save({{"mode", "junk"}});
  reentry().save({});
  // A failing write of a secret group.
  get_db()->execute("DROP TABLE app_kv");
  EXPECT_FALSE(tokens().save_token("LOGTEST-failing"));
  EXPECT_FALSE(kv().set("telegram_bot_token", "LOGTEST-failing-2"));
  // Without this, a capture that recorded nothing would let the search below pass without proving
  // anything.
  EXPECT_FALSE(cap.messages().empty());
  EXPECT_EQ(cap.all_text().find("LOGTEST"), std::string::npos) << cap.all_text();
}

TEST_F(Settings, FailedWriteGivesFalseAndReadsGiveDefaults) {
  // With the table gone, every statement fails with the same SQLite error. Writes log it under
  // their own prefix and return false, with no exception, so a caller has to check the result;
  // reads return the default, the given fallback or an empty object.
  get_db()->execute("DROP TABLE app_kv");
  test::LogCapture cap;
  EXPECT_FALSE(daily_trade().save({{"lot_size", 10}}));
  EXPECT_TRUE(cap.contains("[_kv_set_ns] ns='daily_trade': no such table: app_kv"));
  EXPECT_EQ(daily_trade().get(), daily_trade().defaults());
  EXPECT_FALSE(kv().set("x", 1));
  EXPECT_TRUE(cap.contains("[_kv_set] key='x': no such table: app_kv"));
  EXPECT_FALSE(kv().delete_("x"));
  EXPECT_TRUE(cap.contains("[KVCRUD.delete] key='x': no such table: app_kv"));
  EXPECT_FALSE(kv().update_many({{"x", 1}}));
  EXPECT_TRUE(cap.contains("[KVCRUD.update_many] no such table: app_kv"));
  EXPECT_FALSE(kv().clear());
  EXPECT_TRUE(cap.contains("[KVCRUD.clear] no such table: app_kv"));
  EXPECT_EQ(kv().get("x", 5), 5);
  EXPECT_TRUE(kv().all().empty());
}

TEST_F(Settings, KeyValueOperations) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 15, 0, 0));
  ASSERT_TRUE(kv().update_many({{"onboarding_completed", true}, {"daily_pnl_last_reset", "2026-03-10"}}));
  auto rows = get_db()->fetchall("SELECT updated_at FROM app_kv WHERE key IN ('onboarding_completed', "
                                 "'daily_pnl_last_reset')");
  ASSERT_EQ(rows.size(), 2u);
  // The time comes from the application's clock, which is fixed here, and not from SQLite's own.
  for (const auto& r : rows) EXPECT_EQ(r["updated_at"], "2026-03-10T15:00:00");
  EXPECT_EQ(kv().get("onboarding_completed"), true);
  Json all = kv().get_all();
  EXPECT_EQ(all.size(), 68u) << "65 seeds, the installation's mark and the two keys";
  EXPECT_EQ(all["mtf_timeframes"], Json::array({"1", "5", "15"}));
  EXPECT_TRUE(kv().delete_("onboarding_completed"));
  // Without a fallback a missing key reads as null, the same as a stored null.
  EXPECT_TRUE(kv().get("onboarding_completed").is_null());
  EXPECT_TRUE(kv().clear());
  // Clearing the key-value store empties the whole table, seeds and group rows included.
  EXPECT_TRUE(kv().all().empty());
}

TEST_F(Settings, SettingsStressTwoThreadsSavingOneGroupLeaveOneWholeVersion) {
  auto db = get_db();
  // The two versions differ in every field they set, so a mixture of them cannot look like either
  // one.
  const Json a = {{"exchange", "NFO"}, {"week", 1}, {"lot_size", 25}, {"max_daily_loss", -1000.0}};
  const Json b = {{"exchange", "BSE"}, {"week", 2}, {"lot_size", 50}, {"max_daily_loss", -2000.0}};
  // The exchange tells which save the group should have come from, and the other fields must then
  // agree: NFO with a week of 2 would be half of each. The defaults are let through because the
  // reader may run before the first save.
  auto expect_whole = [&](const Json& g) {
    if (g == daily_trade().defaults()) return;  // before the first save
    const Json& src = g["exchange"] == "NFO" ? a : b;
    for (const auto& [k, v] : src.items()) EXPECT_EQ(g[k], v) << k;
  };
  // Atomic because both writers may set it. The result is checked after the joins, once neither
  // thread can change it.
  std::atomic<bool> failed{false};
  auto writer = [&](const Json& values) {
    for (int i = 0; i < 60; ++i)
      if (!daily_trade().save(values)) failed = true;
  };
  // Reads while the writers are running, because a group read row by row between two saves could
  // mix them even if each write were whole.
  std::thread reader([&] {
    for (int i = 0; i < 60; ++i) expect_whole(daily_trade().get());
  });
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  reader.join();
  EXPECT_FALSE(failed);
  // After the joins one complete version must remain, whichever thread saved last.
  expect_whole(daily_trade().get());
}

}  // namespace
}  // namespace kestrelvane
