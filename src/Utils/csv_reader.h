// A streaming CSV reader (RFC 4180: quoted fields with "" for a quote, line
// breaks inside quotes, CRLF or LF) for large instrument files: one row in
// memory at a time, columns looked up by header name.
//
// Threads: one reader per thread; it reads the stream it was given and owns nothing else.
// Failures: never throws for bad data. An unterminated quote at the end of the
// data ends the last field there and sets error().
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelvane {

class CsvReader {
 public:
  explicit CsvReader(std::istream& in, char delimiter = ',');

  // Reads the first row as the header (a UTF-8 byte-order mark and blanks
  // around names are dropped). False when the data is empty.
  bool read_header();
  const std::vector<std::string>& header() const { return header_; }
  // Index of the first header column with exactly this name.
  std::optional<std::size_t> column(std::string_view name) const;

  // Reads the next row into row(); false at the end of the data. Blank lines are skipped.
  bool next();
  const std::vector<std::string>& row() const { return row_; }
  // Field `index` of the current row; empty when the row is shorter.
  std::string_view field(std::size_t index) const;
  // Field of the current row under header column `name`; empty when there is none.
  std::string_view field(std::string_view name) const;

  // Physical line where the current row started (1-based).
  std::size_t line() const { return row_line_; }
  const std::string& error() const { return error_; }

 private:
  bool read_row(std::vector<std::string>& out);

  std::istream& in_;
  char delim_;
  std::vector<std::string> header_;
  std::vector<std::string> row_;
  std::size_t line_ = 1;
  std::size_t row_line_ = 0;
  std::string error_;
};

}  // namespace kestrelvane
