/*
 * Turns the text of a derived side into numbers per bar. The text is split into tokens, and a
 * recursive descent parser turns these into a flat node table in which operands stand before the
 * operations that use them, next to a list of the indicator calls. Each node's lookback, the
 * earlier bars it reaches, is summed up on the way, and the root's becomes that of the expression.
 * Evaluation first resolves the calls to series held by the cache, then walks the table from the
 * root: `evaluate` for a range of bars, `value_at` for a single one. The two walkers share one set
 * of rules for missing values and rounding, so a change to one has to be made in the other.
 */
#include "strategy/derived_expression.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "strategy/indicator_engine.h"

namespace kestrelvane {

namespace {

// Stands for a missing value: a bar before the first, a window with a gap, a division by zero.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// An absolute distance, used by `==` alone: 0.1 + 0.2 == 0.3 holds, while `<=` and `>=` compare
// exactly.
constexpr double EQUAL_TOLERANCE = 1e-09;
// Deeper nesting and longer expressions are refused before parsing or
// evaluating them (both recursive) can exhaust the stack.
constexpr int MAX_DEPTH = 64;
// Needed besides the depth limit: 1 + 1 + 1 ... parses in a loop at one depth, yet each `+` makes
// the tree one level deeper for the evaluators.
constexpr std::size_t MAX_NODES = 1000;
// Longer windows than any stored history are refused (and keep the bar
// arithmetic far from overflow).
constexpr double MAX_BARS = 100000;

// Whole-number parameters of an indicator that are not lengths.
bool is_length_parameter(const std::string& name) {
  // An expression cannot set the parameters named here. A new whole-number setting that is no
  // length has to join them, or `name` would take it as a positional argument.
  return name != "drift" && name != "offset" && name != "ddof" && name != "initial" && name != "divisor";
}

enum class Tok { End, Number, Name, Plus, Minus, Star, Slash, LParen, RParen, Dot, Comma, Less, LessEq, Greater,
                 GreaterEq, EqualEq };

// `text` is a view into the expression handed to the tokenizer, so a token is good only as long as
// that string.
struct ExprToken {
  Tok kind = Tok::End;
  std::size_t pos = 0;  // from 1
  std::string_view text;
  double number = 0.0;
};

// Plain ASCII ranges, so the answer depends neither on the locale nor on whether char is signed.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// The list ends with an End token placed one past the text, which lets the parser look ahead
// without a bounds check. "a<=b" gives Name, LessEq, Name and End at 5.
std::vector<ExprToken> tokenize(std::string_view s) {
  std::vector<ExprToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    ExprToken t;
    t.pos = i + 1;
    // A leading dot starts a number only before a digit: `.5` is a number, the dot of `.shift` a
    // token of its own.
    if (is_decimal_digit(c) || (c == '.' && i + 1 < s.size() && is_decimal_digit(s[i + 1]))) {
      std::size_t j = i;
      while (j < s.size() && is_decimal_digit(s[j])) ++j;
      // The dot belongs to the number only when a digit follows, so `5.shift(1)` splits into 5, a
      // dot and a name.
      if (j + 1 < s.size() && s[j] == '.' && is_decimal_digit(s[j + 1])) {
        ++j;
        while (j < s.size() && is_decimal_digit(s[j])) ++j;
      }
      // Without a digit after it the `e` is left for the next token: `1e-3` is one number, `2e` is
      // the number 2 and the name e.
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && is_decimal_digit(s[k])) {
          while (k < s.size() && is_decimal_digit(s[k])) ++k;
          j = k;
        }
      }
      t.kind = Tok::Number;
      t.text = s.substr(i, j - i);
      auto [end, ec] = std::from_chars(s.data() + i, s.data() + j, t.number);
      // A number too large for a double, such as 1e999, ends here as an error instead of entering
      // the table as infinity.
      if (ec != std::errc() || end != s.data() + j || !std::isfinite(t.number))
        throw ExpressionError(t.pos, "invalid number '" + std::string(t.text) + "'");
      out.push_back(t);
      i = j;
      continue;
    }
    if (is_name_start(c)) {
      std::size_t j = i + 1;
      while (j < s.size() && (is_name_start(s[j]) || is_decimal_digit(s[j]))) ++j;
      t.kind = Tok::Name;
      t.text = s.substr(i, j - i);
      out.push_back(t);
      i = j;
      continue;
    }
    std::size_t len = 1;
    switch (c) {
      case '+': t.kind = Tok::Plus; break;
      case '-': t.kind = Tok::Minus; break;
      case '*': t.kind = Tok::Star; break;
      case '/': t.kind = Tok::Slash; break;
      case '(': t.kind = Tok::LParen; break;
      case ')': t.kind = Tok::RParen; break;
      case '.': t.kind = Tok::Dot; break;
      case ',': t.kind = Tok::Comma; break;
      case '<':
        if (i + 1 < s.size() && s[i + 1] == '=') t.kind = Tok::LessEq, len = 2;
        else t.kind = Tok::Less;
        break;
      case '>':
        if (i + 1 < s.size() && s[i + 1] == '=') t.kind = Tok::GreaterEq, len = 2;
        else t.kind = Tok::Greater;
        break;
      case '=':
        if (i + 1 < s.size() && s[i + 1] == '=') {
          t.kind = Tok::EqualEq, len = 2;
          break;
        }
        throw ExpressionError(t.pos, "unexpected '=' (compare with '==')");
      default: {
        // Show the whole character, not one byte of it.
        std::size_t n = 1;
        // The lead byte of a UTF-8 sequence tells its length: 0xE2 means 3 bytes. `substr` stops
        // at the end of the text, so a sequence cut short is shown as far as it goes.
        const auto lead = static_cast<unsigned char>(c);
        if (lead >= 0xC0) n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        throw ExpressionError(t.pos, "unexpected character '" + std::string(s.substr(i, n)) + "'");
      }
    }
    t.text = s.substr(i, len);
    out.push_back(t);
    i += len;
  }
  ExprToken end;
  end.pos = s.size() + 1;
  out.push_back(end);
  return out;
}

std::string quoted(const ExprToken& t) { return "'" + std::string(t.text) + "'"; }

}  // namespace

ExpressionError::ExpressionError(std::size_t position, const std::string& message)
    : std::invalid_argument("Invalid expression at " + std::to_string(position) + ": " + message),
      position_(position) {}

// Recursive descent over the token list; builds the node table bottom-up.
class ExpressionParser {
 public:
  ExpressionParser(std::string_view text, const Json& params) : tokens_(tokenize(text)), params_(params) {
    out_ = std::shared_ptr<DerivedExpression>(new DerivedExpression());
    out_->text_ = std::string(text);
  }

  // The whole text has to be used up: in "close 5" the expression ends after close, and the 5 left
  // over is an error.
  std::shared_ptr<const DerivedExpression> run() {
    if (peek().kind == Tok::End) throw ExpressionError(peek().pos, "the expression is empty");
    out_->root_ = expression(0);
    if (peek().kind != Tok::End) throw ExpressionError(peek().pos, "unexpected " + quoted(peek()));
    out_->lookback_ = lookbacks_[static_cast<std::size_t>(out_->root_)];
    return out_;
  }

 private:
  using Op = DerivedExpression::Op;
  using Node = DerivedExpression::Node;

  // The token list does not change after construction, so a reference from `peek` or `take` stays
  // good while the parser moves on. The rules rely on this when they name an operator or an open
  // parenthesis in a later error.
  const ExprToken& peek() const { return tokens_[at_]; }
  // Called only once the current token is known not to be End, which keeps `at_` inside the list.
  const ExprToken& take() { return tokens_[at_++]; }
  bool accept(Tok kind) {
    if (peek().kind != kind) return false;
    ++at_;
    return true;
  }
  void expect(Tok kind, const char* what) {
    if (!accept(kind)) throw unexpected(std::string("expected ") + what);
  }
  ExpressionError unexpected(const std::string& wanted) const {
    const ExprToken& t = peek();
    return ExpressionError(t.pos, wanted + (t.kind == Tok::End ? ", found the end" : ", found " + quoted(t)));
  }

  // Adds a node and its lookback under the same index. Operands are added before the node that
  // refers to them, so indices point backwards and the table cannot hold a cycle. Every caller has
  // taken a token by then, which makes `at_ - 1` valid.
  int add(Node node, std::size_t lookback) {
    if (out_->nodes_.size() == MAX_NODES)
      throw ExpressionError(tokens_[at_ - 1].pos, "the expression is too long (at most " + std::to_string(MAX_NODES) +
                                                      " values and operations)");
    out_->nodes_.push_back(node);
    lookbacks_.push_back(lookback);
    return static_cast<int>(out_->nodes_.size() - 1);
  }
  std::size_t lookback(int node) const { return lookbacks_[static_cast<std::size_t>(node)]; }

  int binary(Op op, int l, int r) {
    Node n;
    n.op = op;
    n.left = l;
    n.right = r;
    // Both operands are read at the same bar, so the longer reach decides: close.shift(3) -
    // close.shift(1) needs 3 earlier bars.
    return add(n, std::max(lookback(l), lookback(r)));
  }

  static std::optional<Op> comparison(Tok kind) {
    switch (kind) {
      case Tok::Less: return Op::Less;
      case Tok::LessEq: return Op::LessEqual;
      case Tok::Greater: return Op::Greater;
      case Tok::GreaterEq: return Op::GreaterEqual;
      case Tok::EqualEq: return Op::Equal;
      default: return std::nullopt;
    }
  }

  // The loosest level: one sum, or two sums with a comparison between them. Parentheses and `abs`
  // come back here one level deeper, so a comparison inside them can be an operand: (close > 5) *
  // 2.
  int expression(int depth) {
    if (depth > MAX_DEPTH) throw ExpressionError(peek().pos, "the expression is nested too deeply");
    int left = sum(depth);
    if (auto op = comparison(peek().kind)) {
      const ExprToken& t = take();
      int right = operand(t, depth, &ExpressionParser::sum);
      left = binary(*op, left, right);
      // Without this check a second comparison would end the expression and be reported merely as
      // an unexpected token.
      if (comparison(peek().kind)) throw ExpressionError(peek().pos, "comparisons cannot be chained");
    }
    return left;
  }

  // The operand after an operator token, with the error a missing one deserves.
  int operand(const ExprToken& op, int depth, int (ExpressionParser::*rule)(int)) {
    // Catches the tokens that show the operand was left out, so that the message can name the
    // operator. Other misplaced tokens fall through to `primary`, which reports them.
    if (peek().kind == Tok::End || peek().kind == Tok::RParen || peek().kind == Tok::Comma)
      throw ExpressionError(peek().pos, "expected a value after " + quoted(op));
    return (this->*rule)(depth);
  }

  int sum(int depth) {
    int left = term(depth);
    // Looping instead of recursing groups from the left: 10 - 4 - 3 is (10 - 4) - 3 = 3.
    while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
      const ExprToken& t = take();
      left = binary(t.kind == Tok::Plus ? Op::Add : Op::Subtract, left, operand(t, depth, &ExpressionParser::term));
    }
    return left;
  }

  // Binds tighter than `sum`, which asks for a whole term on each side: 2 + 3 * 4 is 14.
  int term(int depth) {
    int left = unary(depth);
    while (peek().kind == Tok::Star || peek().kind == Tok::Slash) {
      const ExprToken& t = take();
      left = binary(t.kind == Tok::Star ? Op::Multiply : Op::Divide, left,
                    operand(t, depth, &ExpressionParser::unary));
    }
    return left;
  }

  int unary(int depth) {
    // Signs recurse here without passing through `expression`, so a long run of them needs its own
    // depth check.
    if (depth > MAX_DEPTH) throw ExpressionError(peek().pos, "the expression is nested too deeply");
    if (peek().kind == Tok::Minus || peek().kind == Tok::Plus) {
      const ExprToken& t = take();
      int inner = operand(t, depth + 1, &ExpressionParser::unary);
      // A plus sign adds no node and so does not count towards MAX_NODES.
      if (t.kind == Tok::Plus) return inner;
      Node n;
      n.op = Op::Negate;
      n.left = inner;
      return add(n, lookback(inner));
    }
    // Methods bind tighter than a sign: -close.shift(1) negates the shifted value.
    return postfix(primary(depth));
  }

  // A whole number of bars from a number or a parameter.
  std::size_t bars(const char* what, std::size_t minimum) {
    // Takes a single number or parameter name, not an expression. A literal minus sign is refused
    // at this point, since it is a token of its own.
    const ExprToken& t = peek();
    std::optional<double> v;
    if (t.kind == Tok::Number) v = t.number;
    else if (t.kind == Tok::Name) v = parameter(t);
    if (!v) throw unexpected(std::string("expected the number of bars of ") + what);
    take();
    // Parameters can be fractional or negative, so the range is checked for them too. This keeps
    // `shift` from reading later bars and makes the cast below exact.
    if (*v != std::floor(*v) || *v < static_cast<double>(minimum) || *v > MAX_BARS)
      throw ExpressionError(t.pos, std::string(what) + " needs a whole number of bars from " +
                                       std::to_string(minimum) + " to " + std::to_string(static_cast<long>(MAX_BARS)) +
                                       ", got " + std::string(t.text));
    return static_cast<std::size_t>(*v);
  }

  // Methods apply from left to right, each wrapping the node made so far, and their lookbacks add
  // up: close.shift(2).rolling(5).max() needs 2 + 4 = 6 earlier bars.
  int postfix(int node) {
    while (accept(Tok::Dot)) {
      if (peek().kind != Tok::Name) throw unexpected("expected a method name after '.'");
      const ExprToken& method = take();
      if (method.text == "shift") {
        expect(Tok::LParen, "'(' after shift");
        const std::size_t n = bars("shift", 0);
        expect(Tok::RParen, "')'");
        Node s;
        s.op = Op::Shift;
        s.left = node;
        s.bars = n;
        node = add(s, lookback(node) + n);
      } else if (method.text == "rolling") {
        expect(Tok::LParen, "'(' after rolling");
        // The minimum of 1 also keeps the unsigned `n - 1` of the lookback from wrapping around.
        const std::size_t n = bars("rolling", 1);
        expect(Tok::RParen, "')'");
        // A window alone is no value. It shares one node with the method that reduces it, so the
        // method has to follow at once.
        if (!accept(Tok::Dot) || peek().kind != Tok::Name)
          throw unexpected("expected .min(), .max() or .mean() after rolling(" + std::to_string(n) + ")");
        const ExprToken& agg = take();
        Node r;
        r.left = node;
        r.bars = n;
        if (agg.text == "min") r.op = Op::RollingMin;
        else if (agg.text == "max") r.op = Op::RollingMax;
        else if (agg.text == "mean") r.op = Op::RollingMean;
        else throw ExpressionError(agg.pos, "unknown rolling method " + quoted(agg) + " (min, max or mean)");
        expect(Tok::LParen, "'('");
        expect(Tok::RParen, "')'");
        // The window includes the current bar, hence one less than its length.
        node = add(r, lookback(node) + n - 1);
      } else {
        throw ExpressionError(method.pos, "unknown method " + quoted(method) + " (shift or rolling)");
      }
    }
    return node;
  }

  // The side's parameter `t` names, when it is one and holds a number.
  std::optional<double> parameter(const ExprToken& t) const {
    // Nothing means that no parameter has this name, and the caller goes on to its own error. A
    // parameter that exists but holds a boolean or anything else that is not a finite number
    // throws here instead.
    if (!params_.is_object()) return std::nullopt;
    auto it = params_.find(std::string(t.text));
    if (it == params_.end()) return std::nullopt;
    auto v = it->is_boolean() ? std::nullopt : to_decimal(*it);
    if (!v || !std::isfinite(*v)) throw ExpressionError(t.pos, "parameter " + quoted(t) + " is not a number");
    return v;
  }

  int primary(int depth) {
    const ExprToken& t = peek();
    switch (t.kind) {
      case Tok::Number: {
        take();
        Node n;
        // Leaves `op` untouched and so relies on Number being what a fresh Node carries; `name`
        // does the same for parameters.
        n.number = t.number;
        return add(n, 0);
      }
      case Tok::LParen: {
        take();
        // Parentheses leave no node behind; they only decide which node is built first.
        int inner = expression(depth + 1);
        if (!accept(Tok::RParen)) {
          if (peek().kind == Tok::End) throw ExpressionError(t.pos, "'(' is never closed");
          throw unexpected("expected ')'");
        }
        return inner;
      }
      case Tok::Name: return name(depth);
      case Tok::End: throw ExpressionError(t.pos, "expected a value, found the end");
      default: throw ExpressionError(t.pos, "expected a value, found " + quoted(t));
    }
  }

  int name(int depth) {
    // What follows the name decides where it is looked up: with a `(` it is `abs` or an indicator,
    // without one a price column or a parameter. A parameter may therefore share its name with an
    // indicator.
    const ExprToken& t = take();
    const std::string id(t.text);
    const bool call = peek().kind == Tok::LParen;
    if (!call) {
      // Columns come first, so a parameter named like a column is not reachable.
      if (auto column = price_column(id)) {
        Node n;
        n.op = Op::Column;
        n.column = *column;
        return add(n, 0);
      }
      if (auto v = parameter(t)) {
        Node n;
        n.number = *v;
        return add(n, 0);
      }
      // A known function without its parentheses gets a message of its own, placed where the `(`
      // was expected.
      if (id == "abs" || INDICATOR_DEFAULTS().contains(id))
        throw ExpressionError(peek().pos, "expected '(' after " + quoted(t));
      throw ExpressionError(t.pos, "unknown name " + quoted(t));
    }
    const ExprToken& open = take();
    if (id == "abs") {
      if (peek().kind == Tok::RParen) throw ExpressionError(peek().pos, "abs needs one value");
      int inner = expression(depth + 1);
      if (!accept(Tok::RParen)) {
        if (peek().kind == Tok::End) throw ExpressionError(open.pos, "'(' is never closed");
        throw unexpected("expected ')'");
      }
      Node n;
      n.op = Op::Abs;
      n.left = inner;
      return add(n, lookback(inner));
    }
    const Json& table = INDICATOR_DEFAULTS();
    if (!table.contains(id)) throw ExpressionError(t.pos, "unknown name " + quoted(t));
    // Arguments have no names: the first goes to the first length in the order `items()` yields
    // the defaults, and so on. Changing the keys or their order in the table changes what stored
    // expressions mean.
    std::vector<std::string> lengths;
    for (const auto& [key, value] : table.at(id).items())
      if (value.is_number_integer() && is_length_parameter(key)) lengths.push_back(key);
    // Holds only the arguments that were written, so `params` stays empty for a call with `()`.
    // `keys_of` passes it to the resolver for merging.
    DerivedExpression::IndicatorCall indicator{id, Json::object(), {}};
    std::size_t given = 0;
    if (peek().kind != Tok::RParen) {
      do {
        const ExprToken& arg = peek();
        // Checked before the argument is read, so that `lengths[given]` exists. An indicator
        // without lengths refuses any argument.
        if (given == lengths.size())
          throw ExpressionError(arg.pos, id + " takes " + std::to_string(lengths.size()) +
                                             (lengths.size() == 1 ? " length" : " lengths"));
        indicator.params[lengths[given++]] = static_cast<long long>(bars(id.c_str(), 1));
      } while (accept(Tok::Comma));
    }
    if (!accept(Tok::RParen)) {
      if (peek().kind == Tok::End) throw ExpressionError(open.pos, "'(' is never closed");
      throw unexpected("expected ')' or ','");
    }
    out_->calls_.push_back(std::move(indicator));
    Node n;
    n.op = Op::Indicator;
    n.call = out_->calls_.size() - 1;
    // Counts as no lookback: the bars an indicator needs to warm up are not part of `lookback_`.
    return add(n, 0);
  }

  std::vector<ExprToken> tokens_;
  std::size_t at_ = 0;
  const Json& params_;
  std::shared_ptr<DerivedExpression> out_;
  // Runs parallel to the node table and is needed only while parsing; the finished expression
  // keeps the root's entry alone.
  std::vector<std::size_t> lookbacks_;
};

// The parser lives for this call only, since it holds views into `text` and a reference to
// `params`. The expression keeps its own copy of the text.
std::shared_ptr<const DerivedExpression> DerivedExpression::parse(std::string_view text, const Json& params) {
  return ExpressionParser(text, params).run();
}

namespace {

using Op = DerivedExpression::Op;
using Node = DerivedExpression::Node;

// Evaluates nodes over a range of bars [from, to); bars before the first are missing.
struct Evaluator {
  const std::vector<Node>& nodes;
  const CandleFrame& frame;
  const std::vector<const Series*>& calls;

  // Returns one value per bar, `out[k]` for bar `from + k`. Shifts and windows can push `from`
  // below zero, and those bars stay NaN. `to` starts at the frame's size and only shrinks, so no
  // upper bound is checked.
  std::vector<double> run(int index, long long from, long long to) const {
    const Node& node = nodes[static_cast<std::size_t>(index)];
    const auto len = static_cast<std::size_t>(to - from);
    std::vector<double> out(len, NaN);
    switch (node.op) {
      case Op::Number: std::fill(out.begin(), out.end(), node.number); break;
      case Op::Column:
        // The test is made on the signed sum. For a negative `from` the unsigned sum wraps back to
        // the right bar: from -2 and k 3 give bar 1.
        for (std::size_t k = 0; k < len; ++k)
          if (from + static_cast<long long>(k) >= 0)
            out[k] = price_at(frame, node.column, static_cast<std::size_t>(from) + k);
        break;
      case Op::Indicator: {
        const Series& s = *calls[node.call];
        for (std::size_t k = 0; k < len; ++k)
          if (from + static_cast<long long>(k) >= 0) out[k] = s[static_cast<std::size_t>(from) + k];
        break;
      }
      case Op::Negate:
      case Op::Abs: {
        out = run(node.left, from, to);
        for (double& v : out) v = node.op == Op::Negate ? -v : std::fabs(v);
        break;
      }
      case Op::Shift: {
        const auto n = static_cast<long long>(node.bars);
        // Moves the range instead of the values: bars 10 to 19 shifted by 3 are read from bars 7
        // to 16.
        out = run(node.left, from - n, to - n);
        break;
      }
      case Op::RollingMin:
      case Op::RollingMax:
      case Op::RollingMean: {
        const std::size_t n = node.bars;
        // Reads n - 1 bars more at the front, so that the window of `out[k]` is in[k] to in[k + n
        // - 1]. With n = 3 and from = 10, in[0] is bar 8 and out[0] covers bars 8, 9 and 10.
        const std::vector<double> in = run(node.left, from - static_cast<long long>(n) + 1, to);
        for (std::size_t k = 0; k < len; ++k) {
          double acc = node.op == Op::RollingMean ? 0.0 : in[k];
          bool missing = false;
          // Each window is added up anew from its oldest bar, as PointEvaluator does. A running
          // sum would be faster but round differently, and the two could then disagree. One
          // missing bar makes the whole window missing.
          for (std::size_t j = k; j < k + n && !missing; ++j) {
            const double v = in[j];
            if (std::isnan(v)) missing = true;
            else if (node.op == Op::RollingMin) acc = std::min(acc, v);
            else if (node.op == Op::RollingMax) acc = std::max(acc, v);
            else acc += v;
          }
          if (!missing) out[k] = node.op == Op::RollingMean ? acc / static_cast<double>(n) : acc;
        }
        break;
      }
      default: {
        const std::vector<double> l = run(node.left, from, to);
        const std::vector<double> r = run(node.right, from, to);
        for (std::size_t k = 0; k < len; ++k) {
          const double a = l[k], b = r[k];
          // Has to come before the comparisons: with a NaN they would yield 0, turning "unknown"
          // into "false".
          if (std::isnan(a) || std::isnan(b)) continue;
          switch (node.op) {
            case Op::Add: out[k] = a + b; break;
            case Op::Subtract: out[k] = a - b; break;
            case Op::Multiply: out[k] = a * b; break;
            case Op::Divide: out[k] = b == 0.0 ? NaN : a / b; break;
            // Comparisons give 1 or 0 as ordinary numbers, which later arithmetic can use.
            case Op::Less: out[k] = a < b; break;
            case Op::LessEqual: out[k] = a <= b; break;
            case Op::Greater: out[k] = a > b; break;
            case Op::GreaterEqual: out[k] = a >= b; break;
            case Op::Equal: out[k] = std::fabs(a - b) < EQUAL_TOLERANCE; break;
            default: break;
          }
        }
      }
    }
    return out;
  }
};

}  // namespace

// Fills `out`, which needs a slot for each call, with pointers to series owned by the cache; they
// are of use only while it keeps them. On false, `out` may be partly filled and must not be read.
bool DerivedExpression::resolve_calls(const CandleFrame& frame, IndicatorCache& cache,
                                      const IndicatorResolver& resolver, const Series** out) const {
  const std::size_t n = frame.size();
  // Two calls of the same kind (two EMAs of the close) may be computed in one
  // pass: the expression's first two calls are offered to the cache as a pair.
  std::shared_ptr<const IndicatorSideKeys> first_two[2];
  if (calls_.size() >= 2) {
    first_two[0] = keys_of(calls_[0], resolver);
    first_two[1] = keys_of(calls_[1], resolver);
    // The pointers handed over share ownership of the whole keys object while pointing at its
    // `base_key`, so the text lives as long as anyone holds them, without a copy.
    const auto& [a, b] = first_two;
    cache.add_pair(*a, std::shared_ptr<const std::string>(a, &a->base_key), *b,
                   std::shared_ptr<const std::string>(b, &b->base_key), frame, resolver);
  }
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    const IndicatorCall& call = calls_[i];
    // Reuses the keys already fetched for the pair. With a single call no pair was made, and they
    // are fetched here.
    auto keys = i < 2 && first_two[i] ? std::move(first_two[i]) : keys_of(call, resolver);
    // The series stay where they are while later calls add entries: an
    // entry's outputs move with it, their values do not.
    const IndicatorOutputs& outputs =
        cache.outputs_for(*keys, std::shared_ptr<const std::string>(keys, &keys->base_key), frame, resolver);
    if (outputs.empty()) return false;
    const Series* s = resolver.pick_default(outputs, call.name);
    // The evaluators index the series by bar of the frame without looking at its length, so one of
    // another length is refused.
    if (!s || s->size() != n) return false;
    out[i] = s;
  }
  return true;
}

std::shared_ptr<const IndicatorSideKeys> DerivedExpression::keys_of(const IndicatorCall& call,
                                                                    const IndicatorResolver& resolver) {
  // Keys belong to one resolver instance; when the slot has none for this one, they are built
  // again and stored.
  if (auto keys = call.keys.get(resolver.instance_id())) return keys;
  auto made = std::make_shared<IndicatorSideKeys>();
  made->resolver_id = resolver.instance_id();
  made->name = call.name;
  // Comes first, because the key, the prepared state and the tail length are all worked out from
  // the merged parameters.
  made->merged = resolver.merged_parameters(call.name, call.params);
  made->base_key = indicator_base_key(call.name, made->merged);
  made->base_hash = indicator_key_hash(made->base_key);
  made->prepared = resolver.prepare(call.name, made->merged);
  made->tail_bars = resolver.tail_bars(call.name, made->merged);
  call.keys.set(made);
  // Returns the keys just built rather than reading the slot again, so they fit this resolver
  // whatever the slot holds by then.
  return made;
}

// The result is as long as the frame, so its indices are bar numbers; those before `first` are NaN
// because they were not worked out. Nothing is returned when the expression cannot be evaluated on
// this frame at all.
std::optional<Series> DerivedExpression::evaluate(const CandleFrame& frame, IndicatorCache& cache,
                                                  const IndicatorResolver* resolver, std::size_t first) const {
  const std::size_t n = frame.size();
  // A lookback of 6 needs 7 bars, the current one included.
  if (n < lookback_ + 1 || first >= n) return std::nullopt;
  if (!calls_.empty() && !resolver) return std::nullopt;
  std::vector<const Series*> series(calls_.size());
  if (!calls_.empty() && !resolve_calls(frame, cache, *resolver, series.data())) return std::nullopt;
  const Evaluator ev{nodes_, frame, series};
  std::vector<double> tail = ev.run(root_, static_cast<long long>(first), static_cast<long long>(n));
  Series out(n, NaN);
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
  return out;
}

namespace {

// One bar at a time, the same arithmetic in the same order as Evaluator.
struct PointEvaluator {
  const std::vector<Node>& nodes;
  const CandleFrame& frame;
  // One pointer per call, indexed by `node.call`; may be null for an expression without calls, as
  // no node then reads it.
  const Series* const* calls;
  long long bars;  // of the frame

  // Recursion can step to bars before the first, which read as NaN at the columns and indicators.
  double at(int index, long long bar) const {
    const Node& node = nodes[static_cast<std::size_t>(index)];
    switch (node.op) {
      case Op::Number: return node.number;
      case Op::Column:
        return bar >= 0 && bar < bars ? price_at(frame, node.column, static_cast<std::size_t>(bar)) : NaN;
      case Op::Indicator: return bar >= 0 && bar < bars ? (*calls[node.call])[static_cast<std::size_t>(bar)] : NaN;
      case Op::Negate: return -at(node.left, bar);
      case Op::Abs: return std::fabs(at(node.left, bar));
      case Op::Shift: return at(node.left, bar - static_cast<long long>(node.bars));
      case Op::RollingMin:
      case Op::RollingMax:
      case Op::RollingMean: {
        const auto n = static_cast<long long>(node.bars);
        const long long from = bar - n + 1;
        // The oldest bar is read here and again by the loop, and nothing is remembered between
        // bars. Nested windows multiply: a minimum over 5 of a maximum over 10 reads its input 6 *
        // 11 = 66 times.
        double acc = node.op == Op::RollingMean ? 0.0 : at(node.left, from);
        for (long long j = from; j <= bar; ++j) {
          const double v = at(node.left, j);
          if (std::isnan(v)) return NaN;
          if (node.op == Op::RollingMin) acc = std::min(acc, v);
          else if (node.op == Op::RollingMax) acc = std::max(acc, v);
          else acc += v;
        }
        return node.op == Op::RollingMean ? acc / static_cast<double>(n) : acc;
      }
      default: {
        const double a = at(node.left, bar);
        const double b = at(node.right, bar);
        if (std::isnan(a) || std::isnan(b)) return NaN;
        switch (node.op) {
          case Op::Add: return a + b;
          case Op::Subtract: return a - b;
          case Op::Multiply: return a * b;
          case Op::Divide: return b == 0.0 ? NaN : a / b;
          case Op::Less: return a < b;
          case Op::LessEqual: return a <= b;
          case Op::Greater: return a > b;
          case Op::GreaterEqual: return a >= b;
          case Op::Equal: return std::fabs(a - b) < EQUAL_TOLERANCE;
          default: return NaN;
        }
      }
    }
  }
};

}  // namespace

// Two kinds of "no value" come back: nothing when the expression cannot be evaluated on this
// frame, and NaN when it can but this bar has no value or lies outside. Callers have to tell them
// apart.
std::optional<double> DerivedExpression::value_at(const CandleFrame& frame, IndicatorCache& cache,
                                                  const IndicatorResolver* resolver, long long bar) const {
  const std::size_t n = frame.size();
  // Measured against the frame, not against `bar`: an early bar of a long frame passes and gets
  // NaN where its lookback reaches before the start.
  if (n < lookback_ + 1) return std::nullopt;
  const auto bars = static_cast<long long>(n);
  if (calls_.empty()) return bar >= 0 && bar < bars ? PointEvaluator{nodes_, frame, nullptr, bars}.at(root_, bar) : NaN;
  if (!resolver) return std::nullopt;
  // An expression calls a handful of indicators; more take the heap.
  constexpr std::size_t kInline = 16;
  std::array<const Series*, kInline> inline_calls{};
  std::vector<const Series*> many;
  const Series** calls = inline_calls.data();
  // `many` is declared outside this block because `calls` points into it until the return.
  if (calls_.size() > kInline) {
    many.resize(calls_.size());
    calls = many.data();
  }
  if (!resolve_calls(frame, cache, *resolver, calls)) return std::nullopt;
  return bar >= 0 && bar < bars ? PointEvaluator{nodes_, frame, calls, bars}.at(root_, bar) : NaN;
}

}  // namespace kestrelvane
