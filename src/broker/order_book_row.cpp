#include "broker/order_book_row.h"

#include <algorithm>
#include <cctype>

#include "Utils/text.h"

namespace kestrelvane {
namespace {

void put(Json& row, const char* key, const Json& value) {
  const auto it = row.find(key);
  if (it != row.end()) {
    if (*it == value) return;  // the broker's own value already says it (75 and 75.0 alike)
    const std::string kept = std::string("broker_") + key;
    if (!row.contains(kept)) row[kept] = *it;
  }
  row[key] = value;
}

}  // namespace

Json with_reconciliation_fields(Json row, const ReconciliationFields& f) {
  if (!row.is_object()) return row;
  put(row, "order_id", f.order_id);
  put(row, "tradingsymbol", f.tradingsymbol);
  put(row, "transaction_type", f.transaction_type);
  put(row, "status", f.status);
  put(row, "quantity", f.quantity);
  put(row, "average_price", f.average_price.value_or(0.0));
  put(row, "price", f.price.value_or(0.0));
  if (f.client_tag) put(row, "client_tag", *f.client_tag);
  if (f.filled_quantity) put(row, "filled_quantity", *f.filled_quantity);
  if (f.placed_at) put(row, "placed_at", *f.placed_at);
  return row;
}

std::string book_side(const Json& side) {
  if (side.is_number()) {
    const double v = side.get<double>();
    if (v > 0) return "BUY";
    if (v < 0) return "SELL";
    return "";
  }
  if (!side.is_string()) return "";
  const std::string s = upper_text(side.get<std::string>());
  if (s == "BUY" || s == "B" || s == "1") return "BUY";
  if (s == "SELL" || s == "S" || s == "-1") return "SELL";
  return "";
}

}  // namespace kestrelvane
