// Derived rule sides: a small arithmetic language over the bar frame, parsed
// once when a configuration is loaded and evaluated on every rule evaluation.
// Nothing but this grammar is ever run:
//
//   expression := sum [("<" | "<=" | ">" | ">=" | "==") sum]      comparisons give 1 or 0
//   sum        := term (("+" | "-") term)*
//   term       := unary (("*" | "/") unary)*
//   unary      := ("-" | "+") unary | postfix
//   postfix    := primary ("." "shift" "(" n ")" | "." "rolling" "(" n ")" "." ("min" | "max" | "mean") "(" ")")*
//   primary    := number | column | parameter | "abs" "(" expression ")"
//               | indicator "(" [n ("," n)*] ")" | "(" expression ")"
//
// Columns are open, high, low, close, volume, hl2, hlc3 and ohlc4; a parameter
// is a numeric entry of the side's `params`; an indicator is a name of the
// engine's indicator table, its positional numbers filling the indicator's
// lengths in table order (atr(14), macd(12, 26, 9)), its default output used.
// `shift(n)` moves values n bars later; `rolling(n)` is the window of the n
// bars ending at each bar (a missing value in it makes the result missing).
// A missing value anywhere gives a missing result; a division by zero gives a
// missing value; "==" holds within 1e-09, like the rule operator.
//
// A parsed expression is immutable and may be evaluated on several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "data/candle_frame.h"
#include "strategy/indicator_cache.h"
#include "strategy/indicator_keys.h"
#include "strategy/indicator_resolver.h"
#include "strategy/price_columns.h"

namespace kestrelvane {

// A text outside the grammar. what() reads "Invalid expression at 12: unknown
// name 'foo'", the position counting characters from 1 (one past the end for
// a text that stops too early).
class ExpressionError : public std::invalid_argument {
 public:
  ExpressionError(std::size_t position, const std::string& message);
  std::size_t position() const { return position_; }

 private:
  std::size_t position_;
};

class DerivedExpression {
 public:
  // Parses `text`; `params` (a map, or null) supplies the named constants.
  // Throws ExpressionError.
  static std::shared_ptr<const DerivedExpression> parse(std::string_view text, const Json& params = nullptr);

  const std::string& text() const { return text_; }

  // How many bars before a bar its value reads; a frame needs lookback() + 1
  // bars before the expression has a value.
  std::size_t lookback() const { return lookback_; }

  // The expression's series over `frame` (time-ordered), computed for the bars
  // from `first` to the last; bars before `first` are missing. Nothing when the
  // frame has too few bars or an indicator it calls gives no result. Indicator
  // computations go through `cache` (shared with indicator sides) and `resolver`.
  std::optional<Series> evaluate(const CandleFrame& frame, IndicatorCache& cache, const IndicatorResolver* resolver,
                                 std::size_t first = 0) const;

  // The value at `bar` alone (NaN: missing there, or a bar outside the
  // frame), under the same conditions as `evaluate`. Reads the price
  // columns and the cached indicator outputs in place: after the first call
  // with a resolver it makes no text, map or allocation of its own.
  std::optional<double> value_at(const CandleFrame& frame, IndicatorCache& cache, const IndicatorResolver* resolver,
                                 long long bar) const;

  enum class Op : unsigned char {
    Number, Column, Indicator, Negate, Abs, Add, Subtract, Multiply, Divide,
    Less, LessEqual, Greater, GreaterEqual, Equal, Shift, RollingMin, RollingMax, RollingMean
  };
  struct Node {
    Op op = Op::Number;
    int left = -1;   // operand (unary, shift, rolling) or left operand
    int right = -1;  // right operand of a binary node
    double number = 0.0;
    PriceColumn column = PriceColumn::Close;
    std::size_t bars = 0;  // shift or window length
    std::size_t call = 0;  // index into calls_
  };
  struct IndicatorCall {
    std::string name;  // lower case, a name of the engine's table
    Json params;       // the lengths given, by parameter name
    // Its merged parameters, cache key and prepared computation for the
    // resolver it was last evaluated with.
    IndicatorSideKeysSlot keys;
  };

 private:
  friend class ExpressionParser;
  DerivedExpression() = default;

  // Each call's output over `frame` through `cache` (computed on a miss), in
  // `out`; false when one gives no result.
  bool resolve_calls(const CandleFrame& frame, IndicatorCache& cache, const IndicatorResolver& resolver,
                     const Series** out) const;
  // The call's keys for `resolver`, worked out on first use.
  static std::shared_ptr<const IndicatorSideKeys> keys_of(const IndicatorCall& call, const IndicatorResolver& resolver);

  std::string text_;
  std::vector<Node> nodes_;
  std::vector<IndicatorCall> calls_;
  int root_ = -1;
  std::size_t lookback_ = 0;
};

}  // namespace kestrelvane
