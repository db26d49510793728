#include "Utils/safe_getattr.h"

#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kestrelvane {
namespace {

class Dummy final : public AttributeAccess {
 public:
  std::string attribute_type_name() const override { return "Dummy"; }
  bool has_attribute(std::string_view name) const override {
    if (name == "boom") throw std::runtime_error("broken registry");
    return fields_.count(std::string(name)) > 0;
  }
  std::optional<Json> get_attribute(std::string_view name) const override {
    if (name == "boom") throw std::runtime_error("broken registry");
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) return std::nullopt;
    return it->second;
  }
  bool set_attribute(std::string_view name, const Json& value) override {
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) return false;
    if (name == "lot_size" && !value.is_number_integer()) throw std::invalid_argument("lot_size needs a whole number");
    it->second = value;
    return true;
  }

 private:
  std::map<std::string, Json> fields_{{"lot_size", 75}, {"token", nullptr}};
};

void read_missing_from_helper(const Dummy& d, int& line) {
  line = __LINE__ + 1;
  safe_getattr(d, "nope", 5, LogLevel::Error);
}

TEST(SafeGetattr, ExistingFieldsComeBackEvenWhenNull) {
  Dummy d;
  test::LogCapture cap;
  EXPECT_EQ(safe_getattr(d, "lot_size", 1), 75);
  EXPECT_TRUE(safe_getattr(d, "token", "fallback").is_null());
  EXPECT_TRUE(cap.messages().empty());
}

TEST(SafeGetattr, MissingFieldLogsTheCaller) {
  Dummy d;
  test::LogCapture cap;
  int line = 0;
  read_missing_from_helper(d, line);
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Error);
  EXPECT_EQ(records[0].message, fmt::format("Attribute 'nope' not found in Dummy (called from read_missing_from_helper "
                                            "at {}:{}). Using default: 5",
                                            __FILE__, line));
  cap.clear();
  EXPECT_TRUE(safe_getattr(static_cast<const AttributeAccess*>(nullptr), "x").is_null());
  EXPECT_TRUE(cap.contains("Attribute 'x' not found in NoneType (called from TestBody at "));
  EXPECT_TRUE(cap.contains(". Using default: None"));
  EXPECT_EQ(cap.records()[0].level, LogLevel::Warning);
}

TEST(SafeGetattr, FailingLookupGivesTheDefault) {
  Dummy d;
  test::LogCapture cap;
  EXPECT_EQ(safe_getattr(d, "boom", "dflt"), "dflt");
  EXPECT_TRUE(cap.contains("Error accessing attribute 'boom': broken registry"));
  EXPECT_FALSE(safe_hasattr(d, "boom"));
  EXPECT_TRUE(cap.contains("Error checking attribute 'boom': broken registry"));
  EXPECT_TRUE(safe_hasattr(d, "token"));
  EXPECT_FALSE(safe_hasattr(d, "nope"));
  EXPECT_FALSE(safe_hasattr(static_cast<const AttributeAccess*>(nullptr), "token"));
}

TEST(SafeSetattr, WritesThroughTheSetterAndReportsRefusals) {
  Dummy d;
  test::LogCapture cap;
  EXPECT_TRUE(safe_setattr(d, "lot_size", 65));
  EXPECT_EQ(safe_getattr(d, "lot_size"), 65);
  EXPECT_FALSE(safe_setattr(d, "lot_size", "many"));
  EXPECT_TRUE(cap.contains("Error setting attribute 'lot_size': lot_size needs a whole number"));
  EXPECT_EQ(safe_getattr(d, "lot_size"), 65);
  EXPECT_FALSE(safe_setattr(d, "nope", 1));
  EXPECT_TRUE(cap.contains("Error setting attribute 'nope': 'Dummy' object has no attribute 'nope'"));
}

TEST(SafeGetattr, BareFunctionName) {
  struct Case { const char* signature; const char* name; };
  const Case cases[] = {
      {"", "unknown"},
      {"void f()", "f"},
      {"bool kestrelvane::Config::set(std::string_view, const Json&)", "set"},
      {"std::map<int, std::basic_string<char> > ns::Foo<int>::bar(int) const", "bar"},
      {"kestrelvane::{anonymous}::run()::<lambda()>", "run"},
      {"int main(int, char**)", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::bare_function_name(c.signature), c.name) << c.signature;
}

}  // namespace
}  // namespace kestrelvane
