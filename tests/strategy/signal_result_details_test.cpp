// A result's maps and explanation are made from the evaluation's outcomes on
// first read: they must equal the maps built the eager way, whatever is read
// first, from any thread, and a writer's own values must win over them.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_resolver.h"
#include "strategy/presets.h"
#include "strategy/rule_evaluation.h"

namespace kestrelvane {
namespace {

// Builds n one-minute bars from 03:45 UTC, the same on each run. Closes follow a line of slope
// drift with two sine waves on it, of about 107 and 31 bars, so indicators see both trend and
// turns.
CandleFrame wave(int n, double drift) {
  CandleFrame f;
  const Instant start = Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2)) + std::chrono::minutes(225);
  for (int i = 0; i < n; ++i) {
    const double mid = 22000.0 + drift * i + 60.0 * std::sin(i / 17.0) + 25.0 * std::sin(i / 5.0);
    // Open and close sit on opposite sides of mid by the same cosine, so bars switch between
    // rising and falling about every nine bars.
    const double open = mid - 4.0 * std::cos(i / 3.0);
    const double close = mid + 4.0 * std::cos(i / 3.0);
    // The high is at least 6 above the body and the low at least 5 below it, so the bar stays well
    // formed. At i = 8 the margins are 7 and 8.
    f.push_back(Candle{start + std::chrono::minutes(i), open, std::max(open, close) + 6.0 + (i % 7),
                       std::min(open, close) - 5.0 - (i % 5), close, 1000.0 + 300.0 * std::fabs(std::sin(i / 11.0)),
                       std::nullopt});
  }
  return f;
}

// The result map made from the public evaluation steps, every text and map
// built at once.
Json eager_result(const EngineConfig& config, const CandleFrame& frame, std::string_view position,
                  const IndicatorResolver* resolver) {
  // The position decides which slots are evaluated: a held call visits 1, 2 and 4, a held put 0, 3
  // and 4, and otherwise 0, 1 and 4. Slots 2 and 3 are the exits, so they are skipped when nothing
  // is held.
  const HeldPosition held = parse_position(position);
  const std::array<bool, GROUP_COUNT> visited = held == HeldPosition::Call  ? std::array{false, true, true, false, true}
                                                : held == HeldPosition::Put ? std::array{true, false, false, true, true}
                                                                            : std::array{true, true, false, false, true};
  // One cache serves the visited groups and is read again for indicator_values, so that call has
  // to come after the last evaluate_group.
  IndicatorCache cache;
  // A group that is not visited keeps its default outcome, yet still gets an entry in the
  // per-group maps below.
  std::array<GroupOutcome, GROUP_COUNT> groups;
  for (std::size_t i = 0; i < GROUP_COUNT; ++i)
    if (visited[i]) groups[i] = evaluate_group(SIGNAL_GROUPS[i], config.group(i), frame, cache, resolver);
  std::array<bool, GROUP_COUNT> fired{};
  std::array<double, GROUP_COUNT> confidence{};
  for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
    confidence[i] = groups[i].confidence;
    const bool exit = i == 2 || i == 3;
    // Exits need only 0.8 of the minimum confidence. With a minimum of 0.6 an exit fires from
    // 0.48, so a confidence of 0.5 fires an exit but not an entry. Requiring compared > 0 keeps a
    // group with nothing compared from firing when the minimum is 0.
    if (visited[i] && groups[i].compared > 0)
      fired[i] = groups[i].confidence >= (exit ? 0.8 * config.min_confidence : config.min_confidence);
  }
  const OptionSignal signal = resolve_with_position(fired, held, config.conflict_resolution);
  Json j = Json::object();
  j["signal"] = std::string(option_signal_text(signal));
  j["signal_value"] = std::string(option_signal_text(signal));
  Json f = Json::object(), raw = Json::object(), rules = Json::object(), conf = Json::object();
  for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
    const std::string name(option_signal_text(SIGNAL_GROUPS[i]));
    f[name] = fired[i];
    // raw_fired is the group's own verdict, while fired is the confidence test made above, so the
    // two can differ for one group.
    raw[name] = groups[i].raw_fired;
    Json entries = Json::array();
    for (const auto& e : groups[i].entries) entries.push_back(e.to_json());
    rules[name] = std::move(entries);
    conf[name] = confidence[i];
  }
  j["fired"] = f;
  j["raw_fired"] = raw;
  j["rule_results"] = rules;
  j["indicator_values"] = indicator_values(cache);
  // Taken from the fired flags and not from the resolved signal, so a conflict is still reported
  // when resolve_with_position has picked a side.
  j["conflict"] = fired[0] && fired[1];
  j["available"] = true;
  j["confidence"] = conf;
  j["threshold"] = config.min_confidence;
  j["explanation"] = generate_explanation(fired, confidence, held, config.min_confidence);
  j["position_context"] = held == HeldPosition::Flat ? Json(nullptr) : Json(held == HeldPosition::Call ? "CALL" : "PUT");
  return j;
}

TEST(SignalResultDetails, EveryPresetEqualsTheEagerBuild) {
  auto resolver = engine_indicator_resolver();
  // The engine and eager_result share one resolver, so a difference between them cannot come from
  // different indicator sources.
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, resolver);
  int compared = 0;
  for (const auto& [bars, drift] : {std::pair{40, 0.8}, std::pair{300, -1.3}}) {
    const CandleFrame frame = wave(bars, drift);
    for (const auto& [group, presets] : PRESETS().items()) {
      for (const auto& preset : presets) {
        engine.from_dict(Json{{group, {{"logic", "OR"}, {"enabled", true}, {"rules", preset["rules"]}}}});
        for (const char* position : {"", "CALL", "PUT"}) {
          SCOPED_TRACE(std::to_string(bars) + " bars, " + group + " / " + preset["name"].get<std::string>() + " / " +
                       position);
          const SignalResult lazy = engine.evaluate(frame, position);
          // eager_result writes available as true without checking, so an unavailable result has
          // nothing to be compared with.
          if (!lazy.available) continue;
          // Read in an order unlike to_json's: the explanation and a typed read first.
          const std::string explanation = lazy.explanation();
          // The fallback of -1.0 would show up here if the typed read missed a key that the map
          // has.
          EXPECT_EQ(lazy.confidence_or("BUY_PUT", -1.0), lazy.confidence()["BUY_PUT"].get<double>());
          // Comparing dumps is stricter than comparing maps: 1 and 1.0 are equal as Json numbers
          // but differ as text.
          EXPECT_EQ(lazy.to_json().dump(), eager_result(*engine.config(), frame, position, resolver.get()).dump());
          EXPECT_EQ(explanation, lazy.to_json()["explanation"]);
          ++compared;
        }
      }
    }
  }
  // Guards against a run that skips nearly everything. A preset adds at most six comparisons, from
  // two frames and three positions, so passing takes at least 51 presets.
  EXPECT_GT(compared, 300);  // each preset under the positions that visit its group
}

TEST(SignalResultDetails, CopiesShareTheBuiltMapsAndWritersOverrideThem) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  engine.from_dict(Json{{"BUY_CALL", {{"logic", "AND"}, {"enabled", true}, {"rules", get_preset_with_weights("BUY_CALL", get_preset_names("BUY_CALL").front())}}}});
  const SignalResult built = engine.evaluate(wave(300, 0.8));
  ASSERT_TRUE(built.available);
  // This read builds the maps before the copy is made, which is what lets the copy share them.
  const std::string before = built.to_json().dump();

  SignalResult copy = built;
  EXPECT_EQ(&copy.rule_results(), &built.rule_results());  // built once, shared
  // Editing through the mutable accessor must give the copy its own map first, or the change would
  // reach built as well.
  copy.mutable_confidence()["BUY_CALL"] = 0.99;
  copy.set_explanation("edited");
  // Unlike the single-key edit above, this replaces the whole map, so the other groups disappear
  // from fired.
  copy.set_fired(Json{{"BUY_CALL", true}});
  EXPECT_EQ(copy.confidence()["BUY_PUT"], built.confidence()["BUY_PUT"]);  // the edit started from the built map
  EXPECT_EQ(copy.confidence_or("BUY_CALL", 0.0), 0.99);
  EXPECT_EQ(copy.confidence_or("WAIT", -1.0), -1.0);
  EXPECT_EQ(copy.fired().dump(), R"({"BUY_CALL":true})");
  EXPECT_EQ(copy.explanation(), "edited");
  EXPECT_EQ(built.to_json().dump(), before);  // the original is untouched

  // A default result has no evaluation behind it: its maps read as empty, lookups give the
  // caller's fallback, and a write starts from an empty map.
  SignalResult plain;
  EXPECT_EQ(plain.to_json().dump(), SignalResult::from_json(plain.to_json()).to_json().dump());
  EXPECT_EQ(plain.confidence().dump(), "{}");
  EXPECT_EQ(plain.confidence_or("BUY_CALL", 0.5), 0.5);
  plain.mutable_rule_results()["HOLD"] = Json::array();
  EXPECT_EQ(plain.rule_results().dump(), R"({"HOLD":[]})");

  // The neutral result differs from a default one in that its groups are present with confidence
  // 0.0. WAIT is not a group, so it still gives the fallback.
  const SignalResult neutral = neutral_signal_result();
  EXPECT_EQ(neutral.confidence_or("EXIT_PUT", -1.0), 0.0);
  EXPECT_EQ(neutral.confidence_or("WAIT", -1.0), -1.0);
  EXPECT_EQ(neutral.explanation(), "No data available for evaluation");
}

TEST(SignalResultDetails, FirstReadsFromManyThreadsSeeOneMap) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  Json rules = Json::array();
  for (const auto& name : get_preset_names("BUY_PUT"))
    for (const auto& r : get_preset_with_weights("BUY_PUT", name)) rules.push_back(r);
  engine.from_dict(Json{{"BUY_PUT", {{"logic", "OR"}, {"enabled", true}, {"rules", rules}}}});
  const CandleFrame frame = wave(300, -1.3);
  const std::string expected = engine.evaluate(frame).to_json().dump();
  for (int round = 0; round < 20; ++round) {
    // Each round needs a fresh result that nobody has read, since only the first read builds the
    // maps and can race.
    const auto shared = std::make_shared<const SignalResult>(engine.evaluate(frame));
    // Sized before the threads start, so each thread writes its own slot and the vectors do not
    // reallocate under them.
    std::vector<std::string> seen(6);
    std::vector<const Json*> addresses(6);
    std::vector<std::thread> readers;
    // t is captured by value because the loop changes it while the threads run.
    for (std::size_t t = 0; t < seen.size(); ++t)
      readers.emplace_back([&, t] {
        addresses[t] = &shared->rule_results();
        seen[t] = shared->to_json().dump();
      });
    // Joining comes before the checks, so the slots are fully written when they are read.
    for (auto& r : readers) r.join();
    for (std::size_t t = 0; t < seen.size(); ++t) {
      EXPECT_EQ(seen[t], expected);
      EXPECT_EQ(addresses[t], addresses[0]);
    }
  }
}

// An engine hands the buffers of one evaluation to a later one: a result, or
// a cache, that someone still holds must keep what its own evaluation gave,
// even when its maps are first read after many later evaluations.
TEST(SignalResultDetails, WhatAReaderHoldsOutlivesLaterEvaluations) {
  auto resolver = engine_indicator_resolver();
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, resolver);
  Json config = Json::object();
  const char* groups[] = {"BUY_CALL", "BUY_PUT", "HOLD", "EXIT_CALL", "EXIT_PUT"};
  for (const char* group : groups) {
    Json rules = Json::array();
    for (const auto& name : get_preset_names(group))
      for (const auto& r : get_preset_with_weights(group, name))
        if (rules.size() < 6) rules.push_back(r);
    config[group] = Json{{"logic", "OR"}, {"enabled", true}, {"rules", rules}};
  }
  engine.from_dict(config);
  const CandleFrame first = wave(300, 0.8);
  // Only available is read now. The maps stay unread until 18 later evaluations have run, so they
  // must be built from what this result itself holds.
  const SignalResult kept = engine.evaluate(first);
  ASSERT_TRUE(kept.available);
  const auto kept_cache = engine.last_cache();
  ASSERT_NE(kept_cache, nullptr);
  std::vector<std::pair<std::string, Series>> cache_before;
  for (const auto& e : kept_cache->entries())
    if (e.is_side) cache_before.emplace_back(e.key(), e.side_series());
  ASSERT_FALSE(cache_before.empty());

  // Other frames and positions: other groups, other values, the same buffers.
  for (int round = 0; round < 6; ++round) {
    // Lengths run from 200 to 400 bars in steps of 40, both shorter and longer than the first
    // frame's 300, so reused buffers have to shrink and grow.
    const CandleFrame other = wave(200 + 40 * round, round % 2 ? -1.1 : 0.5);
    for (const char* position : {"", "CALL", "PUT"}) {
      const SignalResult later = engine.evaluate(other, position);
      if (later.available) ASSERT_EQ(later.to_json().dump(), eager_result(*engine.config(), other, position, resolver.get()).dump());
    }
  }
  EXPECT_EQ(kept.to_json().dump(), eager_result(*engine.config(), first, "", resolver.get()).dump());
  std::vector<std::pair<std::string, Series>> cache_after;
  for (const auto& e : kept_cache->entries())
    if (e.is_side) cache_after.emplace_back(e.key(), e.side_series());
  // Sizes are asserted first because the loop indexes both lists by the same i.
  ASSERT_EQ(cache_after.size(), cache_before.size());
  for (std::size_t i = 0; i < cache_before.size(); ++i) {
    SCOPED_TRACE(cache_before[i].first);
    EXPECT_EQ(cache_after[i].first, cache_before[i].first);
    const Series &a = cache_after[i].second, &b = cache_before[i].second;
    ASSERT_EQ(a.size(), b.size());
    // NaN is not equal to itself, so two NaNs in the same place are accepted explicitly; other
    // values must match exactly.
    for (std::size_t k = 0; k < a.size(); ++k) ASSERT_TRUE(a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k]))) << k;
  }
}

// A reader that keeps one document writes each new result over the one
// before: whatever that was (other rules, another position, a writer's own
// maps, a neutral result), the document must read as the new result's map.
TEST(SignalResultDetails, AResultWrittenOverAnotherReadsAsItsOwnMap) {
  auto resolver = engine_indicator_resolver();
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, resolver);
  std::vector<SignalResult> results;
  for (const char* group : {"BUY_CALL", "HOLD", "EXIT_PUT"}) {
    const auto names = get_preset_names(group);
    for (std::size_t k = 0; k < 2 && k < names.size(); ++k) {
      engine.from_dict(Json{{group, {{"logic", "OR"}, {"enabled", true}, {"rules", get_preset_with_weights(group, names[k])}}}});
      for (const char* position : {"", "PUT"}) results.push_back(engine.evaluate(wave(120 + 60 * static_cast<int>(k), 0.9), position));
    }
  }
  // Edits a copy, leaving results.front() as evaluated, so the list holds both the plain and the
  // overridden form.
  SignalResult edited = results.front();
  edited.mutable_rule_results()["BUY_CALL"] = Json::array({Json{{"rule", "by hand"}}});
  edited.set_explanation("edited");
  edited.bt_override = "flat:exit_suppressed(bc=40%,bp=30%)";
  results.push_back(edited);
  results.push_back(neutral_signal_result());
  // Puts an evaluated result after the neutral one, so the document also has to go from neutral
  // back to full maps.
  results.push_back(results[1]);

  // Starts as an array, so the first write must replace a value that is not an object. It is not
  // cleared between writes, so a leftover key would show in the dump.
  Json doc = Json::array({"not", "a", "map"});
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    results[i].write_json(doc);
    EXPECT_EQ(doc.dump(), results[i].to_json().dump());
  }
}

}  // namespace
}  // namespace kestrelvane
