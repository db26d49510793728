/*
 * Turns a cap given in option units into whole lots of an index, and into the texts that explain
 * it. The functions get the lot size from lot_of, where 0 stands for a size that is not known and
 * leads to 0, false or an empty text. The texts name the index through index_name.
 */
#include "gui/max_options_text.h"

#include <exception>
#include <string>

#include "Utils/OptionUtils.h"

namespace kestrelvane {
namespace {

long long lot_of(const QString& derivative) {
  try {
    // An empty name is not looked up.
    return derivative.isEmpty() ? 0 : OptionUtils::get_lot_size(derivative.toStdString(), 0);
  } catch (const std::exception&) {
    return 0;
  }
}

QString index_name(const QString& derivative) {
  const std::string canonical = OptionUtils::get_exchange_symbol(derivative.toStdString());
  return canonical.empty() ? derivative : QString::fromStdString(canonical);
}

}  // namespace

long long max_options_lots(long long units, const QString& derivative) {
  const long long lot = lot_of(derivative);
  // Integer division drops a part lot: 50 units at 20 a lot give 2. Testing lot first also
  // prevents a division by zero.
  return lot > 0 && units > 0 ? units / lot : 0;
}

bool max_options_below_one_lot(long long units, const QString& derivative) {
  const long long lot = lot_of(derivative);
  return lot > 0 && units < lot;
}

QString max_options_shortfall(long long units, const QString& derivative) {
  const long long lot = lot_of(derivative);
  if (lot <= 0 || units >= lot) return {};
  return QString("Max Options is %1 units, less than one lot of %2 (%3 units)").arg(units).arg(index_name(derivative)).arg(lot);
}

QString max_options_lots_note(long long units, const QString& derivative) {
  const long long lot = lot_of(derivative);
  if (lot <= 0) return {};
  const QString index = index_name(derivative);
  if (units < lot)
    return QString("< 1 lot of %1 (%2 units): no entry will be bought").arg(index).arg(lot);
  const long long lots = units / lot;
  return QString("= %1 lot%2 of %3 (%4 units a lot)").arg(lots).arg(lots == 1 ? "" : "s").arg(index).arg(lot);
}

}  // namespace kestrelvane
