// The client tag the order executor puts on each of its orders: "kv", the
// installation's mark (4 hex digits) and 12 random hex digits -- 18
// characters, within every tagging broker's limit. The mark is kept in the
// database (db/installation_mark.h), so two copies of the program on one
// account (two machines, or two data folders) tell their orders in a book
// apart, and a renamed machine or another spelling of the data path leaves
// this installation's orders its own. The older form ("kv" and 12 hex digits,
// no mark) counts as this installation's: its copy cannot be told.
//
// Brokers that echo no tag (Noren's fixed remark) cannot tell copies apart by
// the tag; see RestartSettlement for how their orders are told.
//
// Any thread; the mark is read from the database once per database path.
#pragma once

#include <string>
#include <string_view>

namespace kestrelvane {

// A fresh tag of this installation.
std::string new_client_order_tag();

enum class TagOwner {
  None,         // not a tag of the program's (a hand-placed order, another tool)
  Ours,         // this installation's
  AnotherCopy,  // the program's, placed by another installation
};
TagOwner client_order_tag_owner(std::string_view tag);
// Whether `tag` has the program's form, whichever installation placed it.
bool is_client_order_tag(std::string_view tag);

// This installation's mark (4 lower-case hex digits), as the database keeps it.
std::string installation_mark();

}  // namespace kestrelvane
