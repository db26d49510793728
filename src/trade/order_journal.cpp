#include "trade/order_journal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "Utils/date_time.h"
#include "Utils/value.h"
#include "Utils/logging.h"
#include "broker/BaseBroker.h"
#include "db/records_crud.h"

namespace kestrelvane {

namespace {

const Logger& order_journal_log() {
  static const Logger log = get_logger("trade.order_journal");
  return log;
}

// How much earlier than our stamp of the send a broker may stamp the order's
// entry: its clock is not ours. Only rows of ours that no journal row names
// are looked at, so the slack is generous.
constexpr auto SEND_CLOCK_SLACK = std::chrono::seconds(120);

std::string text_at(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = row.find(k);
    if (it == row.end() || it->is_null()) continue;
    if (it->is_string()) {
      if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
      continue;
    }
    return py_str(*it);
  }
  return "";
}

// A finite number of the first key that holds one (numeric text too).
std::optional<double> number_at(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = row.find(k);
    if (it == row.end() || it->is_null() || it->is_boolean()) continue;
    if (auto v = to_decimal(*it); v && std::isfinite(*v)) return v;
  }
  return std::nullopt;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string bare_contract(std::string_view symbol) {
  const auto at = symbol.find_last_of(":|");
  return std::string(at == std::string_view::npos ? symbol : symbol.substr(at + 1));
}

BrokerRead<std::vector<Json>> read_orderbook_of(BaseBroker& broker) {
  try {
    return broker.read_orderbook();
  } catch (const std::exception& e) {
    return BrokerRead<std::vector<Json>>::failed(e.what());
  }
}

BookOrder read_book_order(const Json& row, const BaseBroker* broker) {
  BookOrder b;
  if (!row.is_object()) return b;
  b.id = text_at(row, {"order_id", "id"});
  b.contract = bare_contract(text_at(row, {"tradingsymbol", "symbol"}));
  const std::string side = upper(text_at(row, {"transaction_type", "side"}));
  b.side = side == "B" || side == "1" ? "BUY" : side == "S" || side == "-1" ? "SELL" : side;
  b.status = upper(text_at(row, {"status"}));
  if (b.status != "COMPLETE" && b.status != "CANCELLED" && b.status != "REJECTED") b.status = "OPEN";
  b.tag = text_at(row, {"client_tag"});
  b.reason = text_at(row, {"status_message", "rejreason", "rejection_reason", "message", "text"});
  const auto quantity = number_at(row, {"quantity", "qty"});
  b.quantity = quantity ? checked_whole<long long>(*quantity).value_or(0) : 0;
  const auto filled = number_at(row, {"filled_quantity"});
  const auto filled_whole = filled ? checked_whole<long long>(*filled) : std::nullopt;
  b.filled = filled_whole ? *filled_whole : (b.status == "COMPLETE" ? b.quantity : 0);
  if (b.status == "COMPLETE" && b.filled <= 0) b.filled = b.quantity;
  b.average_price = std::max(0.0, number_at(row, {"average_price"}).value_or(0.0));
  if (const auto t = DateTime::parse_iso(text_at(row, {"placed_at"}))) b.placed_at = t->instant();
  b.own = broker && broker->is_own_order_row(row);
  return b;
}

std::vector<BookOrder> read_book(const std::vector<Json>& rows, const BaseBroker* broker) {
  std::vector<BookOrder> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.is_object()) out.push_back(read_book_order(r, broker));
  }
  return out;
}

const BookOrder* find_in_book(const std::vector<BookOrder>& book, const SentOrder& sent, bool echoes_tags,
                              const std::set<std::string>& known_ids) {
  if (sent.broker_id) {
    for (const auto& b : book) {
      if (b.id == *sent.broker_id) return &b;
    }
    return nullptr;
  }
  if (echoes_tags) {
    if (sent.tag.empty()) return nullptr;
    for (const auto& b : book) {
      if (b.tag == sent.tag && !b.id.empty()) return &b;
    }
    return nullptr;
  }
  // Without a tag the row must be ours beyond doubt: our mark, this contract,
  // side and quantity, entered since the request went out, and no order we
  // already know. Two candidates cannot be told apart: nothing.
  const std::string contract = bare_contract(sent.symbol);
  const BookOrder* found = nullptr;
  for (const auto& b : book) {
    if (!b.own || b.id.empty() || known_ids.count(b.id)) continue;
    if (b.contract != contract || b.side != sent.side || b.quantity != sent.qty) continue;
    if (!b.placed_at || *b.placed_at < sent.sent_at - SEND_CLOCK_SLACK) continue;
    if (found) return nullptr;
    found = &b;
  }
  return found;
}

EndedOrder settle_ended_order(BaseBroker& broker, const OrderRecord& record) {
  EndedOrder out;
  if (!record.broker_id) return out;
  const auto read = read_orderbook_of(broker);
  if (!read.answered()) return out;
  for (const auto& raw : *read.answer) {
    const BookOrder b = read_book_order(raw, &broker);
    if (b.id != *record.broker_id) continue;
    if (!b.finished()) return out;
    out.known = true;
    const long long filled = std::min(b.filled, record.qty);
    if (filled <= 0) {
      if (b.status == "REJECTED") {
        journal::rejected(record.id, b.reason.empty() ? "Rejected by broker" : b.reason);
      } else {
        journal::cancelled(record.id, "Cancelled at the broker");
      }
      return out;
    }
    OrderRecord kept = record;
    kept.qty = filled;
    double price = b.average_price;
    if (!(price > 0)) {
      try {
        if (auto p = broker.get_fill_price(*record.broker_id); p && std::isfinite(*p) && *p > 0) price = *p;
      } catch (const std::exception&) {
        price = 0.0;
      }
    }
    if (price > 0) kept.price = price;
    journal::entry_filled(record.id, filled, kept.price, price > 0 ? PRICE_FROM_BROKER : PRICE_FROM_LIMIT);
    out.filled = kept;
    return out;
  }
  return out;
}

namespace journal {

long long open(const SentOrder& o, long long session_id, const std::string& mode, std::optional<double> stop_loss,
               std::optional<double> take_profit) {
  OrderCRUD::JournalRow row;
  row.session_id = session_id;
  row.symbol = o.symbol;
  row.position_type = o.position_type.empty() ? "UNKNOWN" : o.position_type;
  row.quantity = o.qty;
  row.side = o.side;
  row.mode = mode;
  row.attempt = o.attempt;
  if (!o.tag.empty()) row.order_tag = o.tag;
  row.broker_order_id = o.broker_id;
  if (o.side == "BUY" && o.price > 0) row.entry_price = o.price;
  if (o.parent_row > 0) row.parent_id = o.parent_row;
  if (o.side == "BUY" && !o.entry_key.empty()) row.entry_key = o.entry_key;
  row.stop_loss = stop_loss;
  row.take_profit = take_profit;
  const long long id = orders().journal(row);
  if (id <= 0) order_journal_log().error("[journal] {} {} x{} not written: the order is not sent", o.side, o.symbol, o.qty);
  return id;
}

void named(const SentOrder& o, const std::string& broker_id) {
  if (o.row > 0 && !orders().name_order(o.row, broker_id))
    order_journal_log().error("[journal] Row {} could not take broker order {}", o.row, broker_id);
}

void entry_filled(long long row, long long qty, double price, const char* source) {
  if (row > 0 && !orders().record_entry_fill(row, qty, price, source))
    order_journal_log().error("[journal] Fill of row {} could not be written", row);
}

void sell_filled(long long row, long long qty, double price, const char* source) {
  if (row > 0 && !orders().confirm_sell(row, qty, price, source))
    order_journal_log().error("[journal] Sell fill of row {} could not be written", row);
}

void rejected(long long row, const std::string& reason) {
  if (row > 0) orders().reject(row, reason);
}

void cancelled(long long row, const std::string& reason) {
  if (row > 0) orders().cancel(row, reason);
}

}  // namespace journal

}  // namespace kestrelvane
