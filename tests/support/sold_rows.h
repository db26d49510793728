// A closed trade's rows as the journal writes them: one entry child per part
// (side BUY, its key, fill price and stop), each child's exit sells (side
// SELL, CONFIRMED at their price and its source), and the child closed at the
// sum of its sells. A sell priced from a quote read after the sale (a
// restart's) carries the trade's stop on its row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/records_crud.h"

namespace kestrelvane::test {

struct SoldPart {
  long long qty = 0;
  double price = 0.0;
  const char* source = "BROKER";  // "BROKER", "QUOTE"
  bool late = false;              // a quote read after the sale: the row carries the stop
};

struct BoughtChild {
  double entry = 100.0;
  std::optional<double> stop;
  std::vector<SoldPart> sells;  // none: closed without a price
};

// The trade's children closed now; its key shared when it has more than one.
inline void write_sold_trade(long long session, const std::string& key, const std::vector<BoughtChild>& children) {
  for (const auto& c : children) {
    OrderCRUD::JournalRow buy;
    buy.session_id = session;
    buy.symbol = "NIFTY2631022500CE";
    buy.position_type = "Call";
    buy.attempt = "MID";
    buy.entry_price = c.entry;
    buy.stop_loss = c.stop;
    buy.entry_key = key;
    for (const auto& s : c.sells) buy.quantity += s.qty;
    const long long id = orders().journal(buy);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(orders().confirm(id));
    ASSERT_TRUE(orders().record_entry_fill(id, buy.quantity, c.entry, "BROKER"));
    if (c.sells.empty()) {
      ASSERT_TRUE(orders().close_unpriced(id));
      continue;
    }
    double pnl = 0.0, value = 0.0;
    for (const auto& s : c.sells) {
      OrderCRUD::JournalRow sell;
      sell.session_id = session;
      sell.symbol = buy.symbol;
      sell.position_type = "Call";
      sell.side = "SELL";
      sell.attempt = "EXIT";
      sell.quantity = s.qty;
      sell.parent_id = id;
      const long long row = orders().journal(sell);
      ASSERT_GT(row, 0);
      ASSERT_TRUE(orders().confirm_sell(row, s.qty, s.price, std::string(s.source)));
      if (s.late) {
        ASSERT_TRUE(orders().update_stop_loss(row, c.stop.value()));
      }
      pnl += (s.price - c.entry) * static_cast<double>(s.qty);
      value += s.price * static_cast<double>(s.qty);
    }
    ASSERT_TRUE(orders().close_order(id, value / static_cast<double>(buy.quantity), pnl, "Call exit"));
  }
}

}  // namespace kestrelvane::test
