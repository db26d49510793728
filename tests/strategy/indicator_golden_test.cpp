// Every indicator against values worked out by indicator_reference.py, an
// independent textbook computation over the same fixture.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "strategy/indicator_engine.h"
#include "strategy/indicator_fixture.h"

namespace kestrelvane {
namespace {

// An ASSERT failure returns from this function alone, so the caller's loop still runs the
// remaining cases.
void expect_case(const CandleFrame& frame, const golden::Case& c) {
  SCOPED_TRACE(fmt::format("{} {} {}", c.name, c.params, c.key));
  IndicatorOutputs out = _compute_indicator_normalised(frame, c.name, Json::parse(c.params));
  const Series* s = find_output(out, c.key);
  ASSERT_NE(s, nullptr) << "output missing";
  ASSERT_EQ(s->size(), frame.size());
  // An output with no values leaves -1, -1 and 0. Values on bars 19 to 79 without a hole give 19,
  // 79 and 61; a hole lowers only the count.
  int first = -1, last = -1, present = 0;
  for (std::size_t i = 0; i < s->size(); ++i) {
    EXPECT_FALSE(std::isinf((*s)[i])) << "bar " << i;
    if (std::isnan((*s)[i])) continue;
    if (first < 0) first = static_cast<int>(i);
    last = static_cast<int>(i);
    ++present;
  }
  EXPECT_EQ(first, c.first);
  EXPECT_EQ(last, c.last);
  EXPECT_EQ(present, c.present);
  for (const auto& [i, expected] : c.values) {
    // NaN is near nothing, not even NaN, so a missing value needs its own check.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan((*s)[i])) << "bar " << i;
      continue;
    }
    // Relative above 1, absolute below: 20000 allows 2e-5, 0.001 allows 1e-9.
    EXPECT_NEAR((*s)[i], expected, 1e-9 * std::max(1.0, std::fabs(expected))) << "bar " << i;
  }
}

TEST(IndicatorGolden, EveryIndicatorMatchesTheReference) {
  const CandleFrame frame = test::golden_frame();
  for (const auto& c : golden::CASES) expect_case(frame, c);
}

}  // namespace
}  // namespace kestrelvane
