// How trade-state values look as Json (snapshots, access by name, change
// lines): null for an empty optional, numbers as numbers, instants as ISO 8601
// as DateTime::isoformat ("2026-03-10T09:15:00+05:30"; naive ones without offset).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/value.h"
#include "data/option_chain.h"
#include "data/order_record.h"
#include "data/signal_types.h"

namespace kestrelvane {

inline Json to_json_value(const Json& v) { return v; }
inline Json to_json_value(const std::string& v) { return v; }
inline Json to_json_value(double v) { return v; }
inline Json to_json_value(long long v) { return v; }
inline Json to_json_value(bool v) { return v; }
inline Json to_json_value(const DateTime& v) { return v.isoformat(); }
inline Json to_json_value(const OptionChain& v) { return v.to_json(); }
inline Json to_json_value(const OrderRecord& v) { return v.to_json(); }
inline Json to_json_value(const std::shared_ptr<const SignalResult>& v) { return v ? v->to_json() : Json(nullptr); }
template <typename T>
Json to_json_value(const std::optional<T>& v) {
  return v ? to_json_value(*v) : Json(nullptr);
}
template <typename T>
Json to_json_value(const std::vector<T>& v) {
  Json j = Json::array();
  for (const auto& e : v) j.push_back(to_json_value(e));
  return j;
}

}  // namespace kestrelvane
