// The top-level members of a JSON feed frame, read without building a map:
// the frame is copied into a kept buffer and parsed in place, so every value
// is a view into that buffer, valid until the next read. Only the members
// named at construction are kept; nested values are skipped. Reading the same
// frame as a Json map and taking text_of / to_decimal of a member gives what
// field_text / field_decimal give here (a form field_text cannot spell is
// reported, so the caller can take the map road for that frame).
//
// Any bytes may be read: the parse never reads past the kept buffer.
// Not thread-safe: one reader per feed thread. No allocation once the buffer
// has grown to the largest frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/fwd.h>

namespace kestrelvane {

class JsonFrameFields {
 public:
  enum class Kind : std::uint8_t { Absent, Null, Bool, Number, String, Nested };
  struct Field {
    Kind kind = Kind::Absent;
    // String: the decoded text; Number: the number as written; Bool: "true"/"false".
    std::string_view text;
  };

  // `keys` are the members to keep, in slot order; they must outlive the reader.
  explicit JsonFrameFields(std::initializer_list<std::string_view> keys);
  ~JsonFrameFields();
  JsonFrameFields(const JsonFrameFields&) = delete;
  JsonFrameFields& operator=(const JsonFrameFields&) = delete;

  // True when `frame` is one JSON object the strict map reader would accept
  // too; the fields are then those of that object (a repeated member: its last
  // value, as the map keeps it). False for anything else (fields unspecified).
  bool read(std::string_view frame);
  const Field& operator[](std::size_t slot) const { return fields_[slot]; }

 private:
  struct Handler;
  std::vector<std::string_view> keys_;
  std::vector<Field> fields_;
  std::string buffer_;
  std::unique_ptr<rapidjson::Reader> reader_;  // keeps its parse stack between frames
};

// to_decimal of the member as the map would hold it (flags 1/0, numbers, text
// of a decimal number), nothing for a missing, null or nested member.
std::optional<double> field_decimal(const JsonFrameFields::Field& field);

// text_of of the member as the map would hold it, written into `out`: text as
// it is, null or missing "", flags "true"/"false", unsigned whole numbers as
// written. False (out unspecified) for the forms the map prints its own way:
// signed or real numbers and nested values.
bool field_text(const JsonFrameFields::Field& field, std::string& out);

}  // namespace kestrelvane
