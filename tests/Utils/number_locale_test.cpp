// Number texts under a comma-decimal LC_NUMERIC, without the start-up pin:
// every helper writes and reads exactly what it does in the C locale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utils/number_format.h"
#include "Utils/value.h"
#include "support/comma_locale.h"

namespace kestrelvane {
namespace {

struct Texts {
  std::vector<std::string> written;
  std::vector<std::optional<double>> read;
  std::vector<double> rounded;
};

Texts all_texts() {
  Texts t;
  for (double x : {12450.5, -1234567.891, 2.675, 0.125, 1e16, 0.1, -0.0})
    t.written.insert(t.written.end(), {fixed(x), fixed(x, 0), with_thousands(x), format_inr(x), py_float(x),
                                       py_str(Json(x)), py_json_dumps(Json(x))});
  for (const char* s : {"2.5", "12450.50", "-1e3", "2,5", "1.234,5"}) t.read.push_back(parse_decimal(s));
  for (double x : {22.345, 2.675, 99999999.995}) t.rounded.push_back(round_half_even(x, 2));
  return t;
}

TEST(NumberLocale, HelpersMeanTheSameUnderACommaDecimalLocale) {
  const Texts in_c = all_texts();
  EXPECT_EQ(in_c.written[3], "₹12,450.50");
  EXPECT_EQ(in_c.read[0], 2.5);
  Texts in_german;
  {
    test::CommaDecimalLocale german;
    in_german = all_texts();
  }
  EXPECT_EQ(in_german.written, in_c.written);
  EXPECT_EQ(in_german.read, in_c.read);
  EXPECT_EQ(in_german.rounded, in_c.rounded);
}

}  // namespace
}  // namespace kestrelvane
