#include "broker/json_frame_fields.h"

#include <cstring>

#include <rapidjson/reader.h>

#include "Utils/value.h"

namespace kestrelvane {

namespace {
// The continuation bytes of the longest UTF-8 sequence.
constexpr std::size_t UTF8_TAIL = 3;

// Whether the parsed buffer holds a UTF-16 surrogate (ED A0..BF in UTF-8). The
// encoding check refuses one written out, but the escape of a lone low
// surrogate (DC00..DFFF) is decoded into one in place; the map reader refuses
// such a frame, so this one must too. Each decoded text ends in a NUL, so no
// two texts join into a false match.
bool holds_surrogate(const char* s, std::size_t n) {
  const char* end = s + n;
  for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xED', end - p))) != nullptr; ++p)
    if (p + 1 < end && (static_cast<unsigned char>(p[1]) & 0xE0) == 0xA0) return true;
  return false;
}
}  // namespace

struct JsonFrameFields::Handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
  JsonFrameFields& self;
  int depth = 0;
  int slot = -1;  // the kept member whose value comes next (top level only)
  bool object_root = false;

  explicit Handler(JsonFrameFields& s) : self(s) {}

  bool put(Kind kind, std::string_view text = {}) {
    if (depth == 1 && slot >= 0) self.fields_[static_cast<std::size_t>(slot)] = Field{kind, text};
    slot = -1;
    return true;
  }
  bool Null() { return put(Kind::Null); }
  bool Bool(bool b) { return put(Kind::Bool, b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return put(Kind::Number, {s, n}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return put(Kind::String, {s, n}); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth != 1) return true;
    const std::string_view key(s, n);
    slot = -1;
    for (std::size_t i = 0; i < self.keys_.size(); ++i)
      if (self.keys_[i] == key) {
        slot = static_cast<int>(i);
        break;
      }
    return true;
  }
  bool StartObject() {
    if (depth == 0) object_root = true;
    else put(Kind::Nested);
    ++depth;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() {
    if (depth == 0) return false;  // not an object: nothing to read
    put(Kind::Nested);
    ++depth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
};

JsonFrameFields::JsonFrameFields(std::initializer_list<std::string_view> keys)
    : keys_(keys), fields_(keys.size()), reader_(std::make_unique<rapidjson::Reader>()) {}

JsonFrameFields::~JsonFrameFields() = default;

bool JsonFrameFields::read(std::string_view frame) {
  // The in-place reader stops at a NUL byte; the map reader refuses one.
  if (std::memchr(frame.data(), '\0', frame.size()) != nullptr) return false;
  // The UTF-8 check takes a sequence's continuation bytes without looking for
  // the end, so a frame cut inside one reads up to three bytes past it: they
  // are NULs of the buffer's own, where the parse then stops.
  buffer_.assign(frame);
  buffer_.append(UTF8_TAIL, '\0');
  for (auto& f : fields_) f = Field{};
  Handler handler(*this);
  rapidjson::InsituStringStream in(buffer_.data());
  constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult ok = reader_->Parse<flags>(in, handler);
  if (ok.IsError() || !handler.object_root) return false;
  return !holds_surrogate(buffer_.data(), frame.size());
}

std::optional<double> field_decimal(const JsonFrameFields::Field& field) {
  using Kind = JsonFrameFields::Kind;
  switch (field.kind) {
    case Kind::Bool: return field.text == "true" ? 1.0 : 0.0;
    // A number as written reads to the same double the map's parser makes of it.
    case Kind::Number:
    case Kind::String: return parse_decimal(field.text);
    default: return std::nullopt;
  }
}

bool field_text(const JsonFrameFields::Field& field, std::string& out) {
  using Kind = JsonFrameFields::Kind;
  switch (field.kind) {
    case Kind::Absent:
    case Kind::Null: out.clear(); return true;
    case Kind::Bool:
    case Kind::String: out.assign(field.text); return true;
    case Kind::Number:
      if (field.text.find_first_not_of("0123456789") != std::string_view::npos) return false;
      // Beyond 64 bits the map holds a real.
      if (field.text.size() > 19) return false;
      out.assign(field.text);
      return true;
    case Kind::Nested: return false;
  }
  return false;
}

}  // namespace kestrelvane
