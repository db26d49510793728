/*
 * Turns one order record into a JSON map and back. Reading starts from a default record,
 * overwrites the fields the map has, and throws at the first value that does not convert, so a
 * caller never receives a half-read record. The broker id is read before the mode because a
 * missing mode is derived from it.
 */
#include "data/order_record.h"

#include <stdexcept>

#include <fmt/format.h>

namespace kestrelvane {

Json OrderRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["broker_id"] = broker_id ? Json(*broker_id) : Json(nullptr);
  j["qty"] = qty;
  j["symbol"] = symbol;
  j["price"] = price;
  j["mode"] = mode;
  return j;
}

OrderRecord OrderRecord::from_json(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("order record must be a map, got " + py_str(map));
  OrderRecord r;
  auto whole = [&](const char* key, long long& out) {
    auto it = map.find(key);
    if (it == map.end()) return;
    // Booleans are turned away before the conversion, so true cannot pass as 1.
    auto v = it->is_boolean() ? std::nullopt : to_whole(*it);
    if (!v) throw std::invalid_argument(fmt::format("order record '{}' is not a whole number: {}", key, py_str(*it)));
    out = *v;
  };
  whole("id", r.id);
  whole("qty", r.qty);
  if (auto it = map.find("broker_id"); it != map.end() && !it->is_null()) {
    // A whole-number id is kept as its text, so 1234 becomes "1234"; a real number is refused.
    if (it->is_string()) r.broker_id = it->get<std::string>();
    else if (it->is_number_integer() || it->is_number_unsigned()) r.broker_id = py_str(*it);
    else throw std::invalid_argument("order record 'broker_id' is not text: " + py_str(*it));
  }
  if (auto it = map.find("symbol"); it != map.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("order record 'symbol' is not text: " + py_str(*it));
    r.symbol = it->get<std::string>();
  }
  if (auto it = map.find("price"); it != map.end() && !it->is_null()) {
    auto v = it->is_boolean() ? std::nullopt : to_decimal(*it);
    if (!v) throw std::invalid_argument("order record 'price' is not a number: " + py_str(*it));
    r.price = *v;
  }
  // Any other mode, null included, counts as missing rather than as an error.
  if (auto it = map.find("mode"); it != map.end() && it->is_string() &&
      (it->get<std::string>() == "LIVE" || it->get<std::string>() == "PAPER")) {
    r.mode = it->get<std::string>();
  } else {
    // Only a match at position 0 counts: "PAPER_7" gives PAPER, "X_PAPER" gives LIVE.
    r.mode = r.broker_id && r.broker_id->rfind("PAPER", 0) == 0 ? "PAPER" : "LIVE";
  }
  return r;
}

}  // namespace kestrelvane
