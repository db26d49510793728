// Writing a map into a document that already holds the map of an earlier
// write, reusing its nodes: a key in the same place, a list of the same
// length, a text into a text all keep their memory, so a document written
// again and again in the same shape allocates nothing once it has grown.
// The result is always the same as writing into an empty document.
//
// Plain functions over the caller's document; no state, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

// The keys of a map written in order. `doc` becomes a map; each `slot` gives
// the value node of the next key: the node already there when the document
// holds that key at that place, otherwise a null node, the document's keys
// from there on dropped. `finish` drops the keys after the last one written.
class MapWriter {
 public:
  explicit MapWriter(Json& doc);
  MapWriter(const MapWriter&) = delete;
  MapWriter& operator=(const MapWriter&) = delete;

  Json& slot(std::string_view key);
  void finish();

 private:
  Json::object_t* map_;
  std::size_t next_ = 0;
};

// `node` set to the value; text, lists and maps keep the node's memory.
void set_text(Json& node, std::string_view text);
void set_real(Json& node, const std::optional<double>& value);  // null when empty
// `node` made a list of n entries (null for entries it did not hold), its
// earlier entries kept for the caller to write over.
Json::array_t& set_list(Json& node, std::size_t n);
// `node` becomes a copy of `value`, written over what `node` holds.
void assign_in_place(Json& node, const Json& value);

// The text node of `node` emptied for appending (made a text when it is not one).
std::string& cleared_text(Json& node);

}  // namespace kestrelvane
