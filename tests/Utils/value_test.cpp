#include "Utils/value.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

TEST(Value, TruthValue) {
  struct Case { Json v; bool expected; };
  const Case cases[] = {
      {nullptr, false}, {false, false}, {0, false}, {0.0, false}, {"", false}, {Json::array(), false},
      {Json::object(), false}, {true, true}, {-1, true}, {0.5, true}, {"false", true}, {"no", true},
      {Json::array({0}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.expected) << c.v.dump();
}

TEST(Value, TextForm) {
  struct Case { Json v; const char* expected; };
  const Case cases[] = {
      {nullptr, "None"}, {true, "True"}, {false, "False"}, {100000.0, "100000.0"}, {5000, "5000"},
      {0.1, "0.1"}, {1e16, "1e+16"}, {-2.5, "-2.5"}, {"NSE", "NSE"},
      {Json::array({"a", 1, 2.0}), "['a', 1, 2.0]"},
      {Json::parse(R"({"k": 2.5, "b": null})"), "{'k': 2.5, 'b': None}"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str(c.v), c.expected) << c.v.dump();
  EXPECT_EQ(py_float(std::nan("")), "nan");
  EXPECT_EQ(py_repr(Json("it's")), "\"it's\"");
}

TEST(Value, StoredJsonText) {
  EXPECT_EQ(py_json_dumps(-5000.0), "-5000.0");
  EXPECT_EQ(py_json_dumps(0.05), "0.05");
  EXPECT_EQ(py_json_dumps(Json::array({"1", "5", "15"})), R"(["1", "5", "15"])");
  EXPECT_EQ(py_json_dumps(Json::parse(R"({"b": 1, "a": [true, null]})")), R"({"b": 1, "a": [true, null]})");
  EXPECT_EQ(py_json_dumps("₹"), R"("\u20b9")");
}

TEST(Value, WholeAndDecimalReadings) {
  EXPECT_EQ(to_whole(Json(7.9)), 7);
  EXPECT_EQ(to_whole(Json(-7.9)), -7);
  EXPECT_EQ(to_whole(Json(" 42 ")), 42);
  EXPECT_EQ(to_whole(Json("-3")), -3);
  EXPECT_EQ(to_whole(Json(true)), 1);
  EXPECT_FALSE(to_whole(Json("7.9")));
  EXPECT_FALSE(to_whole(Json("")));
  EXPECT_FALSE(to_whole(Json("12abc")));
  EXPECT_FALSE(to_whole(Json(nullptr)));
  EXPECT_FALSE(to_whole(Json(std::nan(""))));

  EXPECT_EQ(to_decimal(Json("3.5")), 3.5);
  EXPECT_EQ(to_decimal(Json(" -1e3 ")), -1000.0);
  EXPECT_EQ(to_decimal(Json(4)), 4.0);
  EXPECT_TRUE(std::isinf(*to_decimal(Json("inf"))));
  EXPECT_FALSE(to_decimal(Json("0x10")));
  EXPECT_FALSE(to_decimal(Json("abc")));
  EXPECT_FALSE(to_decimal(Json::array()));
}

}  // namespace
}  // namespace kestrelvane
