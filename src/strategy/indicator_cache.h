// The cache of one rule evaluation: every indicator computation and every
// resolved indicator side of that evaluation, in the order they were made.
//
// Built and filled by one evaluation on one thread, then published read-only
// (`DynamicSignalEngine::last_cache`); a published cache is never changed.
//
// Keys:
//  - base entry: "__norm_" + name + "_" + parameter text; holds the normalised
//    outputs of that computation (empty when it failed; a failure is remembered).
//  - side entry: name + "_" + parameter text + "_" + shift as stored + "_" +
//    sub_col as written (or "default"); holds the chosen output after the shift.
// The parameter text is the merged parameters as JSON with sorted keys, ", "
// and ": " separators, reals with a fraction and non-ASCII escaped, e.g.
// rsi_{"drift": 1, "length": 14, "scalar": 100.0}_0_default.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "data/candle_frame.h"
#include "strategy/indicator_keys.h"
#include "strategy/indicator_resolver.h"

namespace kestrelvane {

// The parameter text of the cache keys (see above).
std::string indicator_params_text(const Json& merged);
std::string indicator_base_key(std::string_view name, const Json& merged);
// `shift` and `sub_col` as stored in the side (null `shift` reads 0, null
// `sub_col` reads "default"); a stored text is written without quotes.
std::string indicator_side_key(std::string_view name, const Json& merged, const Json& shift,
                               const Json& sub_col);

// `s` with its values moved n bars later into `out` (the first n bars
// missing, all of them when n reaches its length); `out`'s buffer is reused.
void shift_series_into(const Series& s, std::size_t n, Series& out);

class IndicatorCache {
 public:
  IndicatorCache() = default;
  // Side entries may point into base entries: a copy would point into this one.
  IndicatorCache(const IndicatorCache&) = delete;
  IndicatorCache& operator=(const IndicatorCache&) = delete;

  struct Entry {
    Entry() = default;
    Entry(std::shared_ptr<const std::string> key, bool side) : shared_key(std::move(key)), is_side(side) {}

    // Shared so a result can keep the key without a copy; never null.
    std::shared_ptr<const std::string> shared_key;
    bool is_side = false;
    IndicatorOutputs outputs;  // base entries
    // Side entries, unless `view` is set; for a view at a shift, its shifted
    // copy once someone asked for the whole series.
    mutable Series series;
    // A side that reads an output of a base entry: that output, read
    // `view_shift` bars later (the first `view_shift` bars missing).
    const Series* view = nullptr;
    std::size_t view_shift = 0;
    // Base entries of a seeded computation: the states its chains went
    // through, as it recorded them for a later evaluation to take up (when
    // `chain_recorded`; the buffer is kept either way). An evaluation of the
    // very same frame shares them: a shared buffer is only read.
    std::shared_ptr<Series> chain;
    bool chain_recorded = false;
    const std::string& key() const { return *shared_key; }
    // The whole series a side holds. For a view at a shift, made on first
    // asking (readers on several threads may ask at once).
    const Series& side_series() const {
      if (!view) return series;
      return view_shift == 0 ? *view : shifted_view();
    }
    // The side's values after the bars its shift leaves missing at the start,
    // without making a copy.
    std::span<const double> side_values() const {
      if (!view) return series;
      return {view->data(), view->size() - std::min(view_shift, view->size())};
    }

   private:
    friend class IndicatorCache;
    void forget_view();
    const Series& shifted_view() const;
    mutable bool shifted_made_ = false;  // under shifted_view's lock once published
  };

  const IndicatorOutputs* find_base(std::string_view key) const;
  const Series* find_side(std::string_view key) const;
  // The same with the key's indicator_key_hash worked out beforehand.
  const IndicatorOutputs* find_base(std::string_view key, std::size_t hash) const;
  const Series* find_side(std::string_view key, std::size_t hash) const;
  // Whether a side entry is under `key`, without reading it.
  bool holds_side(std::string_view key, std::size_t hash) const;
  // Adds or replaces; a replaced entry keeps its place. The returned reference
  // and pointers from the finders stay valid only until the next put.
  const IndicatorOutputs& put_base(std::shared_ptr<const std::string> key, IndicatorOutputs outputs);
  const Series& put_side(std::shared_ptr<const std::string> key, Series series);
  // A side entry that reads `output`, an output of one of this cache's base
  // entries, as it is. Replacing that base entry later gives the side a copy.
  const Series& put_side_view(std::shared_ptr<const std::string> key, const Series& output);
  const IndicatorOutputs& put_base(const std::string& key, IndicatorOutputs outputs);
  const Series& put_side(const std::string& key, Series series);
  // A new entry for the caller to fill in place: the outputs of a base entry,
  // the series of a side entry. Their buffers come from the entry that held
  // this place before a `reset`, so an evaluation like the one before needs
  // no new memory. The key must not be in the cache yet.
  IndicatorOutputs& start_base(std::shared_ptr<const std::string> key);
  Series& start_side(std::shared_ptr<const std::string> key);
  // The same with the key's indicator_key_hash.
  IndicatorOutputs& start_base(std::shared_ptr<const std::string> key, std::size_t hash);
  Series& start_side(std::shared_ptr<const std::string> key, std::size_t hash);
  // `shift` > 0: the side reads `output` that many bars later, its first bars missing.
  void put_side_view(std::shared_ptr<const std::string> key, std::size_t hash, const Series& output,
                     std::size_t shift = 0);
  // Takes back the entry added last (one whose filling failed).
  void drop_last();

  // Empties the cache for another evaluation, keeping the entries' buffers
  // for the entries added next. Only for a cache that no one else reads.
  void reset();

  // The evaluation this one follows on from: its cache, over a frame that has
  // since lost `dropped` bars at its start and gained `appended` at its end.
  // Of those appended, the first `replaced` stand where the frame's last bars
  // were (a bar still forming then, say), which are no longer in it.
  // The cache must stay alive and unchanged while this one is filled.
  struct Predecessor {
    const IndicatorCache* cache = nullptr;
    std::size_t dropped = 0;
    std::size_t appended = 0;
    std::size_t replaced = 0;
    // An evaluation whose seeded chains this one may take up where they meet
    // (ind::ChainScope): its frame's bar k + chain_offset is this frame's bar
    // k for k < chain_common; chain_offset is even. Alive and unchanged while
    // this cache is filled.
    const IndicatorCache* chain_cache = nullptr;
    std::size_t chain_offset = 0;
    std::size_t chain_common = 0;
    // Whether the seeded computations record their chains for one to come.
    bool record_chains = false;
  };
  void follow(Predecessor predecessor) { predecessor_ = predecessor; }

  // The rows of the frame this cache was filled from, when their times were
  // in order (0 otherwise, and after a reset): a follower whose frame keeps
  // those rows need only check the rows it appended.
  std::size_t ordered_rows() const { return ordered_rows_; }
  void set_ordered_rows(std::size_t rows) { ordered_rows_ = rows; }
  // Likewise the rows whose high, low, close and volume were all finite and
  // modest (ind::KnownComplete::modest).
  std::size_t complete_rows() const { return complete_rows_; }
  void set_complete_rows(std::size_t rows) { complete_rows_ = rows; }

  // The outputs under `key` (the keys' base key) for `frame`: this cache's;
  // else, for a computation with tail_bars and a predecessor that holds it,
  // its outputs moved on by the bars dropped and appended, only the appended
  // bars computed (over the last bars they need); for the very frame again
  // (nothing dropped, nothing appended), any computation's outputs as the
  // predecessor holds them; else computed over the whole frame, a seeded one
  // taking up the chains of `chain_cache` where they meet.
  const IndicatorOutputs& outputs_for(const IndicatorSideKeys& keys, std::shared_ptr<const std::string> key,
                                      const CandleFrame& frame, const IndicatorResolver& resolver);

  // The outputs of two computations neither of which this cache holds yet,
  // added in this order, when the resolver computes the pair in one pass and
  // neither would keep a predecessor's values; false, with nothing added,
  // otherwise (outputs_for then computes each).
  bool add_pair(const IndicatorSideKeys& keys_a, std::shared_ptr<const std::string> key_a,
                const IndicatorSideKeys& keys_b, std::shared_ptr<const std::string> key_b, const CandleFrame& frame,
                const IndicatorResolver& resolver);

  // Every entry in the order it was first added.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  Entry& slot(std::shared_ptr<const std::string> key, std::size_t hash, bool is_side);
  // The predecessor's outputs under `key` moved on to `frame`, into `out`;
  // false (`out` then half made) when they cannot be.
  template <typename Compute>
  bool moved_on(const IndicatorSideKeys& keys, const std::string& key, std::size_t hash, const CandleFrame& frame,
                Compute&& compute, IndicatorOutputs& out) const;
  // Gives every side entry that reads an output of `base` its own copy.
  void release_views(const Entry& base);
  // Fills `into`, the outputs of the entry added last, by `compute` over the
  // whole frame, taking up the chain predecessor's chains as far as they meet.
  template <typename Compute>
  void compute_chained(const std::string& key, std::size_t hash, const CandleFrame& frame, Compute&& compute,
                       IndicatorOutputs& into);
  // Whether this cache follows an evaluation of the very same frame.
  bool follows_same_frame() const {
    return predecessor_.cache && predecessor_.dropped == 0 && predecessor_.appended == 0 && predecessor_.replaced == 0;
  }
  // The entry under `key` (whose hash is `hash`), or null.
  const Entry* find(std::string_view key, std::size_t hash) const;

  // An evaluation holds a few dozen entries: a scan of their keys' hashes
  // beats a node per entry.
  std::vector<Entry> entries_;
  std::vector<std::size_t> hashes_;  // of each entry's key, in entries_ order
  // Entries of the evaluation before the last reset, the first one last.
  std::vector<Entry> spare_;
  Predecessor predecessor_;
  std::size_t ordered_rows_ = 0;
  std::size_t complete_rows_ = 0;
};

// Where an evaluation that follows another takes its seeded chains up from:
// the evaluation it follows, when its frame starts an even number of bars
// before; else the latest one whose frame starts an odd number of bars before
// that one's, kept here. Kept beside the evaluation followed, by its keeper.
class ChainSources {
 public:
  // Sets the chain fields of `p`, the step of a frame of `rows` bars from the
  // frame of `p.cache`.
  void choose(IndicatorCache::Predecessor& p, std::size_t rows) const;
  // The evaluation that followed `followed` by step `p` (over `rows` bars)
  // is the one to follow now: `followed` is kept while its frame starts an
  // odd number of bars before.
  void moved_on(std::shared_ptr<const IndicatorCache> followed, const IndicatorCache::Predecessor& p, std::size_t rows);
  void clear() { earlier_.reset(); }

 private:
  // The frame followed has bar k at bar k + offset_ (odd) of earlier_'s
  // frame, for k < common_.
  std::shared_ptr<const IndicatorCache> earlier_;
  std::size_t offset_ = 0;
  std::size_t common_ = 0;
};

}  // namespace kestrelvane
