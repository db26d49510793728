#include "strategy/indicator_cache.h"

#include <algorithm>

namespace kestrelvane {

namespace {

Json sorted_keys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sorted_keys(v.at(k));
  return out;
}

}  // namespace

std::string indicator_params_text(const Json& merged) { return py_json_dumps(sorted_keys(merged)); }

std::string indicator_base_key(std::string_view name, const Json& merged) {
  std::string key = "__norm_";
  key += name;
  key += '_';
  key += indicator_params_text(merged);
  return key;
}

std::string indicator_side_key(std::string_view name, const Json& merged, const Json& shift,
                               const Json& sub_col) {
  std::string key(name);
  key += '_';
  key += indicator_params_text(merged);
  key += '_';
  key += shift.is_null() ? std::string("0") : py_str(shift);
  key += '_';
  key += truthy(sub_col) ? py_str(sub_col) : std::string("default");
  return key;
}

const IndicatorOutputs* IndicatorCache::find_base(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end() || entries_[it->second].is_side) return nullptr;
  return &entries_[it->second].outputs;
}

const Series* IndicatorCache::find_side(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end() || !entries_[it->second].is_side) return nullptr;
  return &entries_[it->second].series;
}

IndicatorCache::Entry& IndicatorCache::slot(std::shared_ptr<const std::string> key, bool is_side) {
  auto it = index_.find(*key);
  if (it == index_.end()) {
    const std::string_view view(*key);
    entries_.push_back(Entry{std::move(key), is_side, {}, {}});
    it = index_.emplace(view, entries_.size() - 1).first;
  }
  Entry& e = entries_[it->second];
  e.is_side = is_side;
  return e;
}

const IndicatorOutputs& IndicatorCache::put_base(std::shared_ptr<const std::string> key, IndicatorOutputs outputs) {
  Entry& e = slot(std::move(key), false);
  e.series.clear();
  e.outputs = std::move(outputs);
  return e.outputs;
}

const Series& IndicatorCache::put_side(std::shared_ptr<const std::string> key, Series series) {
  Entry& e = slot(std::move(key), true);
  e.outputs.clear();
  e.series = std::move(series);
  return e.series;
}

const IndicatorOutputs& IndicatorCache::put_base(const std::string& key, IndicatorOutputs outputs) {
  return put_base(std::make_shared<const std::string>(key), std::move(outputs));
}

const Series& IndicatorCache::put_side(const std::string& key, Series series) {
  return put_side(std::make_shared<const std::string>(key), std::move(series));
}

}  // namespace kestrelvane
