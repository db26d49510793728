/*
 * Adapts the indicator engine's free functions to the IndicatorResolver interface. Merged
 * parameters go either straight to compute or through prepare, whose handle the compute_prepared
 * calls take in place of a name and parameters.
 */
#include "strategy/standard_indicator_resolver.h"

#include "strategy/indicator_engine.h"
#include "strategy/indicator_windows.h"

namespace kestrelvane {

namespace {

class StandardIndicators final : public IndicatorResolver {
 public:
  Json merged_parameters(std::string_view name, const Json& params) const override {
    try {
      return _merge_indicator_params(name, params);
    } catch (const std::invalid_argument&) {
      // Not a map: the computation reports it and gives nothing.
      return params;
    }
  }

  IndicatorOutputs compute(const CandleFrame& frame, std::string_view name, const Json& merged) const override {
    return _compute_indicator_normalised(frame, name, merged);
  }

  // Carries the engine's handle behind the interface's opaque type. In what prepare returns, call
  // is never null, because a failed preparation gives nullptr instead of an empty wrapper.
  struct PreparedCall final : Prepared {
    std::shared_ptr<const PreparedIndicator> call;
  };

  std::shared_ptr<const Prepared> prepare(std::string_view name, const Json& merged) const override {
    auto call = _prepare_indicator(name, merged);
    if (!call) return nullptr;
    auto out = std::make_shared<PreparedCall>();
    out->call = std::move(call);
    return out;
  }

  IndicatorOutputs compute_prepared(const CandleFrame& frame, const Prepared& prepared) const override {
    // The downcast is unchecked: prepared must come from this class's prepare. The same holds for
    // the two variants below, for both handles of a pair.
    return _compute_prepared_indicator(frame, *static_cast<const PreparedCall&>(prepared).call);
  }

  void compute_prepared_into(const CandleFrame& frame, const Prepared& prepared, IndicatorOutputs& out) const override {
    _compute_prepared_indicator_into(frame, *static_cast<const PreparedCall&>(prepared).call, out);
  }

  bool compute_prepared_pair_into(const CandleFrame& frame, const Prepared& a, const Prepared& b,
                                  IndicatorOutputs& out_a, IndicatorOutputs& out_b) const override {
    return _compute_prepared_pair_into(frame, *static_cast<const PreparedCall&>(a).call,
                                       *static_cast<const PreparedCall&>(b).call, out_a, out_b);
  }

  std::optional<std::size_t> tail_bars(std::string_view name, const Json& merged) const override {
    return indicator_tail_bars(name, merged);
  }

  const Series* pick_default(const IndicatorOutputs& outputs, std::string_view name) const override {
    return _pick_default_series(outputs, name);
  }
};

}  // namespace

std::shared_ptr<const IndicatorResolver> standard_indicator_resolver() {
  // Built on the first call. The language makes the initialisation of a local static thread-safe,
  // so concurrent first callers still share one object.
  static const auto resolver = std::make_shared<const StandardIndicators>();
  return resolver;
}

}  // namespace kestrelvane
