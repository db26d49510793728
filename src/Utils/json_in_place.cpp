/*
 * Overwrites a JSON tree node by node instead of building a new one. assign_in_place recurses
 * through the value, using set_text and set_list for texts and lists and a MapWriter for maps,
 * which compares keys by position and not by lookup. A map needs finish() after its last slot(),
 * or stale keys stay at its end.
 */
#include "Utils/json_in_place.h"

#include <string>

namespace kestrelvane {

MapWriter::MapWriter(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  map_ = doc.get_ptr<Json::object_t*>();
}

// Fill the returned node before the next call: an append may move the entries and leave earlier
// references dangling.
Json& MapWriter::slot(std::string_view key) {
  // Over keys a, b, c, writing a then c keeps a, finds b at place 1, erases b and c and appends a
  // fresh c.
  const auto at = map_->begin() + static_cast<std::ptrdiff_t>(next_++);
  if (at != map_->end() && at->first == key) return at->second;
  map_->erase(at, map_->end());
  // Appended straight to the list: the keys written before are known to differ.
  return map_->Json::object_t::Container::emplace_back(std::string(key), nullptr).second;
}

void MapWriter::finish() { map_->erase(map_->begin() + static_cast<std::ptrdiff_t>(next_), map_->end()); }

std::string& cleared_text(Json& node) {
  if (!node.is_string()) node = std::string();
  std::string& text = node.get_ref<std::string&>();
  text.clear();
  return text;
}

void set_text(Json& node, std::string_view text) { cleared_text(node).append(text); }

void set_real(Json& node, const std::optional<double>& value) {
  if (value) node = *value;
  else node = nullptr;
}

Json::array_t& set_list(Json& node, std::size_t n) {
  if (!node.is_array()) node = Json::array();
  Json::array_t& list = node.get_ref<Json::array_t&>();
  list.resize(n);
  return list;
}

void assign_in_place(Json& node, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      set_text(node, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      const auto& from = value.get_ref<const Json::array_t&>();
      Json::array_t& to = set_list(node, from.size());
      for (std::size_t i = 0; i < from.size(); ++i) assign_in_place(to[i], from[i]);
      return;
    }
    case Json::value_t::object: {
      MapWriter out(node);
      for (const auto& [key, v] : value.get_ref<const Json::object_t&>()) assign_in_place(out.slot(key), v);
      out.finish();
      return;
    }
    default:
      node = value;
      return;
  }
}

}  // namespace kestrelvane
