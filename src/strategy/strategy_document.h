// The strategy document: one stored strategy record as exchangeable JSON text.
// Formatting gives the export text (two-blank indent, ASCII only, the record's
// key order); checking reads a pasted or loaded text and says whether it can
// become a new strategy, with the first problem in words a user can act on.
//
// Plain functions over values; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane {

inline constexpr std::size_t MAX_DOCUMENT_BYTES = 1048576;
inline constexpr int MAX_DOCUMENT_DEPTH = 32;

// The export text of a record: JSON with two blanks per level, ": " between
// key and value, every non-ASCII character as \u escapes (surrogate pairs
// beyond the basic plane), "{}" and "[]" for empties and no final line break.
// A non-finite number has no JSON form and is written as the string of its
// text ("nan", "inf", "-inf"). Throws when the record cannot be written
// (text that is not UTF-8).
std::string format_strategy_document(const Json& record);

struct DocumentParse {
  std::optional<Json> value;
  // On failure: what was expected, then ": line L column C (char P)"; line and
  // column count from 1, the character position from 0.
  std::string error;
};
// Never throws for any text: a NUL byte anywhere and a number beyond a
// double's range are failures with their position like any syntax error.
DocumentParse parse_strategy_document(std::string_view text);

enum class DocumentProblem { None, InvalidJson, Invalid };

struct DocumentCheck {
  DocumentProblem problem = DocumentProblem::None;
  std::string message;  // the first problem; empty when none
  Json document;        // the parsed document when it passes
  bool ok() const { return problem == DocumentProblem::None; }
};

// Everything an import needs before anything is stored: the size and nesting
// limits (checked before parsing), the parse, an object with a non-blank text
// `name` and an object `engine`, `description` and `timeframe` texts and
// `indicators` an object when present, every group a map, the engine passing
// the store's rule validation, and every indicator side naming an indicator
// the registry or the engine knows. Never throws for any text.
DocumentCheck check_strategy_document(std::string_view text);

// Every indicator side of an engine's five groups whose indicator neither
// the registry nor the engine knows, one message each in group and rule
// order: "BUY_CALL rule 0: unknown indicator 'emaa'".
std::vector<std::string> unknown_indicators(const Json& engine);

// What an import writes over the new record: `description` (the document's,
// "" when absent), `engine`, `timeframe` (the document's own, else its
// engine's, when one of the known timeframes; absent otherwise) and
// `indicators` (when the document has them).
Json imported_fields(const Json& document);

// The sum of the rules of the five signal groups of a record's engine; a
// missing, null or malformed group counts 0.
long long count_engine_rules(const Json& record);

}  // namespace kestrelvane
