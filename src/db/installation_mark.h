// The installation's mark: 4 lower-case hex digits in every order tag of the
// program, so that two copies on one broker account tell their orders apart
// (broker/order_tag.h). It is made once and kept in the database, as the flat
// setting "installation_mark": a renamed machine, or the data path spelled
// another way (a link, another mount), never changes it. A database without
// one is given the mark versions before it worked out on every call -- from
// the machine's name and the database's path as spelled -- so the orders
// those versions placed stay this installation's.
//
// The installer keeps the mark at start-up (keep_installation_mark). Reads are
// remembered per database path, so a tag costs no disk read; a database the
// process has not seen yet is read once. When the database refuses to store
// the mark, the one worked out is used all the same and stored on a later
// read; a mark once handed out never changes for the process.
//
// Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/reset_key.h"

namespace kestrelvane {

class Connection;

// The flat setting that holds the mark.
inline constexpr std::string_view INSTALLATION_MARK_KEY = "installation_mark";
// How many hex digits a mark has.
inline constexpr std::size_t INSTALLATION_MARK_DIGITS = 4;

// Whether `text` has a mark's form: 4 lower-case hex digits.
bool is_installation_mark(std::string_view text);

// The mark as earlier versions worked it out: from the machine's name and the
// database's absolute path as spelled.
std::string worked_out_installation_mark(const std::string& db_path);

struct KeptMark {
  std::string mark;
  bool stored = false;  // the database holds it now
  std::string problem;  // why the stored one was not taken, or why the mark is not stored
};

// On the installer's connection to the database at `db_path`: the stored mark,
// or -- when there is none, or it is malformed -- the worked-out one, stored
// now. Remembered for `db_path`. Raises nothing.
KeptMark keep_installation_mark(Connection& conn, const std::string& db_path);

// The mark of the database at default_db_path().
std::string kept_installation_mark();

// Tests: forget every remembered mark, as a new process would.
void forget_installation_marks(ResetKey);
// Tests: the machine's name the mark is worked out from (nothing: the real one).
void set_host_name_for_tests(std::optional<std::string> name, ResetKey);

}  // namespace kestrelvane
