#include "Utils/json_in_place.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelvane {
namespace {

// Whatever a document held, what is written over it reads exactly as the
// value written, key order included: no key, entry or type of before is left.
TEST(JsonInPlace, AValueWrittenOverAnyOtherReadsAsItself) {
  const std::vector<Json> values = {
      nullptr,
      true,
      7,
      2.5,
      "text",
      "a longer text than the one before",
      Json::array(),
      Json::array({1, 2, 3}),
      Json::array({Json::array({1}), "x"}),
      Json::object(),
      Json{{"a", 1}, {"b", 2}},
      Json{{"b", 2}, {"a", 1}},
      Json{{"a", 1}},
      Json{{"a", Json{{"x", Json::array({1, 2})}}}, {"c", "s"}},
      Json{{"a", Json::array({1, 2})}, {"c", nullptr}, {"d", false}},
  };
  for (const Json& before : values) {
    for (const Json& after : values) {
      Json doc = before;
      assign_in_place(doc, after);
      EXPECT_EQ(doc.dump(), after.dump()) << "written over " << before.dump();
    }
  }
}

TEST(JsonInPlace, TheSameShapeKeepsItsMemory) {
  Json doc;
  assign_in_place(doc, Json{{"name", "a text longer than a short one"}, {"list", Json::array({1.5, 2.5})}});
  const char* text = doc["name"].get_ref<const std::string&>().data();
  const Json* first = doc["list"].get_ref<const Json::array_t&>().data();
  assign_in_place(doc, Json{{"name", "another text, also not short"}, {"list", Json::array({3.5, nullptr})}});
  EXPECT_EQ(doc["name"].get_ref<const std::string&>().data(), text);
  EXPECT_EQ(doc["list"].get_ref<const Json::array_t&>().data(), first);
  EXPECT_EQ(doc.dump(), R"({"name":"another text, also not short","list":[3.5,null]})");

  // A writer that stops early drops what the document held after it.
  MapWriter out(doc);
  set_real(out.slot("name"), std::nullopt);
  out.finish();
  EXPECT_EQ(doc.dump(), R"({"name":null})");
}

}  // namespace
}  // namespace kestrelvane
