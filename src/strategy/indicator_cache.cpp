#include "strategy/indicator_cache.h"

#include <algorithm>
#include <functional>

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

const IndicatorCache::Entry* IndicatorCache::find(std::string_view key) const {
  const std::size_t h = std::hash<std::string_view>{}(key);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (hashes_[i] == h && entries_[i].key() == key) return &entries_[i];
  return nullptr;
}

const IndicatorOutputs* IndicatorCache::find_base(std::string_view key) const {
  const Entry* e = find(key);
  return e && !e->is_side ? &e->outputs : nullptr;
}

const Series* IndicatorCache::find_side(std::string_view key) const {
  const Entry* e = find(key);
  return e && e->is_side ? &e->side_series() : nullptr;
}

IndicatorCache::Entry& IndicatorCache::slot(std::shared_ptr<const std::string> key, bool is_side) {
  Entry* e = const_cast<Entry*>(find(*key));
  if (!e) {
    if (entries_.empty()) entries_.reserve(16), hashes_.reserve(16);
    hashes_.push_back(std::hash<std::string_view>{}(*key));
    if (spare_.empty()) {
      entries_.push_back(Entry{std::move(key), is_side, {}, {}});
    } else {
      entries_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      entries_.back().shared_key = std::move(key);
      entries_.back().view = nullptr;
    }
    e = &entries_.back();
  }
  e->is_side = is_side;
  return *e;
}

IndicatorOutputs& IndicatorCache::start_base(std::shared_ptr<const std::string> key) {
  Entry& e = slot(std::move(key), false);
  release_views(e);
  e.view = nullptr;
  return e.outputs;
}

Series& IndicatorCache::start_side(std::shared_ptr<const std::string> key) {
  Entry& e = slot(std::move(key), true);
  release_views(e);
  e.view = nullptr;
  return e.series;
}

void IndicatorCache::drop_last() {
  if (entries_.empty()) return;
  spare_.push_back(std::move(entries_.back()));
  entries_.pop_back();
  hashes_.pop_back();
}

void IndicatorCache::reset() {
  spare_.reserve(spare_.size() + entries_.size());
  while (!entries_.empty()) {
    spare_.push_back(std::move(entries_.back()));
    spare_.back().view = nullptr;
    entries_.pop_back();
  }
  hashes_.clear();
}

void IndicatorCache::release_views(const Entry& base) {
  // Sides reading outputs about to be replaced keep what they read.
  for (const auto& [name, output] : base.outputs)
    for (Entry& side : entries_)
      if (side.view == &output) {
        side.series = output;
        side.view = nullptr;
      }
}

const IndicatorOutputs& IndicatorCache::put_base(std::shared_ptr<const std::string> key, IndicatorOutputs outputs) {
  Entry& e = slot(std::move(key), false);
  release_views(e);
  e.series.clear();
  e.view = nullptr;
  e.outputs = std::move(outputs);
  return e.outputs;
}

const Series& IndicatorCache::put_side(std::shared_ptr<const std::string> key, Series series) {
  Entry& e = slot(std::move(key), true);
  release_views(e);
  e.outputs.clear();
  e.view = nullptr;
  e.series = std::move(series);
  return e.series;
}

const Series& IndicatorCache::put_side_view(std::shared_ptr<const std::string> key, const Series& output) {
  Entry& e = slot(std::move(key), true);
  release_views(e);
  e.outputs.clear();
  e.series.clear();
  e.view = &output;
  return output;
}

const IndicatorOutputs& IndicatorCache::put_base(const std::string& key, IndicatorOutputs outputs) {
  return put_base(std::make_shared<const std::string>(key), std::move(outputs));
}

const Series& IndicatorCache::put_side(const std::string& key, Series series) {
  return put_side(std::make_shared<const std::string>(key), std::move(series));
}

}  // namespace kestrelvane
