/*
 * Checks the derived-expression language: text is parsed, then evaluated over a candle frame for
 * the whole frame, from a given bar on, or for a single bar. Reference supplies expected values as
 * functions of a bar index, and a table pairs each expression text found in the presets with such
 * a function. Further tests fix the look-back rule, arithmetic and parameters, refusal texts with
 * their positions, and the sharing of indicator results through the cache. Evaluation needs a
 * cache from the caller; the resolver may be null as long as the expression calls no indicator.
 */
#include "strategy/derived_expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "strategy/indicator_engine.h"
#include "strategy/indicator_fixture.h"
#include "strategy/presets.h"
#include "strategy/rule_evaluation.h"
#include "strategy/standard_indicator_resolver.h"

namespace kestrelvane {
namespace {

// Marks a missing value. NaN is not equal even to itself, so the checks below ask isnan before
// comparing.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Bar-by-bar reference values written as plain loops over the frame.
class Reference {
 public:
  // Keeps a reference to the frame, and the functions it hands out refer to the frame's columns or
  // to atr_, so both the frame and this object must outlive them. ATR comes from the resolver
  // rather than a loop of its own.
  explicit Reference(const CandleFrame& f) : f_(f) {
    const auto resolver = standard_indicator_resolver();
    const Json merged = resolver->merged_parameters("atr", Json{{"length", 14}});
    atr_outputs_ = resolver->compute(f, "atr", merged);
    atr_ = *resolver->pick_default(atr_outputs_, "atr");
  }
  using Fn = std::function<double(long)>;

  Fn open() const { return col(f_.open); }
  Fn high() const { return col(f_.high); }
  Fn low() const { return col(f_.low); }
  Fn close() const { return col(f_.close); }
  Fn volume() const { return col(f_.volume); }
  Fn atr() const { return col(atr_); }

  // Looks n bars back. For the first n bars the index turns negative, which a column answers with
  // NaN: shift 1 at bar 0 reads bar -1.
  static Fn shift(Fn x, long n) {
    return [x, n](long i) { return x(i - n); };
  }
  // pandas' rolling(n) with every value of the window required.
  static Fn rolling(Fn x, long n, const char* how) {
    // The name is copied into a std::string so that the comparisons below are by text; on a const
    // char* they would compare addresses.
    return [x, n, how = std::string(how)](long i) {
      // The window must lie wholly inside the frame: with n = 5, bar 3 would start at -1 and has
      // no value, and bar 4 starts at 0 and is the first that has one.
      if (i - n + 1 < 0) return NaN;
      // Each start value leaves the first element unchanged: plus infinity for min, minus infinity
      // for max, zero for a sum.
      double acc = how == "min" ? INFINITY : how == "max" ? -INFINITY : 0.0;
      for (long j = i - n + 1; j <= i; ++j) {
        const double v = x(j);
        // Needed because std::min(acc, NaN) returns acc, so a missing value would be skipped
        // without a trace instead of voiding the window.
        if (std::isnan(v)) return NaN;
        acc = how == "min" ? std::min(acc, v) : how == "max" ? std::max(acc, v) : acc + v;
      }
      return how == "mean" ? acc / static_cast<double>(n) : acc;
    };
  }

 private:
  Fn col(const std::vector<double>& v) const {
    // Captures the column by reference and guards only the lower end; callers keep i below the
    // frame size.
    return [&v](long i) { return i < 0 ? NaN : v[static_cast<std::size_t>(i)]; };
  }
  const CandleFrame& f_;
  IndicatorOutputs atr_outputs_;
  Series atr_;
};

// Missing in, missing out; comparisons give 1 or 0.
double flag(double a, double b, const std::function<bool(double, double)>& cmp) {
  // A comparison with NaN is false in C++, so without this test a missing input would come out as
  // 0 in place of missing.
  return std::isnan(a) || std::isnan(b) ? NaN : cmp(a, b) ? 1.0 : 0.0;
}

std::map<std::string, Reference::Fn> preset_expressions(const Reference& r) {
  using R = Reference;
  // These are copies of the functions, and the lambdas below capture them by value, so the table
  // outlives this call; the data of r is still only referred to.
  auto h = r.high(), l = r.low(), o = r.open(), c = r.close(), v = r.volume(), atr = r.atr();
  auto range = [=](long i) { return h(i) - l(i); };
  auto less = [](double a, double b) { return a < b; };
  // The keys are both parsed and compared as text with the presets, so they must match the preset
  // spelling down to spaces and brackets.
  return {
      {"(high - low) > (abs(close - open) * 2)",
       [=](long i) { return flag(h(i) - l(i), std::fabs(c(i) - o(i)) * 2, std::greater<>()); }},
      {"abs(close.shift(1) - open.shift(1)) < (high.shift(1) - low.shift(1)) * 0.3",
       [=](long i) { return flag(std::fabs(c(i - 1) - o(i - 1)), (h(i - 1) - l(i - 1)) * 0.3, less); }},
      {"low.rolling(5).min()", R::rolling(l, 5, "min")},
      {"high.rolling(5).max()", R::rolling(h, 5, "max")},
      {"(close - low) > (high - low) * 0.5", [=](long i) { return flag(c(i) - l(i), range(i) * 0.5, std::greater<>()); }},
      {"high.rolling(20).max().shift(1)", R::shift(R::rolling(h, 20, "max"), 1)},
      {"(close / close.shift(10) - 1) * 100", [=](long i) { return (c(i) / c(i - 10) - 1) * 100; }},
      {"(open.shift(1) + close.shift(1)) / 2", [=](long i) { return (o(i - 1) + c(i - 1)) / 2; }},
      {"high.rolling(14).max() - atr(14) * 3",
       [=, mx = R::rolling(h, 14, "max")](long i) { return mx(i) - atr(i) * 3; }},
      {"volume.rolling(20).mean() * 3", [=, m = R::rolling(v, 20, "mean")](long i) { return m(i) * 3; }},
      {"low.rolling(20).min().shift(1)", R::shift(R::rolling(l, 20, "min"), 1)},
      {"(close.shift(10) / close - 1) * 100", [=](long i) { return (c(i - 10) / c(i) - 1) * 100; }},
      {"abs(low - low.rolling(20).min().shift(5)) / close < 0.002",
       [=, mn = R::shift(R::rolling(l, 20, "min"), 5)](long i) {
         // mn has its first value at bar 24: the 20-bar window is full at bar 19 and the shift
         // adds 5.
         return flag(std::fabs(l(i) - mn(i)) / c(i), 0.002, less);
       }},
      {"(high - low) < (high - low).rolling(20).mean() * 0.5",
       [=, m = R::rolling(range, 20, "mean")](long i) { return flag(range(i), m(i) * 0.5, less); }},
      {"(high.rolling(20).max() - low.rolling(20).min()) / close < 0.005",
       [=, mx = R::rolling(h, 20, "max"), mn = R::rolling(l, 20, "min")](long i) {
         return flag((mx(i) - mn(i)) / c(i), 0.005, less);
       }},
  };
}

std::set<std::string> expressions_in_presets() {
  // A set, so an expression used by several rules is listed once. Sides that are not objects of
  // type "derived" are passed over.
  std::set<std::string> out;
  for (const auto& [group, presets] : PRESETS().items())
    for (const auto& preset : presets)
      for (const auto& rule : preset["rules"])
        for (const char* key : {"lhs", "rhs"})
          if (rule[key].is_object() && rule[key].value("type", "") == "derived")
            out.insert(rule[key]["expression"].get<std::string>());
  return out;
}

TEST(DerivedExpression, EveryPresetExpressionMatchesAPlainLoop) {
  const CandleFrame frame = test::golden_frame(40);
  const Reference ref(frame);
  const auto table = preset_expressions(ref);

  std::set<std::string> covered;
  for (const auto& [text, _] : table) covered.insert(text);
  // Works both ways: a preset expression without a loop in the table fails, and so does a loop
  // whose expression is in no preset.
  EXPECT_EQ(covered, expressions_in_presets());

  const auto resolver = standard_indicator_resolver();
  for (const auto& [text, expected] : table) {
    SCOPED_TRACE(text);
    // Fresh for each expression, then shared by the whole-frame, last-bar and single-bar runs
    // below, which all use the same frame.
    IndicatorCache cache;
    const auto expr = DerivedExpression::parse(text);
    const std::optional<Series> got = expr->evaluate(frame, cache, resolver.get());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), frame.size());
    int present = 0;
    for (long i = 0; i < 40; ++i) {
      const double want = expected(i);
      const double have = (*got)[static_cast<std::size_t>(i)];
      // Handled apart because EXPECT_NEAR fails when either side is NaN; the continue also keeps
      // missing bars out of the count.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(have)) << "bar " << i << ": " << have;
        continue;
      }
      ++present;
      // The tolerance grows with the value: 2e-5 for 20000, but never less than 1e-9 for values
      // below 1.
      EXPECT_NEAR(have, want, 1e-9 * std::max(1.0, std::fabs(want))) << "bar " << i;
    }
    // The last bar always has a value on 40 bars: the longest look-back is 24.
    EXPECT_FALSE(std::isnan(got->back()));
    EXPECT_GT(present, 0);

    // Computing only the last bar gives the same last value.
    const std::optional<Series> last = expr->evaluate(frame, cache, resolver.get(), frame.size() - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->back(), got->back());
    EXPECT_TRUE(std::isnan((*last)[frame.size() - 2]));

    // One bar at a time gives each bar's value bit for bit; bars outside the frame have none.
    for (long i = -1; i <= 40; ++i) {
      const std::optional<double> one = expr->value_at(frame, cache, resolver.get(), i);
      // Holds a result even for bars -1 and 40, where the value inside is NaN. An empty optional
      // means something else: the expression cannot be computed on this frame at all.
      ASSERT_TRUE(one);
      const double want = i >= 0 && i < 40 ? (*got)[static_cast<std::size_t>(i)] : NaN;
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(*one)) << "bar " << i;
      else EXPECT_EQ(*one, want) << "bar " << i;
    }
  }
}

TEST(DerivedExpression, LookBackDecidesWhenThereAreEnoughBars) {
  const auto resolver = standard_indicator_resolver();
  struct Case {
    const char* text;
    std::size_t lookback;
  };
  // Steps that follow each other add up: rolling(20) needs 19 earlier bars and shift(5) makes it
  // 24, and rolling(20) then rolling(3) gives 19 + 2 = 21. Operands side by side take the larger
  // need: shift(10) and rolling(4) give 10, not 13.
  const Case cases[] = {{"close", 0},
                        {"2 * 3", 0},
                        {"close.shift(3)", 3},
                        {"low.rolling(20).min()", 19},
                        {"low.rolling(20).min().shift(5)", 24},
                        {"(high - low).rolling(20).mean().rolling(3).max()", 21},
                        {"close - close.shift(10) + high.rolling(4).max()", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto expr = DerivedExpression::parse(c.text);
    EXPECT_EQ(expr->lookback(), c.lookback);
    IndicatorCache cache;
    // A frame of exactly lookback bars is one too short, so "close" with look-back 0 fails only on
    // an empty frame.
    EXPECT_FALSE(expr->evaluate(test::golden_frame(c.lookback), cache, resolver.get()));
    EXPECT_TRUE(expr->evaluate(test::golden_frame(c.lookback + 1), cache, resolver.get()));
    EXPECT_FALSE(expr->value_at(test::golden_frame(c.lookback), cache, resolver.get(), 0));
    // The frame's length decides, not the bar asked for: bar 0 of a long enough frame gives a
    // result, even where its window is not full and the value is missing.
    EXPECT_TRUE(expr->value_at(test::golden_frame(c.lookback + 1), cache, resolver.get(), 0));
  }
  // An indicator's own warm-up: too few bars for atr(14) leaves the expression without a result.
  IndicatorCache cache;
  EXPECT_FALSE(DerivedExpression::parse("atr(14)")->evaluate(test::golden_frame(10), cache, resolver.get()));
  // Here the 40 bars suffice, but without a resolver the indicator call has no result.
  EXPECT_FALSE(DerivedExpression::parse("atr(14)")->evaluate(test::golden_frame(40), cache, nullptr));
  EXPECT_FALSE(DerivedExpression::parse("atr(14)")->value_at(test::golden_frame(10), cache, resolver.get(), 9));
  EXPECT_FALSE(DerivedExpression::parse("atr(14)")->value_at(test::golden_frame(40), cache, nullptr, 39));
}

TEST(DerivedExpression, ArithmeticColumnsAndParameters) {
  const CandleFrame frame = test::golden_frame(40);
  const std::size_t last = frame.size() - 1;
  const double o = frame.open[last], h = frame.high[last], l = frame.low[last], c = frame.close[last];
  struct Case {
    const char* text;
    Json params;
    double want;
  };
  // The first row fixes precedence and the leading minus: 2 * 3 - 4 / 2 is 6 - 2 = 4. The offset
  // "1.5" shows that numeric text works as a parameter. Equality still holds with 1e-10 added to
  // one side, and a division by zero is a missing value, not infinity.
  const Case cases[] = {
      {"-close + 2 * 3 - 4 / 2", nullptr, -c + 4},
      {"(close - open) * -1", nullptr, -(c - o)},
      {"hl2", nullptr, (h + l) / 2},
      {"hlc3 - ohlc4", nullptr, (h + l + c) / 3 - (o + h + l + c) / 4},
      {"close * k + offset", Json{{"k", 2}, {"offset", "1.5"}}, c * 2 + 1.5},
      {"close.shift(n)", Json{{"n", 1}}, frame.close[last - 1]},
      {"close >= close", nullptr, 1.0},
      {"close == close + 0.0000000001", nullptr, 1.0},
      {"close <= open - 1000", nullptr, 0.0},
      {"close / 0", nullptr, NaN},
      {"1.5e1 + .5", nullptr, 15.5},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.text);
    IndicatorCache cache;
    // The null resolver is enough since no row calls an indicator; hl2, hlc3 and ohlc4 come from
    // the frame's own columns.
    const auto got = DerivedExpression::parse(c2.text, c2.params)->evaluate(frame, cache, nullptr);
    ASSERT_TRUE(got);
    if (std::isnan(c2.want)) EXPECT_TRUE(std::isnan(got->back()));
    else EXPECT_NEAR(got->back(), c2.want, 1e-9);
  }
}

// "1+1+...+1" with n ones: 2n - 1 values and operations.
std::string many_ones(int n) {
  // Each value and operator is one character, so character and item counts agree: 600 ones make
  // 1199 items, and the refusal falls on item 1001, at position 1001.
  std::string text = "1";
  for (int i = 1; i < n; ++i) text += "+1";
  return text;
}

TEST(DerivedExpression, TextOutsideTheGrammarIsRefusedWithItsPosition) {
  struct Case {
    std::string text;
    std::size_t position;
    const char* message;
    Json params = nullptr;
  };
  // Positions count from 1, and text that ends too early is reported one past its end: "close +"
  // has 7 characters and gives 8. An unclosed bracket is reported where it opens, hence 4 for
  // "abs((close - open)". The sign '≥' is quoted whole although it takes several bytes in UTF-8.
  // Of 100 nested brackets, the 66th is the one refused.
  const Case cases[] = {
      {"foo + 1", 1, "unknown name 'foo'"},
      {"close * rsi2", 9, "unknown name 'rsi2'"},
      {"__import__(os)", 1, "unknown name '__import__'"},
      {"close + 'x'", 9, "unexpected character '''"},
      {"(close - open", 1, "'(' is never closed"},
      {"abs((close - open)", 4, "'(' is never closed"},
      {"close +", 8, "expected a value after '+'"},
      {"(close *) - 1", 9, "expected a value after '*'"},
      {"close > ", 9, "expected a value after '>'"},
      {"", 1, "the expression is empty"},
      {"   ", 4, "the expression is empty"},
      {"close close", 7, "unexpected 'close'"},
      {"close )", 7, "unexpected ')'"},
      {"close $ 1", 7, "unexpected character '$'"},
      {"close ≥ 1", 7, "unexpected character '≥'"},
      {"close = 1", 7, "unexpected '=' (compare with '==')"},
      {"1 < close < 2", 11, "comparisons cannot be chained"},
      {"close.median()", 7, "unknown method 'median' (shift or rolling)"},
      {"close.rolling(5)", 17, "expected .min(), .max() or .mean() after rolling(5), found the end"},
      {"close.rolling(5).sum()", 18, "unknown rolling method 'sum' (min, max or mean)"},
      {"close.rolling(0).min()", 15, "rolling needs a whole number of bars from 1 to 100000, got 0"},
      {"close.shift(1.5)", 13, "shift needs a whole number of bars from 0 to 100000, got 1.5"},
      {"close.shift(-1)", 13, "expected the number of bars of shift, found '-'"},
      {"atr(14, 3)", 9, "atr takes 1 length"},
      {"atr", 4, "expected '(' after 'atr'"},
      {"abs()", 5, "abs needs one value"},
      {"close * k", 9, "parameter 'k' is not a number", Json{{"k", "abc"}}},
      {"1e999", 1, "invalid number '1e999'"},
      {std::string(100, '(') + "1" + std::string(100, ')'), 66, "the expression is nested too deeply"},
      {many_ones(600), 1001, "the expression is too long (at most 1000 values and operations)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // Must throw, so the next line is reached only when the text was accepted. An exception of
      // another type is not caught here and ends the test.
      DerivedExpression::parse(c.text, c.params);
      ADD_FAILURE() << "parsed";
    } catch (const ExpressionError& e) {
      EXPECT_EQ(e.position(), c.position);
      EXPECT_EQ(std::string(e.what()), "Invalid expression at " + std::to_string(c.position) + ": " + c.message);
    }
  }
}

TEST(DerivedExpression, IndicatorCallsShareTheEvaluationCache) {
  const CandleFrame frame = test::golden_frame(40);
  const auto resolver = standard_indicator_resolver();
  IndicatorCache cache;
  // The counter is read before the first evaluation and compared by difference, so earlier
  // computations do not matter.
  const std::uint64_t before = indicator_computation_count();
  const auto a = DerivedExpression::parse("atr(14) * 3")->evaluate(frame, cache, resolver.get());
  const auto b = resolve_side(frame, Json{{"type", "indicator"}, {"indicator", "atr"}, {"params", {{"length", 14}}}},
                              cache, resolver.get());
  // One computation for two users: the expression and the rule side ask for atr with length 14 on
  // the same frame and cache, so the second finds the first one's result. Without sharing the
  // difference would be 2.
  EXPECT_EQ(indicator_computation_count() - before, 1u);
  ASSERT_TRUE(a && b);
  EXPECT_DOUBLE_EQ(a->back(), b->back() * 3);
  // Lengths fill the indicator's length parameters in table order.
  const auto macd = DerivedExpression::parse("macd(5, 13, 3)")->evaluate(frame, cache, resolver.get());
  // The same lengths given by name: 5 is fast, 13 is slow and 3 is signal. Neither side names an
  // output, so the default one is compared.
  const auto side = resolve_side(
      frame, Json{{"type", "indicator"}, {"indicator", "macd"}, {"params", {{"fast", 5}, {"slow", 13}, {"signal", 3}}}},
      cache, resolver.get());
  ASSERT_TRUE(macd && side);
  EXPECT_DOUBLE_EQ(macd->back(), side->back());
}

}  // namespace
}  // namespace kestrelvane
