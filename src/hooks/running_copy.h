// One running copy per database. Two copies on one data folder would both
// settle and trade the same order rows and the same position at the broker,
// so the first to start holds an exclusive lock on a file beside the
// database for as long as it lives, and every later start on that database
// is refused until it ends.
//
// The lock is the kernel's (flock on an open file, never inherited across
// exec): it ends with the process however the process ends, SIGKILL and a
// power cut included, so a copy that died never blocks the next start and
// nothing has to guess whether a lock is stale. The file itself is left in
// place: it only carries the process id of the holder, for the notice.
//
// Within one process a database is claimed any number of times (the start-up
// and each engine it builds): claims share the one lock, which ends with the
// last of them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrelvane {

struct RunningCopyClaim {
  enum class Outcome {
    Held,        // this process holds the database (`hold` keeps it)
    InUse,       // another running process holds it
    Unlockable,  // the lock could not be tried (`error` says why): nothing is known
  };
  Outcome outcome = Outcome::Unlockable;
  // The claim lasts while any copy of this lives.
  std::shared_ptr<const void> hold;
  // The process id the holder wrote, when InUse and it could be read.
  std::optional<long> holder_pid;
  std::string error;
};

// The lock file of `database`: beside it, with ".running" added to its name.
std::filesystem::path running_copy_lock_file(const std::filesystem::path& database);

// Claims `database` for this process. Never throws, never waits.
RunningCopyClaim claim_database(const std::filesystem::path& database);

}  // namespace kestrelvane
