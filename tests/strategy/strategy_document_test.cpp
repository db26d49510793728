// The strategy document: the export text byte for byte, the parser's messages
// with their positions, the limits checked before parsing and what an import
// carries into the new record.
#include "strategy/strategy_document.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

// The keys are inserted in the order the exact text below expects, since the writer keeps
// insertion order. The values mix integers (14, 30), a floating 1.0, an empty map, an empty list
// and characters outside ASCII, so that each form of output appears at least once.
Json golden_record() {
  Json rule = Json::object();
  rule["lhs"] = Json{{"type", "indicator"}, {"indicator", "rsi"}, {"params", {{"length", 14}}}};
  rule["rhs"] = Json{{"type", "scalar"}, {"value", 30}};
  rule["op"] = "<";
  rule["weight"] = 1.0;
  Json engine = Json::object();
  engine["conflict_resolution"] = "WAIT";
  engine["BUY_CALL"] = Json{{"logic", "AND"}, {"enabled", true}, {"rules", Json::array({rule})}};
  engine["BUY_PUT"] = Json{{"logic", "OR"}, {"enabled", false}, {"rules", Json::array()}};
  engine["min_confidence"] = 0.6;
  engine["timeframe"] = "5m";
  Json record = Json::object();
  record["slug"] = "rupee-rocket";
  record["name"] = "₹ Rocket 🚀";
  record["description"] = "";
  record["indicators"] = Json::object();
  record["engine"] = engine;
  record["created_at"] = "2026-03-11T14:35:07+05:30";
  record["updated_at"] = "14:35:07 11/03/26";
  record["timeframe"] = "5m";
  return record;
}

TEST(StrategyDocument, ExportTextIsExactAndParsesBack) {
  const std::string expected = R"({
  "slug": "rupee-rocket",
  "name": "\u20b9 Rocket \ud83d\ude80",
  "description": "",
  "indicators": {},
  "engine": {
    "conflict_resolution": "WAIT",
    "BUY_CALL": {
      "logic": "AND",
      "enabled": true,
      "rules": [
        {
          "lhs": {
            "type": "indicator",
            "indicator": "rsi",
            "params": {
              "length": 14
            }
          },
          "rhs": {
            "type": "scalar",
            "value": 30
          },
          "op": "<",
          "weight": 1.0
        }
      ]
    },
    "BUY_PUT": {
      "logic": "OR",
      "enabled": false,
      "rules": []
    },
    "min_confidence": 0.6,
    "timeframe": "5m"
  },
  "created_at": "2026-03-11T14:35:07+05:30",
  "updated_at": "14:35:07 11/03/26",
  "timeframe": "5m"
})";
  const std::string text = format_strategy_document(golden_record());
  EXPECT_EQ(text, expected);
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // the comparison.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

  const DocumentParse back = parse_strategy_document(text);
  ASSERT_TRUE(back.value) << back.error;
  EXPECT_EQ(*back.value, golden_record());
  EXPECT_EQ((*back.value)["name"], "₹ Rocket 🚀");
  // The weight left as 1.0 and must come back as a floating number, not as the integer 1; the type
  // is asked for separately from the value.
  EXPECT_TRUE((*back.value)["engine"]["BUY_CALL"]["rules"][0]["weight"].is_number_float());
}

// JSON has no form for NaN or the infinities, so they are written as quoted strings and read back
// as text, not as numbers. A finite number beside them in the same list stays a number.
TEST(StrategyDocument, NumbersWithoutJsonFormAreWrittenAsTheirText) {
  Json record = Json::object();
  record["a"] = std::numeric_limits<double>::quiet_NaN();
  record["b"] = Json::array({std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 2.5});
  EXPECT_EQ(format_strategy_document(record),
            "{\n  \"a\": \"nan\",\n  \"b\": [\n    \"inf\",\n    \"-inf\",\n    2.5\n  ]\n}");
  // Text that is not UTF-8 cannot be written at all.
  EXPECT_ANY_THROW(format_strategy_document(Json{{"name", std::string("\xff\xfe")}}));
}

TEST(StrategyDocument, ParserMessagesSayWhatWasExpectedAndWhere) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"name": "x", "engine": {},})", "Expecting property name enclosed in double quotes: line 1 column 28 (char 27)"},
      {"{'name': 'x'}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\n  \"name\": 'x'\n}", "Expecting value: line 2 column 11 (char 12)"},
      {"[1, 2", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{} x", "Extra data: line 1 column 4 (char 3)"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      // Positions count characters, not bytes.
      {"{\"₹\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DocumentParse parsed = parse_strategy_document(c.text);
    EXPECT_FALSE(parsed.value);
    EXPECT_EQ(parsed.error, c.message);
  }
}

// Files that crashed the program or imported less than they held: each is a
// refusal with the position of what is wrong, never an exception.
TEST(StrategyDocument, HostileDocumentsAreRefusedWithTheirPosition) {
  using namespace std::string_literals;
  struct Case {
    std::string name, text, message;
  };
  // The position for a number out of range is where the number starts, its minus sign included:
  // offset 24 on a line starting at 17 is column 8. The s suffix makes std::string literals, which
  // keep their length, so a NUL stays inside the text instead of ending it.
  const std::vector<Case> cases = {
      {"number beyond a double", R"({"name": "x", "engine": {"BUY_CALL": {"rules": [{"weight": 1e400}]}}})",
       "Number out of range: line 1 column 60 (char 59)"},
      {"negative, on a later line", "{\n  \"name\": \"x\",\n  \"w\": -1e999\n}",
       "Number out of range: line 3 column 8 (char 24)"},
      {"NUL after the document", R"({"name": "x", "engine": {}})"s + '\0' + " garbage",
       "Unexpected NUL character: line 1 column 28 (char 27)"},
      {"NUL inside a name", "{\"name\": \"a"s + '\0' + "b\", \"engine\": {}}",
       "Unexpected NUL character: line 1 column 12 (char 11)"},
      {"NUL alone", "\0"s, "Unexpected NUL character: line 1 column 1 (char 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentParse parsed = parse_strategy_document(c.text);
    EXPECT_FALSE(parsed.value);
    EXPECT_EQ(parsed.error, c.message);
    // The check passes the parser's message on unchanged and adds the kind of problem, so a caller
    // can tell broken JSON from a document that is well formed but not acceptable.
    const DocumentCheck check = check_strategy_document(c.text);
    EXPECT_EQ(check.problem, DocumentProblem::InvalidJson);
    EXPECT_EQ(check.message, c.message);
  }
  // The largest double still reads; markup and control characters in a name
  // are text like any other (the windows show them as plain text, the log escapes them).
  EXPECT_TRUE(check_strategy_document(R"({"name": "x", "engine": {}, "w": 1.7976931348623157e308})").ok());
  const DocumentCheck marked = check_strategy_document(R"({"name": "<b>Bold</b><img src=x>\u001b[31m\r\nfake", "engine": {}})");
  ASSERT_TRUE(marked.ok()) << marked.message;
  EXPECT_EQ(marked.document["name"], "<b>Bold</b><img src=x>\x1b[31m\r\nfake");
}

TEST(StrategyDocument, LimitsAreCheckedBeforeParsing) {
  // Builds a document exactly depth levels deep: the outer object is the first level and the
  // arrays under "x" add depth - 1. For depth 3 the value of "x" is [[]]. The document is
  // otherwise valid, so only the depth can decide the result.
  auto nested = [](int depth) {
    return std::string("{\"name\": \"n\", \"engine\": {}, \"x\": ") + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(check_strategy_document(nested(MAX_DOCUMENT_DEPTH)).ok());
  const DocumentCheck deep = check_strategy_document(nested(MAX_DOCUMENT_DEPTH + 1));
  EXPECT_EQ(deep.problem, DocumentProblem::Invalid);
  EXPECT_EQ(deep.message, "The strategy document is nested too deeply.");
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(check_strategy_document(R"({"name": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "engine": {}})").ok());

  std::string padded = R"({"name": "n", "engine": {}, "pad": ")";
  // Fills the text up to the limit exactly: the 2 taken off leaves room for the closing quote and
  // brace.
  padded += std::string(MAX_DOCUMENT_BYTES - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), MAX_DOCUMENT_BYTES);
  EXPECT_TRUE(check_strategy_document(padded).ok());
  // One more character inside the string keeps the JSON valid and makes the text 1048577 bytes,
  // one over the limit, so the refusal can only come from the size.
  padded.insert(padded.size() - 2, "x");
  EXPECT_EQ(check_strategy_document(padded).message,
            "The strategy document is too large (1048577 bytes; at most 1048576).");
}

TEST(StrategyDocument, ImportCarriesDescriptionEngineTimeframeAndIndicators) {
  struct Case {
    const char* document;
    const char* fields;
  };
  // Name, slug and created_at are not carried over. A known top-level timeframe wins, and the
  // engine's own stays as it was (5m beside 15m). An unknown one such as 7m gives way to the
  // engine's 15m, and when the engine has only 2m no timeframe is set at all. A missing
  // description becomes an empty string, while missing indicators are left out.
  const std::vector<Case> cases = {
      {R"({"name": "a", "engine": {"timeframe": "15m"}, "timeframe": "5m", "indicators": {"rsi": {"length": 9}},
           "description": "d", "slug": "other", "created_at": "x"})",
       R"({"description": "d", "engine": {"timeframe": "15m"}, "timeframe": "5m", "indicators": {"rsi": {"length": 9}}})"},
      {R"({"name": "a", "engine": {"timeframe": "15m"}, "timeframe": "7m"})",
       R"({"description": "", "engine": {"timeframe": "15m"}, "timeframe": "15m"})"},
      {R"({"name": "a", "engine": {"timeframe": "2m"}})", R"({"description": "", "engine": {"timeframe": "2m"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(imported_fields(Json::parse(c.document)), Json::parse(c.fields));
  }
}

// The total is 2 from BUY_CALL and 1 from HOLD. OTHER is not a signal group, so its rule is not
// counted, and a group or rule list of the wrong type counts as 0 instead of failing. Empty rule
// maps still count, because the contents of a rule are not looked at.
TEST(StrategyDocument, RuleCountSkipsMissingAndMalformedGroups) {
  const Json record = Json::parse(R"({"engine": {"BUY_CALL": {"rules": [{}, {}]}, "BUY_PUT": null,
      "EXIT_CALL": {"rules": "x"}, "EXIT_PUT": [], "HOLD": {"rules": [{}]}, "OTHER": {"rules": [{}]}}})");
  EXPECT_EQ(count_engine_rules(record), 3);
  EXPECT_EQ(count_engine_rules(Json::object()), 0);
  EXPECT_EQ(count_engine_rules(Json::parse(R"({"engine": 5})")), 0);
}

}  // namespace
}  // namespace kestrelvane
