// The broker-neutral keys every adapter adds to its order-book rows, so that a
// lost order can be recovered from `get_orderbook()` whatever the broker: the
// order executor reads only these names.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/clock.h"
#include "Utils/value.h"

namespace kestrelvane {

// Normalised order states of an order-book row.
inline constexpr const char* BOOK_STATUS_COMPLETE = "COMPLETE";    // filled
inline constexpr const char* BOOK_STATUS_OPEN = "OPEN";            // open, pending, trigger pending
inline constexpr const char* BOOK_STATUS_CANCELLED = "CANCELLED";
inline constexpr const char* BOOK_STATUS_REJECTED = "REJECTED";

struct ReconciliationFields {
  std::string order_id;
  std::string tradingsymbol;     // the broker's trading symbol, without exchange prefix
  std::string transaction_type;  // "BUY" or "SELL"
  std::string status;            // one of the BOOK_STATUS_* texts
  double quantity = 0.0;
  std::optional<double> average_price;  // average fill price; absent when nothing filled
  std::optional<double> price;          // the order's limit price
  // Set by adapters that read them from their book; absent: the row keeps
  // whatever the broker sent under that name.
  std::optional<std::string> client_tag;  // the tag the broker echoes ("" when the row has none)
  std::optional<double> filled_quantity;  // shares filled so far
  std::optional<std::string> placed_at;   // the book's entry time (ISO, Indian time)
};

// `row` with the keys order_id, tradingsymbol, transaction_type, status,
// quantity, average_price and price set from `f`, and client_tag,
// filled_quantity and placed_at where `f` has them. A broker field of one of
// those names that holds something else is kept under "broker_<name>", so
// nothing the broker sent is lost. A row that is not an object is given back
// unchanged.
//
// Numbers are finite or null, never NaN or infinite:
//   - average_price: the fill price when usable_price() takes it; null when
//     the row shows a fill (status COMPLETE, or filled_quantity above zero or
//     unreadable) without one: the price is unknown, never 0; 0.0 when
//     nothing filled.
//   - price (the limit price): 0.0 when missing or not finite.
//   - quantity, filled_quantity: null when not finite (unknown).
Json with_reconciliation_fields(Json row, const ReconciliationFields& f);

// A price a fill can have been made at: finite and above zero; anything else
// (absent, 0, negative, NaN, infinite) is no price.
std::optional<double> usable_price(std::optional<double> price);

// "BUY"/"SELL" from the side forms brokers use (1/-1, "B"/"S", "BUY"/"SELL",
// any case); empty when unknown.
std::string book_side(const Json& side);

// What a broker accepts as an order tag: at most `max_chars` characters, each
// an ASCII letter or digit or one of `also`.
struct OrderTagRule {
  std::size_t max_chars = 20;
  std::string_view also;
};

// The tag an order goes out with: the request's client tag when it has one,
// else `fresh()`. A client tag the broker would refuse throws
// std::invalid_argument (never sent cut or changed: its book would then not
// give it back).
std::string outgoing_order_tag(const std::optional<std::string>& client_tag, const OrderTagRule& rule,
                               const std::function<std::string()>& fresh);

// `placed_at` of a book time: ISO 8601 with the Indian offset
// ("2025-03-17T10:00:00+05:30").
std::string placed_at_text(Instant t);
// The same of a book field written in `format` (DateTime::strptime; Indian
// wall-clock time unless the format has %z). Nothing when the field is absent,
// empty or in another form.
std::optional<std::string> placed_at_from(const Json& value, std::string_view format);

}  // namespace kestrelvane
