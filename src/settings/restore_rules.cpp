/*
 * Decides whether one value from a backup could be stored unchanged, and words the reason when it
 * could not. A value first meets the field table (kind, range, accepted range), then the model's
 * own setter rule, whose result must equal the input. The first failing test supplies the text.
 */
#include "settings/restore_rules.h"

#include <cmath>

#include <fmt/format.h>

#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/setting_values.h"
#include "settings/trading_mode_setting.h"

namespace kestrelvane {

namespace {

// Prints whole bounds without a decimal part, so 100.0 gives "100" and 0.1 stays "0.1". The 1e15
// limit keeps infinities and huge values away from the integer cast.
std::string bound_text(double x) { return py_str(std::trunc(x) == x && std::fabs(x) < 1e15 ? Json(static_cast<long long>(x)) : Json(x)); }

// Both bounds are inclusive and a missing range accepts everything. A tp_percentage of 250 gives
// "250.0 is outside 0.1 to 100"; with an infinite upper bound only the lower one is named.
std::optional<std::string> outside(double x, const std::optional<std::pair<double, double>>& range) {
  if (!range || (x >= range->first && x <= range->second)) return std::nullopt;
  if (std::isinf(range->second)) return fmt::format("{} is below {}", py_str(Json(x)), bound_text(range->first));
  return fmt::format("{} is outside {} to {}", py_str(Json(x)), bound_text(range->first), bound_text(range->second));
}

// The kind, range and accepted range of the model's field table.
std::optional<std::string> table_refusal(const SettingField& f, const Json& value) {
  switch (f.type) {
    case SettingType::Switch:
      if (!value.is_boolean()) return "it is not true or false";
      return std::nullopt;
    case SettingType::Text:
      if (!value.is_string()) return "it is not a text";
      return std::nullopt;
    case SettingType::Whole:
    case SettingType::Decimal:
      break;
  }
  if (!value.is_number()) return "it is not a number";
  const double x = value.get<double>();
  if (!std::isfinite(x)) return "it is not a finite number";
  // 3.0 passes as whole and 3.5 does not; checked_whole also rejects what the integer type cannot
  // hold.
  if (f.type == SettingType::Whole && (std::trunc(x) != x || !checked_whole(x))) return "it is not a whole number";
  if (auto why = outside(x, f.range)) return why;
  return outside(x, f.accepted);
}

// Compares numbers by value, since a backup may hold 15 where the setter returns 15.0.
bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

}  // namespace

std::optional<std::string> restore_refusal(std::string_view member, std::string_view field, const Json& value) {
  const SettingFields* table = member == "daily"  ? &DailyTradeSetting::FIELDS
                               : member == "pnl"  ? &ProfitStoplossSetting::FIELDS
                               : member == "mode" ? &TradingModeSetting::FIELDS
                                                  : nullptr;
  // Members without a table here are not judged at all, and no reason means the value may be
  // restored.
  if (!table) return std::nullopt;
  const SettingField* f = find_setting_field(*table, field);
  if (!f) return "it is not one of the settings";
  if (auto why = table_refusal(*f, value)) return why;
  // The model's own setter rule: what it would store must be the value itself.
  std::optional<Json> kept;
  try {
    if (member == "daily") {
      kept = DailyTradeSetting::setter_value(field, value);
    } else if (member == "pnl") {
      kept = ProfitStoplossSetting::setter_value(field, value);
    } else if (field == "mode") {
      kept = value;
      // The mode must match one of these spellings exactly, including case; other fields of this
      // member have only the table check.
      if (!value.is_string() || !(value == "Live" || value == "Paper" || value == "Backtest")) kept.reset();
    } else {
      kept = value;
    }
  } catch (const std::exception&) {
    // A setter rule that throws counts as a refusal.
    kept.reset();
  }
  if (!kept) return "the settings refuse " + py_str(value);
  // Catches silent replacement: an unknown profit_type is a valid text for the table, but the
  // setter would store "STOP" instead.
  if (!same_value(*kept, value)) return "the settings would store " + py_str(*kept) + ", not " + py_str(value);
  return std::nullopt;
}

}  // namespace kestrelvane
