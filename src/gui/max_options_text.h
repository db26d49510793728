// How the settings windows put Max Options (`max_num_of_option`, stored in
// option units) in lots of the index traded: an entry buys whole lots only.
#pragma once

#include <QString>

namespace kestrelvane {

// Whole lots of `derivative` that `units` allows; 0 for an index without a
// known lot size.
long long max_options_lots(long long units, const QString& derivative);
// The note shown beside the field: "= 2 lots of SENSEX (20 units a lot)", or
// "< 1 lot of SENSEX (20 units): no entry will be bought"; empty for an index
// without a known lot size.
QString max_options_lots_note(long long units, const QString& derivative);
// True when `units` is below one lot of `derivative` (known lot sizes only).
bool max_options_below_one_lot(long long units, const QString& derivative);
// Why such a cap buys nothing: "Max Options is 19 units, less than one lot of
// SENSEX (20 units)"; empty when it buys at least one lot (or the lot size is
// not known).
QString max_options_shortfall(long long units, const QString& derivative);

}  // namespace kestrelvane
