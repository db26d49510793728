/*
 * Checks how strategies are named, stored, copied, updated, activated and deleted, through
 * strategy_crud() on the storage the fixture provides. Most tests create rows with make(), which
 * hands back the slug, and read them again by that slug, since the slug and not the name is the
 * key. config_crud() supplies the confidence that a write folds into the engine, while get_db()
 * and strategies() reach the rows beneath the CRUD layer. Counts, slug suffixes and the active
 * mark depend on the order of creates and deletes within a test, so its steps cannot be reordered
 * freely.
 */
#include "db/strategy_crud.h"

#include <gtest/gtest.h>

#include "db/config_crud.h"
#include "db/records_crud.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

class Strategies : public test::InstalledStorageTest {
 protected:
  std::string make(const std::string& name, const Json& engine = nullptr) {
    auto [ok, slug] = strategy_crud().create(name, "", nullptr, engine);
    // create() returns the slug on success and the error message on failure, so streaming the same
    // value prints the reason. EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(ok) << slug;
    return slug;
  }
};

TEST(Slugify, Examples) {
  // Spaces, underscores and hyphens collapse into one hyphen and are trimmed at the ends, while
  // other punctuation is dropped without a trace: "a!b" gives "ab", and "RSI + MACD!" loses the
  // plus and joins its two gaps into one hyphen. Letters outside ASCII are kept and lowercased.
  // When nothing is left, the slug falls back to "strategy".
  const std::pair<const char*, const char*> cases[] = {
      {"My  Best_Strategy (x2)", "my-best-strategy-x2"},
      {"RSI + MACD!", "rsi-macd"},
      {"Été 5m", "été-5m"},
      {"!!!", "strategy"},
      {"", "strategy"},
      {"  --Trend__Rider--  ", "trend-rider"},
      {"ÜBER Δelta", "über-δelta"},
      {"a!b", "ab"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name;
}

TEST_F(Strategies, CreateGivesSuffixedSlugsAndKeepsTheName) {
  EXPECT_EQ(make("My Strategy"), "my-strategy");
  // The first repeat gets suffix 2, so the number tells which strategy of that name it is; the
  // stored name carries no suffix.
  EXPECT_EQ(make("My Strategy"), "my-strategy-2");
  EXPECT_EQ(make("My Strategy"), "my-strategy-3");
  EXPECT_EQ(strategy_crud().get("my-strategy-3")->at("name"), "My Strategy");
  EXPECT_EQ(strategy_crud().create("   "), (StrategyResult{false, "Strategy name cannot be empty"}));
  // The blank name was refused before a row was written, so only the three creates count.
  EXPECT_EQ(strategy_crud().count(), 3);
}

// Names are counted in characters, not bytes: 120 rupee signs (360 bytes) are
// a name; a 121st character of any kind is one too many, wherever a name comes in.
TEST_F(Strategies, NamesPastTheLengthLimitAreRefusedWhereverTheyComeIn) {
  std::string rupees;
  for (int i = 0; i < 120; ++i) rupees += "\u20b9";
  const std::string longest(120, 'n');
  const std::string too_long(121, 'n');
  const StrategyResult refused{false, "Strategy name is too long (at most 120 characters)"};
  EXPECT_EQ(strategy_name_length(rupees), 120u);
  // The rocket takes four bytes in UTF-8 but counts once; with the space and two letters that
  // makes 4.
  EXPECT_EQ(strategy_name_length("\U0001F680 go"), 4u);

  const std::string kept = make(rupees);
  EXPECT_EQ(strategy_crud().get(kept)->at("name"), rupees);
  EXPECT_TRUE(strategy_crud().create(longest).first);
  EXPECT_EQ(strategy_crud().create(too_long), refused);
  EXPECT_EQ(strategy_crud().create(rupees + "x"), refused);
  EXPECT_EQ(strategy_crud().create(std::string(1000000, 'N')), refused);
  EXPECT_EQ(strategy_crud().duplicate(kept, too_long), refused);
  // Only the rupee name and the 120-letter name were stored; three refused creates and one refused
  // duplicate added no row.
  EXPECT_EQ(strategy_crud().count(), 2);

  EXPECT_FALSE(strategy_crud().update_meta(kept, too_long));
  EXPECT_EQ(strategy_crud().get(kept)->at("name"), rupees);
  EXPECT_TRUE(strategy_crud().update_meta(kept, longest));
  EXPECT_EQ(strategy_crud().get(kept)->at("name"), longest);

  // A whole record written back: refused with the reason, over a stored one
  // or as a new one, and nothing changes.
  test::LogCapture cap;
  Json record = *strategy_crud().get(kept);
  record["name"] = too_long;
  // The description changes along with the name, so a save that refused the name but still wrote
  // the other fields would show below.
  record["description"] = "changed";
  EXPECT_FALSE(strategy_crud().save(kept, record));
  EXPECT_TRUE(cap.contains("[StrategyCRUD.save] Refused " + kept + ": Strategy name is too long (at most 120 characters)"));
  EXPECT_EQ(strategy_crud().get(kept)->at("name"), longest);
  EXPECT_EQ(strategy_crud().get(kept)->at("description"), "");
  EXPECT_FALSE(strategy_crud().save("fresh", record));
  EXPECT_FALSE(strategy_crud().get("fresh").has_value());
  record["name"] = rupees;
  EXPECT_TRUE(strategy_crud().save(kept, record));
  EXPECT_EQ(strategy_crud().get(kept)->at("name"), rupees);
}

TEST_F(Strategies, DuplicateCarriesTheTimeframe) {
  make("Five", Json::parse(R"({"timeframe": "5m", "min_confidence": 0.7})"));
  auto [ok, slug] = strategy_crud().duplicate("five", "Five copy");
  ASSERT_TRUE(ok) << slug;
  auto copy = strategy_crud().get(slug);
  // The timeframe is readable both inside the engine and at the top level of the record, and the
  // copy must agree in both places.
  EXPECT_EQ(copy->at("engine").at("timeframe"), "5m");
  EXPECT_EQ(copy->at("timeframe"), "5m");

  make("Plain");
  auto [ok2, slug2] = strategy_crud().duplicate("plain", "Plain copy");
  ASSERT_TRUE(ok2);
  // "Plain" was made without an engine, so 1h is the default timeframe, present in the copy's
  // engine too.
  EXPECT_EQ(strategy_crud().get(slug2)->at("engine").at("timeframe"), "1h");

  EXPECT_EQ(strategy_crud().duplicate("", "x"), (StrategyResult{false, "Source slug is empty"}));
  EXPECT_EQ(strategy_crud().duplicate("nope", "x"), (StrategyResult{false, "Source strategy 'nope' not found"}));
  EXPECT_EQ(strategy_crud().duplicate("plain", " "), (StrategyResult{false, "New name cannot be empty"}));
}

TEST_F(Strategies, SaveFoldsTimeframeAndConfidenceIntoTheEngine) {
  // 0.65 differs from the 0.6 that ActiveStrategyQuestions sees as the fallback, so the value
  // found in the engine can be told from the built-in one.
  config_crud().set("min_confidence", 0.65);
  std::string slug = make("Swing");
  Json record = *strategy_crud().get(slug);
  record["timeframe"] = "15m";
  // The new engine names neither a timeframe nor a confidence, so both keys in the expected result
  // must have been added by save().
  record["engine"] = Json::object({{"conflict_resolution", "WAIT"}});
  record["name"] = "Swing 15";
  record["description"] = "slower";
  ASSERT_TRUE(strategy_crud().save(slug, record));
  auto back = strategy_crud().get(slug);
  EXPECT_EQ(back->at("engine"), Json::parse(R"({"conflict_resolution": "WAIT", "timeframe": "15m",
                                                "min_confidence": 0.65})"));
  EXPECT_EQ(back->at("timeframe"), "15m");
  EXPECT_EQ(back->at("name"), "Swing 15");
  EXPECT_EQ(back->at("description"), "slower");

  // Only the name is passed; a description left out is kept, not blanked.
  ASSERT_TRUE(strategy_crud().update_meta(slug, std::string("Swing B")));
  EXPECT_EQ(strategy_crud().get(slug)->at("description"), "slower");
  EXPECT_EQ(strategy_crud().get(slug)->at("name"), "Swing B");

  test::LogCapture cap;
  EXPECT_FALSE(strategy_crud().save("", record));
  EXPECT_TRUE(cap.contains("save called with empty slug"));
  // An engine must be an object. An array makes save() return false and log the slug instead of
  // throwing to the caller.
  record["engine"] = Json::array();
  EXPECT_FALSE(strategy_crud().save(slug, record));
  EXPECT_TRUE(cap.contains("[StrategyCRUD.save] Failed for swing: "));
  EXPECT_FALSE(strategy_crud().update_meta("nope", std::string("x")));
}

// An update writes over a stored strategy only: its creation time and
// indicators stay, and a slug no row has (never made, or deleted) gets no row.
TEST_F(Strategies, UpdateWritesOverAStoredStrategyAndNeverMakesOne) {
  config_crud().set("min_confidence", 0.65);
  const std::string slug = make("Swing");
  // The second strategy lets the first be deleted further down, because delete_() refuses to
  // remove the last one.
  const std::string other = make("Other");
  Json record = *strategy_crud().get(slug);
  record["indicators"] = {{"rsi", {{"length", 9}}}};
  ASSERT_TRUE(strategy_crud().save(slug, record));
  // The time is set by SQL to a fixed old value, so an update that stamped a new creation time
  // would no longer match it.
  get_db()->execute("UPDATE strategies SET created_at = '2020-01-02T09:15:00' WHERE slug = ?", {Json(slug)});

  // The indicators given here differ from the stored ones on purpose: update() must pass over them
  // and leave rsi with length 9.
  const Json fields = {{"name", "Swing 15"},
                       {"description", "slower"},
                       {"indicators", {{"macd", Json::object()}}},
                       {"engine", {{"conflict_resolution", "WAIT"}}},
                       {"timeframe", "15m"}};
  ASSERT_EQ(strategy_crud().update(slug, fields), StrategyUpdate::Written);
  const Json back = *strategy_crud().get(slug);
  EXPECT_EQ(back["name"], "Swing 15");
  EXPECT_EQ(back["description"], "slower");
  EXPECT_EQ(back["engine"], Json::parse(R"({"conflict_resolution": "WAIT", "timeframe": "15m",
                                            "min_confidence": 0.65})"));
  EXPECT_EQ(back["indicators"], (Json{{"rsi", {{"length", 9}}}}));
  EXPECT_EQ(back["created_at"], "2020-01-02T09:15:00");

  Json long_name = fields;
  long_name["name"] = std::string(MAX_STRATEGY_NAME_LENGTH + 1, 'x');
  EXPECT_EQ(strategy_crud().update(slug, long_name), StrategyUpdate::Failed);
  EXPECT_EQ(strategy_crud().update(slug, Json::array()), StrategyUpdate::Failed);
  EXPECT_EQ(strategy_crud().get(slug)->at("name"), "Swing 15");

  // Absent means that no row has the slug, Failed that the write itself was refused, so a caller
  // can tell a vanished strategy from bad fields.
  EXPECT_EQ(strategy_crud().update("never-made", fields), StrategyUpdate::Absent);
  EXPECT_FALSE(strategies().exists("never-made"));
  ASSERT_TRUE(strategy_crud().delete_(slug).first);
  EXPECT_EQ(strategy_crud().update(slug, fields), StrategyUpdate::Absent);
  EXPECT_FALSE(strategies().exists(slug));
  EXPECT_EQ(strategy_crud().count(), 1);
  EXPECT_TRUE(strategies().exists(other));
}

TEST_F(Strategies, DeleteNeverRemovesTheLastAndMovesTheActiveMark) {
  std::string only = make("Only");
  EXPECT_EQ(strategy_crud().delete_(only), (StrategyResult{false, "Cannot delete the last strategy"}));
  strategy_crud().delete_(only);
  EXPECT_EQ(strategy_crud().count(), 1);

  make("Alpha");
  make("Beta");
  make("Gamma");
  // Four rows exist by now, so the one refused above can go; Alpha, Beta and Gamma remain.
  ASSERT_TRUE(strategy_crud().delete_(only).first);
  ASSERT_TRUE(strategy_crud().activate("beta"));
  EXPECT_EQ(strategy_crud().delete_("beta"), (StrategyResult{true, "Deleted"}));
  EXPECT_EQ(strategy_crud().get_active_slug(), "alpha");
  // The slug "beta" is free again after the delete, so no suffix is added. The new row is younger
  // than gamma, yet it gets the mark next, so the successor is not simply the oldest row; both
  // picks fit alphabetical order.
  make("Beta");
  EXPECT_EQ(strategy_crud().delete_("alpha"), (StrategyResult{true, "Deleted"}));
  EXPECT_EQ(strategy_crud().get_active_slug(), "beta");
  // Deleting a slug with no row reports success and changes nothing, so gamma and beta still make
  // 2.
  EXPECT_EQ(strategy_crud().delete_("nope"), (StrategyResult{true, "Deleted"}));
  EXPECT_EQ(strategy_crud().count(), 2);
}

TEST_F(Strategies, ActiveStrategyQuestions) {
  // With no strategy made, the questions answer with fallbacks instead of failing: the name
  // "None", an empty engine and a confidence of 0.6.
  EXPECT_EQ(strategy_crud().get_active_name(), "None");
  EXPECT_EQ(strategy_crud().get_active_engine_config(), Json::object());
  EXPECT_DOUBLE_EQ(strategy_crud().get_active_min_confidence(), 0.6);
  make("Alpha", Json::parse(R"({"min_confidence": 0.8})"));
  make("Beta");
  ASSERT_TRUE(strategy_crud().activate("alpha"));
  // A failed activation must leave the earlier mark on alpha, as the next checks show.
  EXPECT_FALSE(strategy_crud().activate("nope"));
  EXPECT_EQ(strategy_crud().get_active_slug(), "alpha");
  EXPECT_EQ(strategy_crud().get_active_name(), "Alpha");
  EXPECT_EQ(strategy_crud().get_active()->at("timeframe"), "1h");
  EXPECT_DOUBLE_EQ(strategy_crud().get_active_min_confidence(), 0.8);
  EXPECT_EQ(strategy_crud().get_active_indicator_params(), Json::object());
}

}  // namespace
}  // namespace kestrelvane
