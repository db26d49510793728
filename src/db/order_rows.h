// Reading many closed orders without building a row map for each: for readers
// of the whole history (the export), where the maps cost more than the read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/records_crud.h"

struct sqlite3_stmt;

namespace kestrelvane {

// The current row of a read, by column position; valid only inside the
// reader's call. Values read as the connector's rows give them: text (and
// blobs) as bytes, whole numbers, reals, null.
class RowCursor {
 public:
  enum class Kind { Null, Integer, Real, Text };
  explicit RowCursor(sqlite3_stmt* st) : st_(st) {}
  int columns() const;
  std::string_view name(int column) const;
  Kind kind(int column) const;
  long long integer(int column) const;
  double real(int column) const;
  std::string_view text(int column) const;

 private:
  sqlite3_stmt* st_;
};

// The page OrderCRUD::get_page_after gives (all columns, as `SELECT *` gives
// them, in its order), handed to `on_row` row by row as it is read. The number
// of rows read, or -1 after "[OrderCRUD.each_in_page_after] <error>" on a
// failure (rows handed before it stay handed).
long long each_closed_order_after(const std::string& period, long long limit,
                                  const std::optional<OrderCRUD::RowKey>& after,
                                  const std::function<void(const RowCursor&)>& on_row,
                                  DatabaseConnector* db = nullptr);

}  // namespace kestrelvane
