// The key the child rows of one entry share in the `orders` table: what makes
// them one trade to every reader of closed orders (db/records_crud.h).
#pragma once

#include <string>

namespace kestrelvane {

// A new key: "E" and 16 hex digits, 64 bits from the system's entropy. Any thread.
std::string new_entry_key();

}  // namespace kestrelvane
