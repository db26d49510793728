// How an indicator side of a rule becomes a series of values.
//
// The rule engine owns side handling: the per-evaluation cache, the choice of
// the output named by a side's `sub_col`, the bar shift and every log line
// about an unresolved side. A resolver owns the indicator table: the default
// parameters, the computations and the default output of each indicator.
//
// One resolver is shared by every engine and by concurrent evaluations, so
// every method must be safe to call from several threads at once. A resolver
// never throws for bad input; the engine still treats a throw as a failed side.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/value.h"
#include "data/candle_frame.h"

namespace kestrelvane {

// One value per bar of the time-ordered frame; NaN marks a missing value
// (warm-up bars included).
using Series = std::vector<double>;

// A normalised output map: stable output key ("MAIN", "SIGNAL", "UPPER" ...)
// to a series aligned with the frame, in the order the indicator gives them.
// Outputs missing on every bar are never present.
using IndicatorOutputs = std::vector<std::pair<std::string, Series>>;

// The series under `key`, or nullptr.
const Series* find_output(const IndicatorOutputs& outputs, std::string_view key);

class IndicatorResolver {
 public:
  IndicatorResolver() = default;
  IndicatorResolver(const IndicatorResolver&) = delete;
  IndicatorResolver& operator=(const IndicatorResolver&) = delete;
  virtual ~IndicatorResolver() = default;

  // Never shared by two resolvers of one process, even after one is gone: what
  // a rule keeps of one resolver's answers is never taken for another's.
  std::uint64_t instance_id() const { return instance_id_; }

  // The indicator's default parameters overlaid by the side's `params` (a map,
  // or null/absent for none), text values left unconverted. `name` is lower
  // case. For a name outside the table: `params` alone (an empty map for null).
  // The engine builds the cache keys from this map.
  virtual Json merged_parameters(std::string_view name, const Json& params) const = 0;

  // The normalised outputs of `name` over `frame` with the merged parameters.
  // Empty when nothing can be computed: a name outside the table, a missing
  // input column, too few bars, a failed computation.
  virtual IndicatorOutputs compute(const CandleFrame& frame, std::string_view name,
                                   const Json& merged) const = 0;

  // What `compute` works out from the name and merged parameters alone, kept by
  // a rule side so each evaluation only runs the computation. Null when the
  // resolver prepares nothing for them (`compute` is then called).
  struct Prepared {
    virtual ~Prepared() = default;
  };
  virtual std::shared_ptr<const Prepared> prepare(std::string_view /*name*/, const Json& /*merged*/) const {
    return nullptr;
  }
  // `compute` for what `prepare` gave (never null; made by this resolver).
  virtual IndicatorOutputs compute_prepared(const CandleFrame& /*frame*/, const Prepared& /*prepared*/) const {
    return {};
  }
  // `compute_prepared` into `out`, replacing what it held; a resolver may
  // reuse `out`'s buffers (an evaluation hands in those of an earlier one).
  virtual void compute_prepared_into(const CandleFrame& frame, const Prepared& prepared,
                                     IndicatorOutputs& out) const {
    out = compute_prepared(frame, prepared);
  }

  // Two prepared computations at once into `out_a` and `out_b`, when this
  // resolver computes that pair in one pass (each output what
  // compute_prepared_into gives); false, with nothing touched, otherwise.
  virtual bool compute_prepared_pair_into(const CandleFrame& /*frame*/, const Prepared& /*a*/, const Prepared& /*b*/,
                                          IndicatorOutputs& /*out_a*/, IndicatorOutputs& /*out_b*/) const {
    return false;
  }

  // The fewest trailing bars of a frame whose computation gives the same
  // values at its last bar as the whole frame, for a computation whose value
  // at a bar reaches back a fixed number of bars; nothing for one that carries
  // all earlier bars along (exponential smoothing, say). Lets an evaluation
  // of a window moved on by a bar keep the values it had and compute only the
  // new one.
  virtual std::optional<std::size_t> tail_bars(std::string_view /*name*/, const Json& /*merged*/) const {
    return std::nullopt;
  }

  // The output a side without a (known) `sub_col` uses: MAIN when present, else
  // the first present key of the indicator's default output order, else the
  // first output. nullptr when `outputs` is empty. Points into `outputs`.
  virtual const Series* pick_default(const IndicatorOutputs& outputs, std::string_view name) const = 0;

 private:
  static std::uint64_t next_instance_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  const std::uint64_t instance_id_ = next_instance_id();
};

// The resolver an engine uses unless one is injected: the engine's own
// indicator table (strategy/standard_indicator_resolver.h).
std::shared_ptr<const IndicatorResolver> engine_indicator_resolver();

}  // namespace kestrelvane
