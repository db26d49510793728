/*
 * Writes strategy records as JSON text and decides whether a text can become a strategy.
 * check_strategy_document tests size, nesting, syntax, field types, the rules and the indicator
 * names in that order and stops at the first failure, so each step can rely on the ones before it.
 * Syntax failures are reworded and given a line, column and character position. imported_fields
 * then picks from a document the parts worth storing, and format_strategy_document goes the other
 * way.
 */
#include "strategy/strategy_document.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Utils/text.h"
#include "strategy/indicator_engine.h"
#include "strategy/indicator_registry.h"
#include "strategy/signal_types.h"
#include "strategy/strategy_manager.h"

namespace kestrelvane {

namespace {

// Non-finite numbers become the text Python gives them; everything else is kept.
Json finite_copy(const Json& v) {
  // Integers are not number_float in this library, so they fall through to the last return
  // unchanged.
  if (v.is_number_float()) {
    const double x = v.get<double>();
    return std::isfinite(x) ? v : Json(py_float(x));
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = finite_copy(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(finite_copy(e));
    return out;
  }
  return v;
}

// Lets format_strategy_document skip the deep copy when all numbers are finite. Iterating over an
// object yields its values, so one loop serves maps and lists.
bool has_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (has_non_finite(e)) return true;
  return false;
}

// Code points in a UTF-8 prefix (continuation bytes are not counted).
std::size_t code_points(std::string_view bytes) {
  // A continuation byte has the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. An e with
  // acute accent is stored as C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so it
  // is one code point.
  return static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

std::string position_text(std::string_view text, std::size_t byte) {
  byte = std::min(byte, text.size());
  const std::string_view before = text.substr(0, byte);
  const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? code_points(before) + 1
                                                                  : code_points(before.substr(last_break + 1)) + 1;
  return ": line " + std::to_string(lines + 1) + " column " + std::to_string(column) + " (char " +
         std::to_string(code_points(before)) + ")";
}

// The parser's complaint, worded as what was expected.
std::string expectation(const std::string& what) {
  // The library puts "; expected X" last, after any quoted input, hence rfind. The 11 below is the
  // length of "; expected ".
  const auto expected_at = what.rfind("; expected ");
  const std::string expected = expected_at == std::string::npos ? "" : what.substr(expected_at + 11);
  if (what.find("invalid string") != std::string::npos) {
    if (what.find("control character") != std::string::npos) return "Invalid control character at";
    if (what.find("missing closing quote") != std::string::npos) return "Unterminated string starting at";
    if (what.find("surrogate") != std::string::npos) return "Invalid \\uXXXX escape";
    if (what.find("backslash") != std::string::npos || what.find("\\u") != std::string::npos) return "Invalid \\escape";
    if (what.find("UTF-8") != std::string::npos) return "Invalid UTF-8 text";
  }
  if (expected == "string literal") return "Expecting property name enclosed in double quotes";
  if (expected == "':'") return "Expecting ':' delimiter";
  // After a list element or map entry the parser names only the closing bracket as expected,
  // although a comma would do as well; the wording here names the comma.
  if (expected == "'}'" || expected == "']'") return "Expecting ',' delimiter";
  if (expected == "end of input") return "Extra data";
  return "Expecting value";
}

// The deepest nesting of lists and maps, read without parsing; stops counting
// once past the limit.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char ch : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string, and an escaped backslash does not escape the quote behind it.
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      // Brackets inside quoted text are no nesting and must not reach the counting below.
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      // The increment comes before the comparison: 32 open levels pass and the 33rd opening
      // bracket gives true.
      if (++depth > MAX_DOCUMENT_DEPTH) return true;
    } else if (ch == ']' || ch == '}') {
      // Held at 0 so that stray closing brackets, which the parse refuses later, cannot make room
      // for extra opening ones.
      depth = std::max(0, depth - 1);
    }
  }
  return false;
}

// The registry is asked with the name as written, the engine's map with the lower-case form, so a
// key in that map must be lower case to be found.
bool known_indicator(const std::string& name) {
  if (validate_indicator(name)) return true;
  const std::string lower = lower_text(name);
  return std::any_of(INDICATOR_MAP.begin(), INDICATOR_MAP.end(), [&](const auto& e) { return e.first == lower; });
}

// The first indicator side whose indicator nobody knows, as a message; with
// `each`, every such side goes to it and the answer is empty.
std::optional<std::string> unknown_indicator(const Json& engine,
                                             const std::function<void(std::string)>& each = nullptr) {
  // Goes through groups, rules and sides in a fixed order, left side before right, which settles
  // what the first unknown one is. Levels of the wrong shape are passed over without a message,
  // because only names are judged here.
  for (const OptionSignal group : SIGNAL_GROUPS) {
    const std::string name(option_signal_text(group));
    const auto g = engine.find(name);
    if (g == engine.end() || !g->is_object()) continue;
    const auto rules = g->find("rules");
    if (rules == g->end() || !rules->is_array()) continue;
    for (std::size_t r = 0; r < rules->size(); ++r) {
      const Json& rule = (*rules)[r];
      if (!rule.is_object()) continue;
      std::vector<const Json*> sides;
      if (const auto lhs = rule.find("lhs"); lhs != rule.end()) sides.push_back(&*lhs);
      if (const auto rhs = rule.find("rhs"); rhs != rule.end()) {
        // A list on the right holds the bounds of a "between" rule, and each bound is a side of
        // its own.
        if (rhs->is_array()) {
          for (const auto& s : *rhs) sides.push_back(&s);
        } else {
          sides.push_back(&*rhs);
        }
      }
      for (const Json* side : sides) {
        if (!side->is_object() || side->value("type", Json()) != "indicator") continue;
        const Json indicator = side->value("indicator", Json());
        // A missing or non-text indicator counts as unknown too; py_str only gives it a printable
        // form for the message.
        const std::string text = indicator.is_string() ? indicator.get<std::string>() : py_str(indicator);
        if (!indicator.is_string() || !known_indicator(text)) {
          std::string message = name + " rule " + std::to_string(r) + ": unknown indicator '" + text + "'";
          if (!each) return message;
          each(std::move(message));
        }
      }
    }
  }
  return std::nullopt;
}

// The library's tree builder with its error hook replaced: every failure of
// the parse, a number out of range included, is kept with the position where
// the parser stood instead of being thrown.
struct PositionedDom : nlohmann::detail::json_sax_dom_parser<Json> {
  enum class Kind { Syntax, Range };
  explicit PositionedDom(Json& into) : json_sax_dom_parser(into, /*allow_exceptions=*/false) {}
  // Not an override of a virtual function: sax_parse is a template on the handler's type, so it
  // must be handed a PositionedDom pointer for this version to be called.
  bool parse_error(std::size_t at, const std::string& last_token, const nlohmann::detail::exception& e) {
    failed = true;
    // Malformed text arrives as parse_error. A number that does not fit a double, such as 1e999,
    // arrives as a different exception type.
    kind = dynamic_cast<const Json::parse_error*>(&e) ? Kind::Syntax : Kind::Range;
    position = at;
    token = last_token;
    what = e.what();
    // False tells the parser to stop, so the first failure is the one kept.
    return false;
  }
  bool failed = false;
  Kind kind = Kind::Syntax;
  std::size_t position = 0;
  std::string token;
  std::string what;
};

DocumentCheck refused(DocumentProblem problem, std::string message) {
  DocumentCheck out;
  out.problem = problem;
  out.message = std::move(message);
  return out;
}

// Anything that is not text counts as blank, so one test covers a wrong type and a text that trims
// to nothing.
bool blank(const Json& v) { return !v.is_string() || trim(v.get_ref<const std::string&>()).empty(); }

bool known_timeframe(const Json& v) {
  return v.is_string() &&
         std::find(TIMEFRAMES.begin(), TIMEFRAMES.end(), v.get_ref<const std::string&>()) != TIMEFRAMES.end();
}

}  // namespace

std::vector<std::string> unknown_indicators(const Json& engine) {
  std::vector<std::string> out;
  // Passing a callback is what keeps the walk going past the first finding; the returned optional
  // is empty then and can be ignored.
  unknown_indicator(engine, [&out](std::string message) { out.push_back(std::move(message)); });
  return out;
}

std::string format_strategy_document(const Json& record) {
  // The library's dump would write a non-finite number as null and lose which one it was, so such
  // a record is first copied with those numbers as text.
  if (has_non_finite(record)) return finite_copy(record).dump(2, ' ', true);
  return record.dump(2, ' ', true);
}

DocumentParse parse_strategy_document(std::string_view text) {
  DocumentParse out;
  // The parser takes a NUL outside a text for the end of the input and would
  // accept whatever came before it.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    out.error = "Unexpected NUL character" + position_text(text, nul);
    return out;
  }
  Json value;
  PositionedDom dom(value);
  Json::sax_parse(text.begin(), text.end(), &dom);
  if (!dom.failed) {
    out.value = std::move(value);
  } else if (dom.kind == PositionedDom::Kind::Syntax) {
    // The position counts the characters read, the offending one included.
    out.error = expectation(dom.what) + position_text(text, dom.position == 0 ? 0 : dom.position - 1);
  } else {
    // A number too large for a double: the position is where its text ends.
    const std::size_t start = dom.position >= dom.token.size() ? dom.position - dom.token.size() : 0;
    // The position reported is the start of the number, found by taking the token's length off its
    // end: an end of 12 and the 5 characters of 1e999 give 7.
    out.error = "Number out of range" + position_text(text, start);
  }
  return out;
}

namespace {

DocumentCheck check_document(std::string_view text) {
  // Cheapest tests first: the size needs no reading and the nesting a single scan, and only then
  // is a tree built.
  if (text.size() > MAX_DOCUMENT_BYTES) {
    return refused(DocumentProblem::Invalid, "The strategy document is too large (" + std::to_string(text.size()) +
                                                 " bytes; at most " + std::to_string(MAX_DOCUMENT_BYTES) + ").");
  }
  if (nested_too_deeply(text)) return refused(DocumentProblem::Invalid, "The strategy document is nested too deeply.");
  DocumentParse parsed = parse_strategy_document(text);
  // The one refusal marked InvalidJson. Size, nesting and content problems are Invalid, so a
  // caller can tell broken syntax from an unusable document.
  if (!parsed.value) return refused(DocumentProblem::InvalidJson, parsed.error);

  const Json& doc = *parsed.value;
  // doc is const, and indexing a const object requires the key to exist, so each lookup by [] in
  // this function comes after a contains test.
  if (!doc.is_object() || !doc.contains("name") || !doc.contains("engine"))
    return refused(DocumentProblem::Invalid, "JSON must contain 'name' and 'engine' fields.");
  if (blank(doc["name"])) return refused(DocumentProblem::Invalid, "The strategy's 'name' must be non-blank text.");
  const Json& engine = doc["engine"];
  if (!engine.is_object()) return refused(DocumentProblem::Invalid, "The strategy's 'engine' must be an object.");
  if (doc.contains("description") && !doc["description"].is_string())
    return refused(DocumentProblem::Invalid, "The strategy's 'description' must be text.");
  if (doc.contains("timeframe") && !doc["timeframe"].is_string())
    return refused(DocumentProblem::Invalid, "The strategy's 'timeframe' must be text.");
  if (doc.contains("indicators") && !doc["indicators"].is_object())
    return refused(DocumentProblem::Invalid, "The strategy's 'indicators' must be an object.");
  for (const OptionSignal group : SIGNAL_GROUPS) {
    const std::string name(option_signal_text(group));
    // A null group passes, because validate_strategy reads it as an empty one.
    if (const auto g = engine.find(name); g != engine.end() && !g->is_object() && !g->is_null())
      return refused(DocumentProblem::Invalid, name + " must be an object with 'logic', 'enabled' and 'rules'.");
  }
  // Only name and engine go to the validation. An unknown timeframe is therefore no reason for
  // refusal here; imported_fields leaves it out.
  Json record = Json::object();
  record["name"] = doc["name"];
  record["engine"] = engine;
  if (const auto [valid, errors] = StrategyManager::validate_strategy(record); !valid)
    return refused(DocumentProblem::Invalid, errors.empty() ? "The strategy is not valid." : errors.front());
  if (const auto unknown = unknown_indicator(engine)) return refused(DocumentProblem::Invalid, *unknown);

  DocumentCheck out;
  // Moves the tree out from under doc and engine, which refer into it; neither may be used after
  // this line.
  out.document = std::move(*parsed.value);
  return out;
}

}  // namespace

DocumentCheck check_strategy_document(std::string_view text) {
  // Whatever else the library may throw over an odd document is a refusal too.
  try {
    return check_document(text);
  } catch (const Json::exception& e) {
    return refused(DocumentProblem::Invalid, std::string("The strategy document cannot be read: ") + e.what());
  }
}

// Also copes with a document that did not pass the check: each field is tested for its type, and a
// wrong one is treated as absent.
Json imported_fields(const Json& document) {
  Json out = Json::object();
  out["description"] = document.contains("description") && document["description"].is_string()
                           ? document["description"]
                           : Json("");
  const Json engine = document.contains("engine") && document["engine"].is_object() ? document["engine"] : Json::object();
  out["engine"] = engine;
  // An unknown value in the document gives way to the engine's: "abc" beside an engine's "1h"
  // gives "1h". With neither known the key stays out, and StrategyManager::normalised settles the
  // timeframe when the record is written.
  if (document.contains("timeframe") && known_timeframe(document["timeframe"])) {
    out["timeframe"] = document["timeframe"];
  } else if (engine.contains("timeframe") && known_timeframe(engine["timeframe"])) {
    out["timeframe"] = engine["timeframe"];
  }
  if (document.contains("indicators") && document["indicators"].is_object()) out["indicators"] = document["indicators"];
  return out;
}

long long count_engine_rules(const Json& record) {
  if (!record.is_object()) return 0;
  const auto engine = record.find("engine");
  if (engine == record.end() || !engine->is_object()) return 0;
  long long total = 0;
  for (const OptionSignal group : SIGNAL_GROUPS) {
    const auto g = engine->find(std::string(option_signal_text(group)));
    if (g == engine->end() || !g->is_object()) continue;
    const auto rules = g->find("rules");
    // Counts list entries of whatever kind, so one that is not a map is included, as in
    // StrategyManager::get_statistics.
    if (rules != g->end() && rules->is_array()) total += static_cast<long long>(rules->size());
  }
  return total;
}

}  // namespace kestrelvane
