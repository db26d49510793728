/*
 * Stores and looks up the computed outputs and the resolved sides of one evaluation, reusing
 * buffers and earlier results where it can. Lookups scan hashes_, which must stay index for index
 * in step with entries_. For a key not yet held, outputs_for first tries to move the predecessor's
 * values on, then computes the whole frame, possibly taking up recorded chains. Sides may only
 * point at a base entry's outputs, so whatever replaces those outputs first calls release_views.
 * reset hands the entries to spare_ and forgets the predecessor, so follow has to be called after
 * it, before filling begins. ChainSources chooses, from step to step, which earlier cache can
 * supply chains.
 */
#include "strategy/indicator_cache.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "strategy/indicators/series.h"

namespace kestrelvane {

namespace {

// Rebuilds objects at every depth with their members inserted in key order, so {"b": 1, "a": 2}
// and {"a": 2, "b": 1} lead to one cache key. Arrays keep their order, since there it carries
// meaning.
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

void shift_series_into(const Series& s, std::size_t n, Series& out) {
  // Built front to back in one pass: filling the whole series first doubles the writes.
  const auto by = static_cast<std::ptrdiff_t>(std::min(n, s.size()));
  // out is emptied before s is read, so the two must be different series.
  out.clear();
  out.reserve(s.size());
  out.insert(out.end(), static_cast<std::size_t>(by), std::numeric_limits<double>::quiet_NaN());
  // Shifting {1, 2, 3} by 2 gives {NaN, NaN, 1}. With n at or past the length, by equals the
  // length, this range is empty and every bar is missing.
  out.insert(out.end(), s.begin(), s.end() - by);
}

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
  // Any value that truthy rejects reads as the default output, not just null, so such sides share
  // one entry.
  key += truthy(sub_col) ? py_str(sub_col) : std::string("default");
  return key;
}

// The series buffer is left alone: release_views fills it just before calling this, which turns
// the view into a side owning its values. shifted_made_ must go too, as it vouches for a copy of
// the view being forgotten.
void IndicatorCache::Entry::forget_view() {
  view = nullptr;
  view_shift = 0;
  shifted_made_ = false;
}

const Series& IndicatorCache::Entry::shifted_view() const {
  // Rarely taken (few read a published cache's sides whole): one lock for
  // all, which also orders each reader after the copy's making.
  static std::mutex making;
  std::lock_guard lock(making);
  // The flag is read under the lock, so a second reader waits and then finds the copy made. The
  // series is not written again while this view stands, which lets the reference outlive the lock.
  if (!shifted_made_) {
    shift_series_into(*view, view_shift, series);
    shifted_made_ = true;
  }
  return series;
}

const IndicatorCache::Entry* IndicatorCache::find(std::string_view key, std::size_t hash) const {
  // The hash only rules entries out quickly; the text comparison decides, so two keys with the
  // same hash stay apart.
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (hashes_[i] == hash && entries_[i].key() == key) return &entries_[i];
  return nullptr;
}

const IndicatorOutputs* IndicatorCache::find_base(std::string_view key, std::size_t hash) const {
  const Entry* e = find(key, hash);
  // Null also comes back when the key belongs to a side entry. A base entry with empty outputs is
  // still found, which is how a remembered failure differs from a key never computed.
  return e && !e->is_side ? &e->outputs : nullptr;
}

const Series* IndicatorCache::find_side(std::string_view key, std::size_t hash) const {
  const Entry* e = find(key, hash);
  // For a view at a shift this makes the whole shifted copy; holds_side answers the mere question
  // of presence without that cost.
  return e && e->is_side ? &e->side_series() : nullptr;
}

bool IndicatorCache::holds_side(std::string_view key, std::size_t hash) const {
  const Entry* e = find(key, hash);
  return e && e->is_side;
}

const IndicatorOutputs* IndicatorCache::find_base(std::string_view key) const {
  return find_base(key, indicator_key_hash(key));
}

const Series* IndicatorCache::find_side(std::string_view key) const {
  return find_side(key, indicator_key_hash(key));
}

// Finds the entry under the key or appends one, and sets its kind. Appending may reallocate
// entries_, so references to other entries must not be held across this call.
IndicatorCache::Entry& IndicatorCache::slot(std::shared_ptr<const std::string> key, std::size_t hash, bool is_side) {
  Entry* e = const_cast<Entry*>(find(*key, hash));
  if (!e) {
    if (entries_.empty()) entries_.reserve(16), hashes_.reserve(16);
    hashes_.push_back(hash);
    if (spare_.empty()) {
      entries_.emplace_back(std::move(key), is_side);
    } else {
      // A recycled entry still carries its old outputs, series and chain buffer. Only the key and
      // the view are renewed here; the callers clear or overwrite the rest.
      entries_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      entries_.back().shared_key = std::move(key);
      entries_.back().forget_view();
    }
    e = &entries_.back();
  }
  e->is_side = is_side;
  return *e;
}

IndicatorOutputs& IndicatorCache::start_base(std::shared_ptr<const std::string> key, std::size_t hash) {
  Entry& e = slot(std::move(key), hash, false);
  // The caller will overwrite the outputs in place, so sides reading them must take their copies
  // now.
  release_views(e);
  e.forget_view();
  // The kept chain buffer may hold another computation's states; it counts again only once
  // outputs_for marks it recorded.
  e.chain_recorded = false;
  return e.outputs;
}

Series& IndicatorCache::start_side(std::shared_ptr<const std::string> key, std::size_t hash) {
  Entry& e = slot(std::move(key), hash, true);
  release_views(e);
  e.forget_view();
  return e.series;
}

IndicatorOutputs& IndicatorCache::start_base(std::shared_ptr<const std::string> key) {
  // Hashed in a statement of its own because the next call moves the key away, and the order in
  // which arguments are evaluated is not fixed.
  const std::size_t hash = indicator_key_hash(*key);
  return start_base(std::move(key), hash);
}

Series& IndicatorCache::start_side(std::shared_ptr<const std::string> key) {
  const std::size_t hash = indicator_key_hash(*key);
  return start_side(std::move(key), hash);
}

void IndicatorCache::drop_last() {
  if (entries_.empty()) return;
  // The entry goes to spare_ rather than being destroyed, so the next one added takes up its
  // buffers; slot clears any view it still has.
  spare_.push_back(std::move(entries_.back()));
  entries_.pop_back();
  hashes_.pop_back();
}

void IndicatorCache::reset() {
  spare_.reserve(spare_.size() + entries_.size());
  // Taking from the back reverses the order: A, B, C become C, B, A, and slot, which also takes
  // from the back, hands out A first. An evaluation making the same entries in the same order thus
  // gets matching buffers.
  while (!entries_.empty()) {
    spare_.push_back(std::move(entries_.back()));
    spare_.back().forget_view();
    entries_.pop_back();
  }
  hashes_.clear();
  predecessor_ = {};
  ordered_rows_ = 0;
  complete_rows_ = 0;
}

// Views are recognised by address, so this must run while the old outputs are still in place.
void IndicatorCache::release_views(const Entry& base) {
  // Sides reading outputs about to be replaced keep what they read.
  for (const auto& [name, output] : base.outputs)
    for (Entry& side : entries_)
      if (side.view == &output) {
        // A view without a shift copies the output as it is; a shifted one needs a copy only if no
        // reader has caused one already, since series then holds it.
        if (side.view_shift == 0) side.series = output;
        else if (!side.shifted_made_) shift_series_into(output, side.view_shift, side.series);
        side.forget_view();
      }
}

const IndicatorOutputs& IndicatorCache::put_base(std::shared_ptr<const std::string> key, IndicatorOutputs outputs) {
  const std::size_t hash = indicator_key_hash(*key);
  Entry& e = slot(std::move(key), hash, false);
  release_views(e);
  e.series.clear();
  e.forget_view();
  // Assigned only after release_views has copied the old outputs for their readers.
  e.outputs = std::move(outputs);
  return e.outputs;
}

const Series& IndicatorCache::put_side(std::shared_ptr<const std::string> key, Series series) {
  const std::size_t hash = indicator_key_hash(*key);
  Entry& e = slot(std::move(key), hash, true);
  release_views(e);
  e.outputs.clear();
  e.forget_view();
  e.series = std::move(series);
  return e.series;
}

const Series& IndicatorCache::put_side_view(std::shared_ptr<const std::string> key, const Series& output) {
  const std::size_t hash = indicator_key_hash(*key);
  put_side_view(std::move(key), hash, output);
  return output;
}

void IndicatorCache::put_side_view(std::shared_ptr<const std::string> key, std::size_t hash, const Series& output,
                                   std::size_t shift) {
  Entry& e = slot(std::move(key), hash, true);
  release_views(e);
  e.outputs.clear();
  e.series.clear();
  // The pointer must lead into a base entry of this same cache: release_views searches only this
  // cache's entries when outputs are replaced.
  e.view = &output;
  e.view_shift = shift;
}

namespace {

// The last `rows` bars of `frame`, in a buffer of the calling thread that
// keeps its capacity from one call to the next.
const CandleFrame& tail_of(const CandleFrame& frame, std::size_t rows) {
  // The next call on the same thread overwrites the frame returned, so it must be used up before
  // then.
  thread_local CandleFrame tail;
  // rows must not exceed the frame's size. With 100 bars and rows 15, the copy starts at bar 85.
  const auto from = static_cast<std::ptrdiff_t>(frame.size() - rows);
  tail.time.assign(frame.time.begin() + from, frame.time.end());
  tail.open.assign(frame.open.begin() + from, frame.open.end());
  tail.high.assign(frame.high.begin() + from, frame.high.end());
  tail.low.assign(frame.low.begin() + from, frame.low.end());
  tail.close.assign(frame.close.begin() + from, frame.close.end());
  tail.volume.assign(frame.volume.begin() + from, frame.volume.end());
  // The optional column follows the frame on each call, so none is left over from an earlier frame
  // that had it.
  if (frame.oi) tail.oi.emplace(frame.oi->begin() + from, frame.oi->end());
  else tail.oi.reset();
  return tail;
}

// The hash of `key`, the one the keys worked out beforehand when it is their base key.
std::size_t base_hash_of(const IndicatorSideKeys& keys, const std::string& key) {
  // A base_hash of 0 counts as not worked out. The text is compared too, since the key passed in
  // need not be the base key the hash belongs to.
  return keys.base_hash && key == keys.base_key ? keys.base_hash : indicator_key_hash(key);
}

bool all_missing(const Series& s) {
  return std::all_of(s.begin(), s.end(), [](double x) { return std::isnan(x); });
}

// Returns the full length when every value is missing, and 0 for an empty series.
std::size_t leading_missing(const Series& s) {
  std::size_t k = 0;
  while (k < s.size() && std::isnan(s[k])) ++k;
  return k;
}

}  // namespace

// Every return of false sends outputs_for to a whole computation, so any doubt about names,
// lengths or counts ends here. out may be partly written by then, and that computation has to
// overwrite it.
template <typename Compute>
bool IndicatorCache::moved_on(const IndicatorSideKeys& keys, const std::string& key, std::size_t hash,
                              const CandleFrame& frame, Compute&& compute, IndicatorOutputs& out) const {
  const Predecessor& p = predecessor_;
  if (!p.cache) return false;
  const IndicatorOutputs* before = p.cache->find_base(key, hash);
  // Empty outputs are a remembered failure; they are not carried over, so the computation is tried
  // again.
  if (!before || before->empty()) return false;
  const std::size_t n = frame.size();
  if (follows_same_frame()) {
    // Any computation's outputs are the ones it gave.
    out.resize(before->size());
    for (std::size_t k = 0; k < before->size(); ++k) {
      if ((*before)[k].second.size() != n) return false;
      out[k].first = (*before)[k].first;
      out[k].second.assign((*before)[k].second.begin(), (*before)[k].second.end());
    }
    return true;
  }
  if (!keys.tail_bars || p.appended == 0) return false;
  const std::size_t had = before->front().second.size();
  // The lengths must add up: 500 bars, less 1 dropped and 1 replaced, plus 2 appended, make 500.
  // The middle test keeps the unsigned subtraction from wrapping.
  if (p.replaced > p.appended || had < p.dropped + p.replaced || had - p.dropped - p.replaced + p.appended != n)
    return false;
  // The first appended bar needs tail_bars bars ending at itself, and each later one adds a bar:
  // 14 tail bars and 2 appended make 15.
  const std::size_t rows = *keys.tail_bars + p.appended - 1;
  // A tail as long as the frame saves nothing, and tail_of needs rows within the frame.
  if (rows >= n) return false;
  // One buffer per count of outputs: a computation trims the outputs it is
  // handed to its own count, and one with fewer would free the others' buffers.
  thread_local std::array<IndicatorOutputs, 4> fresh_by_count;
  // One output uses buffer 0, four or more share buffer 3. Empty outputs were turned away above,
  // so the subtraction cannot wrap.
  IndicatorOutputs& fresh = fresh_by_count[std::min(before->size(), fresh_by_count.size()) - 1];
  compute(tail_of(frame, rows), fresh);
  if (fresh.size() != before->size()) return false;
  out.resize(before->size());
  for (std::size_t k = 0; k < before->size(); ++k) {
    const auto& [name, old] = (*before)[k];
    const auto& [fresh_name, values] = fresh[k];
    if (name != fresh_name || old.size() != had || values.size() != rows) return false;
    out[k].first = name;
    Series& s = out[k].second;
    // Sized once: the buffer, kept from an earlier evaluation, mostly has n already.
    s.resize(n);
    // Keeps the old values between the dropped and the replaced bars: 498 of 500 when one bar goes
    // at each end. The copy below fills the remaining 2 places from the end of the fresh values,
    // the only ones there with all their bars behind them.
    std::copy(old.begin() + static_cast<std::ptrdiff_t>(p.dropped), old.end() - static_cast<std::ptrdiff_t>(p.replaced),
              s.begin());
    std::copy(values.end() - static_cast<std::ptrdiff_t>(p.appended), values.end(),
              s.end() - static_cast<std::ptrdiff_t>(p.appended));
    // The frame's first bars lack the bars their values reach back over: they
    // stay missing however the window moves, as a whole computation leaves them.
    const std::size_t warm_up = std::min(leading_missing(old), n);
    // With 13 missing values at the start and 1 bar dropped, the copy leaves only 12 in front;
    // this blanks the 13th again.
    std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(warm_up), std::numeric_limits<double>::quiet_NaN());
    // A whole computation leaves out an output missing on every bar.
    if (std::isnan(s.back()) && all_missing(s)) return false;
  }
  return true;
}

// Wraps one whole computation in a ChainScope, through which it can take up earlier chains and
// record its own. With neither wanted, it computes directly.
template <typename Compute>
void IndicatorCache::compute_chained(const std::string& key, std::size_t hash, const CandleFrame& frame,
                                     Compute&& compute, IndicatorOutputs& into) {
  const Predecessor& p = predecessor_;
  // The kernel judges whether the earlier computation fits it.
  const Entry* earlier = p.chain_cache ? p.chain_cache->find(key, hash) : nullptr;
  // An entry with more outputs than ChainStart has places for is passed over, since the loop below
  // fills those places without checking.
  if (earlier && (earlier->is_side || earlier->outputs.size() > ind::ChainStart{}.outputs.size())) earlier = nullptr;
  if (!earlier && !p.record_chains) return compute(frame, into);
  ind::ChainStart start;
  if (earlier) {
    // These are pointers into the chain cache, which therefore has to stay unchanged until compute
    // returns.
    for (const auto& [name, values] : earlier->outputs) start.outputs[start.count++] = &values;
    start.states = earlier->chain_recorded ? earlier->chain.get() : nullptr;
    start.offset = p.chain_offset;
    start.common = p.chain_common;
  }
  // The last entry is the right one only because outputs_for has just added it and nothing is
  // added during the computation.
  Entry& e = entries_.back();
  // A use count above 1 means a same-frame evaluation shares this buffer. Recording into it would
  // change what the other cache reads, so a new one is made.
  if (p.record_chains && (!e.chain || e.chain.use_count() > 1)) e.chain = std::make_shared<Series>();
  ind::ChainScope scope(earlier ? &start : nullptr, p.record_chains ? e.chain.get() : nullptr);
  compute(frame, into);
  e.chain_recorded = scope.recorded();
}

const IndicatorOutputs& IndicatorCache::outputs_for(const IndicatorSideKeys& keys,
                                                    std::shared_ptr<const std::string> key, const CandleFrame& frame,
                                                    const IndicatorResolver& resolver) {
  const std::size_t hash = base_hash_of(keys, *key);
  // This includes empty outputs, so a failed computation is not repeated within the evaluation.
  if (const IndicatorOutputs* have = find_base(*key, hash)) return *have;
  auto compute = [&](const CandleFrame& f, IndicatorOutputs& into) {
    if (keys.prepared) resolver.compute_prepared_into(f, *keys.prepared, into);
    else into = resolver.compute(f, keys.name, keys.merged);
  };
  // Filled in place, in the buffers the entry kept from an earlier evaluation.
  const std::string& name = *key;  // the entry keeps it alive
  IndicatorOutputs& into = start_base(std::move(key), hash);
  try {
    if (!moved_on(keys, name, hash, frame, compute, into)) {
      compute_chained(name, hash, frame, compute, into);
    } else if (follows_same_frame()) {
      // The very same frame: its chains are the ones recorded before.
      const Entry* before = predecessor_.cache->find(name, hash);
      // The predecessor may hold the outputs without recorded states; this entry then stays
      // unrecorded too.
      if (before && before->chain_recorded) {
        entries_.back().chain = before->chain;
        entries_.back().chain_recorded = true;
      }
    }
  } catch (...) {
    // Without this, a later lookup would find the half-filled entry and take it for a finished
    // result.
    drop_last();
    throw;
  }
  return into;
}

bool IndicatorCache::add_pair(const IndicatorSideKeys& keys_a, std::shared_ptr<const std::string> key_a,
                              const IndicatorSideKeys& keys_b, std::shared_ptr<const std::string> key_b,
                              const CandleFrame& frame, const IndicatorResolver& resolver) {
  // Only prepared computations can be paired, and those with tail_bars are left to outputs_for,
  // which may move them on.
  if (!keys_a.prepared || !keys_b.prepared || keys_a.tail_bars || keys_b.tail_bars || *key_a == *key_b) return false;
  // Each is taken from the predecessor, or takes up its chain.
  if (follows_same_frame() || predecessor_.chain_cache) return false;
  const std::size_t hash_a = base_hash_of(keys_a, *key_a), hash_b = base_hash_of(keys_b, *key_b);
  if (find(*key_a, hash_a) || find(*key_b, hash_b)) return false;
  // Computed aside and then handed to the entries: adding the second entry
  // may move the first.
  thread_local IndicatorOutputs computed_a, computed_b;
  if (!resolver.compute_prepared_pair_into(frame, *keys_a.prepared, *keys_b.prepared, computed_a, computed_b))
    return false;
  // The swap gives the entry the results and leaves its old buffers in the thread's scratch for
  // the next pair. It finishes before the second entry is added, so the reference is not used
  // after a move.
  start_base(std::move(key_a), hash_a).swap(computed_a);
  start_base(std::move(key_b), hash_b).swap(computed_b);
  return true;
}

const IndicatorOutputs& IndicatorCache::put_base(const std::string& key, IndicatorOutputs outputs) {
  return put_base(std::make_shared<const std::string>(key), std::move(outputs));
}

const Series& IndicatorCache::put_side(const std::string& key, Series series) {
  return put_side(std::make_shared<const std::string>(key), std::move(series));
}

// Call this before moved_on for the same step: offset_ and common_ must still describe the frame
// of p.cache. When no source fits, the chain fields stay as they were passed in.
void ChainSources::choose(IndicatorCache::Predecessor& p, std::size_t rows) const {
  if (!p.cache || p.appended == 0 || p.appended > rows) return;
  // Seeded chains pair bars from the frame's start: they can be taken up
  // from a frame an even number of bars back.
  const std::size_t common = rows - p.appended;
  // With 500 rows, 2 dropped and 2 appended, bar k here is bar k + 2 there for the first 498 bars.
  // Replaced bars count among the appended, so they are never taken as common.
  if (p.dropped % 2 == 0) {
    p.chain_cache = p.cache;
    p.chain_offset = p.dropped;
    p.chain_common = common;
  } else if (earlier_ && (offset_ + p.dropped) % 2 == 0 && common_ > p.dropped) {
    // Two odd steps make an even one: with offset_ 1, 1 more bar dropped and common_ 499, the
    // offset is 2 and 498 bars are shared. The test that common_ exceeds dropped keeps the
    // subtraction from wrapping.
    p.chain_cache = earlier_.get();
    p.chain_offset = offset_ + p.dropped;
    p.chain_common = std::min(common, common_ - p.dropped);
  }
}

// Advances the kept evaluation by one step so that offset_ stays odd whenever earlier_ is set;
// choose relies on that to reach an even offset at the next odd drop.
void ChainSources::moved_on(std::shared_ptr<const IndicatorCache> followed, const IndicatorCache::Predecessor& p,
                            std::size_t rows) {
  // The very same frame: the one before stands where it stood.
  if (p.dropped == 0 && p.appended == 0 && p.replaced == 0) return;
  if (p.appended == 0 || p.appended > rows) {
    // No bar of the followed frame is left in the new one, so nothing earlier can be lined up with
    // it.
    earlier_.reset();
  } else if (p.dropped % 2 == 1) {
    // After an odd drop the followed evaluation itself is an odd distance back, and being the
    // latest such one it replaces any kept before.
    earlier_ = std::move(followed);
    offset_ = p.dropped;
    common_ = rows - p.appended;
  } else if (earlier_ && common_ > p.dropped) {
    // An even drop keeps the distance odd: 1 followed by a drop of 2 gives 3. The shared bars
    // shrink by those dropped, and cannot exceed the bars the new frame kept.
    offset_ += p.dropped;
    common_ = std::min(rows - p.appended, common_ - p.dropped);
  } else {
    earlier_.reset();
  }
}

}  // namespace kestrelvane
