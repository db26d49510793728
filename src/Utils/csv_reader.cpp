/*
 * Parses delimited text one character at a time, straight from the stream buffer. read_header()
 * and next() both go through read_row(), which replaces the row it is given and counts physical
 * lines as it goes. Call read_header() first, since lookups by name search the stored header.
 */
#include "Utils/csv_reader.h"

#include "Utils/text.h"
#include "Utils/value.h"

namespace kestrelvane {

CsvReader::CsvReader(std::istream& in, char delimiter) : in_(in), delim_(delimiter) {}

bool CsvReader::read_row(std::vector<std::string>& out) {
  out.clear();
  std::streambuf* sb = in_.rdbuf();
  using Traits = std::char_traits<char>;
  for (;;) {  // skip blank lines
    int c = sb->sgetc();
    if (c == Traits::eof()) return false;
    if (c == '\n') {
      sb->sbumpc();
      ++line_;
      continue;
    }
    // In a blank CRLF line the '\n' that follows does the counting.
    if (c == '\r') {
      sb->sbumpc();
      continue;
    }
    break;
  }
  row_line_ = line_;
  std::string field;
  bool quoted = false;      // inside quotes now
  bool was_quoted = false;  // the field began with a quote
  for (;;) {
    int c = sb->sbumpc();
    if (c == Traits::eof()) {
      // The text gathered so far is still delivered as the row's last field.
      if (quoted) error_ = "unterminated quoted field starting on line " + std::to_string(row_line_);
      out.push_back(std::move(field));
      return true;
    }
    char ch = static_cast<char>(c);
    if (quoted) {
      if (ch == '"') {
        // A doubled quote stands for one: "a""b" in the data gives a"b. A single one closes the
        // quoted part.
        if (sb->sgetc() == '"') {
          sb->sbumpc();
          field.push_back('"');
        } else {
          quoted = false;
        }
      } else {
        if (ch == '\n') ++line_;
        field.push_back(ch);
      }
      continue;
    }
    if (ch == '"' && field.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (ch == delim_) {
      out.push_back(std::move(field));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      field.clear();
      was_quoted = false;
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && sb->sgetc() == '\n') sb->sbumpc();
      ++line_;
      out.push_back(std::move(field));
      return true;
    } else {
      field.push_back(ch);  // a stray quote inside an unquoted field is kept as it is
    }
  }
}

bool CsvReader::read_header() {
  if (!read_row(header_)) return false;
  // Left in place, the mark would become part of the first column's name and column() would not
  // find it.
  if (!header_.empty() && header_[0].rfind("\xEF\xBB\xBF", 0) == 0) header_[0].erase(0, 3);
  for (auto& h : header_) h = std::string(trim(h));
  return true;
}

std::optional<std::size_t> CsvReader::column(std::string_view name) const {
  for (std::size_t i = 0; i < header_.size(); ++i)
    if (header_[i] == name) return i;
  return std::nullopt;
}

bool CsvReader::next() { return read_row(row_); }

std::string_view CsvReader::field(std::size_t index) const {
  return index < row_.size() ? std::string_view(row_[index]) : std::string_view();
}

std::string_view CsvReader::field(std::string_view name) const {
  // Searches the header on each call; for many rows, get the index once from column() and use the
  // other overload.
  auto i = column(name);
  return i ? field(*i) : std::string_view();
}

}  // namespace kestrelvane
