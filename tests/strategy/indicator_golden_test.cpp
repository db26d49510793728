// Every indicator against values worked out by indicator_reference.py, an
// independent textbook computation over the same fixture.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "strategy/indicator_engine.h"
#include "strategy/indicator_fixture.h"

namespace kestrelvane {
namespace {

void expect_case(const CandleFrame& frame, const golden::Case& c) {
  SCOPED_TRACE(fmt::format("{} {} {}", c.name, c.params, c.key));
  IndicatorOutputs out = _compute_indicator_normalised(frame, c.name, Json::parse(c.params));
  const Series* s = find_output(out, c.key);
  ASSERT_NE(s, nullptr) << "output missing";
  ASSERT_EQ(s->size(), frame.size());
  for (int i = 0; i < c.first; ++i) EXPECT_TRUE(std::isnan((*s)[i])) << "warm-up bar " << i << " = " << (*s)[i];
  for (std::size_t i = static_cast<std::size_t>(c.first); i < s->size(); ++i)
    EXPECT_FALSE(std::isnan((*s)[i])) << "bar " << i << " missing";
  for (const auto& [i, expected] : c.values) {
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan((*s)[i])) << "bar " << i;
      continue;
    }
    EXPECT_NEAR((*s)[i], expected, 1e-9 * std::max(1.0, std::fabs(expected))) << "bar " << i;
  }
}

TEST(IndicatorGolden, CloseOnlyIndicatorsMatchTheReference) {
  const CandleFrame frame = test::golden_frame();
  for (const auto& c : golden::PART1) expect_case(frame, c);
}

}  // namespace
}  // namespace kestrelvane
