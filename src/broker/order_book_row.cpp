/*
 * Gives order-book rows of different brokers one common set of fields, so that reconciliation can
 * read them alike. with_reconciliation_fields writes the prepared values into the broker's row
 * through put, which keeps a differing original under a "broker_" name. The other functions turn a
 * broker's price, side and time into the common forms, and check a client's order tag before it is
 * sent.
 */
#include "broker/order_book_row.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <stdexcept>

#include "Utils/date_time.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"

namespace kestrelvane {
namespace {

// With "status" holding "open" and a new value "OPEN", the row ends with "status" "OPEN" and
// "broker_status" "open". An existing "broker_" entry is not overwritten, so a second pass over
// the same row still holds the first original.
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
  // JSON has no form for NaN or infinity, so such a number is written as null, meaning unknown.
  const auto finite_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  put(row, "order_id", f.order_id);
  put(row, "tradingsymbol", f.tradingsymbol);
  put(row, "transaction_type", f.transaction_type);
  put(row, "status", f.status);
  put(row, "quantity", finite_or_null(f.quantity));
  // A filled order whose price the broker did not give stays a filled order:
  // its row says "unknown" (null), never 0, which would read as a free fill.
  const bool filled = f.status == BOOK_STATUS_COMPLETE ||
                      (f.filled_quantity && !(std::isfinite(*f.filled_quantity) && *f.filled_quantity <= 0));
  const auto average = usable_price(f.average_price);
  // COMPLETE without a usable average gives null, and so does a cancelled order with 30 filled; an
  // open order with 0 filled gives 0.0. A filled quantity that is not finite counts as filled.
  put(row, "average_price", average ? Json(*average) : filled ? Json(nullptr) : Json(0.0));
  put(row, "price", f.price && std::isfinite(*f.price) ? *f.price : 0.0);
  // An absent optional field is skipped, so a value the broker sent under that name stays as it
  // is.
  if (f.client_tag) put(row, "client_tag", *f.client_tag);
  if (f.filled_quantity) put(row, "filled_quantity", finite_or_null(*f.filled_quantity));
  if (f.placed_at) put(row, "placed_at", *f.placed_at);
  return row;
}

std::optional<double> usable_price(std::optional<double> price) {
  if (!price || !std::isfinite(*price) || *price <= 0.0) return std::nullopt;
  return price;
}

// Numbers count by sign, text only by the listed spellings in any letter case. Zero, padded text
// and anything else give "", which callers must treat as unknown.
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

// Only an absent tag is replaced by a fresh one; an empty or unfitting tag throws instead of being
// altered, so the caller never gets back a different tag from the one it gave. With 20 characters
// and "-" allowed, "ab-1" passes and "ab_1" throws.
std::string outgoing_order_tag(const std::optional<std::string>& client_tag, const OrderTagRule& rule,
                               const std::function<std::string()>& fresh) {
  if (!client_tag) return fresh();
  const std::string& tag = *client_tag;
  const bool fits = !tag.empty() && tag.size() <= rule.max_chars &&
                    std::all_of(tag.begin(), tag.end(), [&](char c) {
                      const auto u = static_cast<unsigned char>(c);
                      // The unsigned copy matters because isalnum is undefined for negative
                      // values, and the 0x80 bound keeps out letters a locale might add.
                      return u < 0x80 && (std::isalnum(u) || rule.also.find(c) != std::string_view::npos);
                    });
  if (!fits) {
    std::string allowed = "letters and digits";
    if (!rule.also.empty()) allowed += " and '" + std::string(rule.also) + "'";
    throw std::invalid_argument("order tag '" + tag + "' not accepted by the broker (1 to " +
                                std::to_string(rule.max_chars) + " characters, " + allowed + ")");
  }
  return tag;
}

std::string placed_at_text(Instant t) { return ist_from_instant(t).isoformat(); }

std::optional<std::string> placed_at_from(const Json& value, std::string_view format) {
  if (!value.is_string()) return std::nullopt;
  const std::string text(trim(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  const auto t = DateTime::strptime(text, format);
  if (!t) return std::nullopt;
  return placed_at_text(t->instant());
}

}  // namespace kestrelvane
