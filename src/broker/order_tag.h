// The client tag the order executor puts on each of its orders: "kv", the
// installation's mark (4 hex digits) and 12 random hex digits -- 18
// characters, within every tagging broker's limit. The mark comes from the
// machine's name and the database's path, so two copies of the program on one
// account (two machines, or two data folders) tell their orders in a book
// apart. The older form ("kv" and 12 hex digits, no mark) counts as this
// installation's: its copy cannot be told.
//
// Brokers that echo no tag (Noren's fixed remark) cannot tell copies apart by
// the tag; see RestartSettlement for how their orders are told.
//
// Any thread; nothing here reads the disk.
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

// This installation's mark (4 lower-case hex digits).
std::string installation_mark();

}  // namespace kestrelvane
