/*
 * Pins how loosely typed JSON values are read and printed. Truth and text follow Python's
 * conventions, while the number readers return an empty optional for anything they can't
 * represent. Text and real numbers take different routes to a whole number, so the same digits may
 * be accepted in one form and refused in the other. The tables walk along the limits of each type,
 * where a plain cast would be undefined.
 */
#include "Utils/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

TEST(Value, TruthValue) {
  struct Case { Json v; bool expected; };
  // Text and containers are judged by emptiness, not by content: "false" and an array holding only
  // 0 are both true.
  const Case cases[] = {
      {nullptr, false}, {false, false}, {0, false}, {0.0, false}, {"", false}, {Json::array(), false},
      {Json::object(), false}, {true, true}, {-1, true}, {0.5, true}, {"false", true}, {"no", true},
      {Json::array({0}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.expected) << c.v.dump();
}

TEST(Value, TextForm) {
  struct Case { Json v; const char* expected; };
  // A real keeps its decimal part when printed, so 100000.0 and 5000 stay distinguishable. Strings
  // are bare at the top level but quoted inside a list or object.
  const Case cases[] = {
      {nullptr, "None"}, {true, "True"}, {false, "False"}, {100000.0, "100000.0"}, {5000, "5000"},
      {0.1, "0.1"}, {1e16, "1e+16"}, {-2.5, "-2.5"}, {"NSE", "NSE"},
      {Json::array({"a", 1, 2.0}), "['a', 1, 2.0]"},
      {Json::parse(R"({"k": 2.5, "b": null})"), "{'k': 2.5, 'b': None}"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str(c.v), c.expected) << c.v.dump();
  EXPECT_EQ(py_float(std::nan("")), "nan");
  // A text containing a single quote switches to double quotes around it.
  EXPECT_EQ(py_repr(Json("it's")), "\"it's\"");
}

TEST(Value, StoredJsonText) {
  EXPECT_EQ(py_json_dumps(-5000.0), "-5000.0");
  EXPECT_EQ(py_json_dumps(0.05), "0.05");
  // Unlike the text form, this must be valid JSON: double quotes, true and null in lower case, a
  // space after each comma and colon, and non-ASCII characters escaped. Keys keep the order they
  // arrived in, so "b" stays before "a".
  EXPECT_EQ(py_json_dumps(Json::array({"1", "5", "15"})), R"(["1", "5", "15"])");
  EXPECT_EQ(py_json_dumps(Json::parse(R"({"b": 1, "a": [true, null]})")), R"({"b": 1, "a": [true, null]})");
  EXPECT_EQ(py_json_dumps("₹"), R"("\u20b9")");
}

TEST(Value, WholeAndDecimalReadings) {
  // Reals are cut toward zero, so -7.9 gives -7 and not -8.
  EXPECT_EQ(to_whole(Json(7.9)), 7);
  EXPECT_EQ(to_whole(Json(-7.9)), -7);
  EXPECT_EQ(to_whole(Json(" 42 ")), 42);
  EXPECT_EQ(to_whole(Json("-3")), -3);
  EXPECT_EQ(to_whole(Json(true)), 1);
  // Text must spell a whole number by itself; 7.9 as a number is accepted, as text it is not.
  EXPECT_FALSE(to_whole(Json("7.9")));
  EXPECT_FALSE(to_whole(Json("")));
  EXPECT_FALSE(to_whole(Json("12abc")));
  EXPECT_FALSE(to_whole(Json(nullptr)));
  EXPECT_FALSE(to_whole(Json(std::nan(""))));

  EXPECT_EQ(to_decimal(Json("3.5")), 3.5);
  EXPECT_EQ(to_decimal(Json(" -1e3 ")), -1000.0);
  EXPECT_EQ(to_decimal(Json(4)), 4.0);
  EXPECT_FALSE(to_decimal(Json("inf")));  // a text read from outside is finite or missing
  EXPECT_FALSE(to_decimal(Json("0x10")));
  EXPECT_FALSE(to_decimal(Json("abc")));
  EXPECT_FALSE(to_decimal(Json::array()));
}

// Huge and non-finite reals never become integers by wrapping or undefined
// behaviour: each is either the whole number it stands for or nothing.
TEST(Value, HugeRealsToWholeNumbers) {
  const double nan = std::nan(""), inf = INFINITY;
  constexpr long long kMin = std::numeric_limits<long long>::min();
  struct Case {
    double x;
    std::optional<long long> as_long;
    std::optional<int> as_int;
  };
  // The fraction is dropped before the range is judged, which is why 2147483647.9 still fits an
  // int while 2147483648.0 does not. The lower limit of long long, -0x1p63, is exactly
  // representable as a double and is accepted; its positive counterpart is one too many.
  const Case cases[] = {
      {7.9, 7, 7},
      {-7.9, -7, -7},
      {-0.5, 0, 0},
      {nan, std::nullopt, std::nullopt},
      {inf, std::nullopt, std::nullopt},
      {-inf, std::nullopt, std::nullopt},
      {1e300, std::nullopt, std::nullopt},
      {-1e300, std::nullopt, std::nullopt},
      {2e107, std::nullopt, std::nullopt},
      {9.3e18, std::nullopt, std::nullopt},
      {0x1p63, std::nullopt, std::nullopt},  // one past the largest long long
      {9.2e18, 9200000000000000000LL, std::nullopt},
      {-0x1p63, kMin, std::nullopt},
      {2147483647.9, 2147483647LL, 2147483647},
      {2147483648.0, 2147483648LL, std::nullopt},
      {-2147483648.9, -2147483648LL, std::numeric_limits<int>::min()},
      {-2147483649.0, -2147483649LL, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(py_float(c.x));
    EXPECT_EQ(checked_whole(c.x), c.as_long);
    EXPECT_EQ(checked_whole<int>(c.x), c.as_int);
    EXPECT_EQ(to_whole(Json(c.x)), c.as_long);
  }
  // An unsigned target refuses a negative value instead of wrapping it to a large one.
  EXPECT_EQ(checked_whole<unsigned>(-1.0), std::nullopt);
  EXPECT_EQ(to_whole(Json(18446744073709551615ULL)), std::nullopt);
  EXPECT_EQ(to_whole(Json("99999999999999999999")), std::nullopt);
}

TEST(Value, DecimalTextIsFiniteOrMissing) {
  // Too small and too large differ: 1e-400 underflows and reads as zero, while 1e400 overflows and
  // counts as missing. Surrounding spaces and one sign are allowed, trailing characters are not.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"2.5", 2.5},        {" -1e3 ", -1000.0}, {"+1.5", 1.5},         {"1.", 1.0},
      {".5", 0.5},         {"1e-400", 0.0},     {"0.0000e-999", 0.0},  {"1e400", std::nullopt},
      {"-1e400", std::nullopt}, {"nan", std::nullopt}, {"NaN", std::nullopt}, {"inf", std::nullopt},
      {"-Infinity", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt}, {"+-1", std::nullopt},
      {"--1", std::nullopt}, {"2,5", std::nullopt}, {"12abc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal(text), want) << text;
  // The sign survives underflow. An equality check couldn't show this, because -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
}

}  // namespace
}  // namespace kestrelvane
