// An index over a candle-debug file (backtest_candle_debugger.h): where each
// record's text lies in the file, and each record's summary for the debug
// table and its filters (every field but the indicators and the groups'
// rules). A record in full is read from the file when it is asked for, so a
// file of gigabytes (a strategy of thousands of rules) is never held whole.
//
// Threads: build() runs on any thread (a worker: it reads the whole file
// once); an index, once built, is read-only, and read() may be called from
// any thread (each call opens the file on its own).
//
// Failures: build() gives nothing, with `error` set, when the file cannot be
// read, is not a candle-debug file, or was stopped; read() gives nullptr
// (logged), with the reason when asked, when the file went, cannot be read
// or changed since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backtest/backtest_candle_debugger.h"

namespace kestrelvane {

class CandleDebugIndex {
 public:
  // Asked after each block read with the bytes read so far and the file's
  // size; false stops the build.
  using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

  static std::optional<CandleDebugIndex> build(const std::filesystem::path& path, const Progress& progress = nullptr,
                                               std::string* error = nullptr);

  // Why a record could not be read from the file.
  struct ReadFailure {
    enum class Kind {
      Gone,        // the file is no longer there (pruned by later runs, removed)
      Unreadable,  // it is there but cannot be opened or read
      Changed,     // it is not the file indexed: another size or time, or the record's text differs
    };
    Kind kind = Kind::Gone;
    std::string reason;  // the system's words, or what differs
  };

  std::size_t size() const { return spans_.size(); }
  // Record `i` without its indicators and rules, in file order.
  const std::vector<DebugRecordPtr>& summaries() const { return summaries_; }
  // Record `i` in full, read from the file now (it reads the disk: never on
  // the GUI thread). Nothing for `i` out of range, or with `failure` filled
  // when the file went, cannot be read or changed since it was indexed.
  DebugRecordPtr read(std::size_t i, ReadFailure* failure = nullptr) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Span {
    std::uint64_t offset;
    std::uint64_t length;
  };
  std::filesystem::path path_;
  // The file as it was indexed: a file of another size or time is not it.
  std::uint64_t file_size_ = 0;
  std::filesystem::file_time_type written_{};
  std::vector<Span> spans_;
  std::vector<DebugRecordPtr> summaries_;
};

// How many of its own candle-debug files a run leaves in the temporary folder:
// the newest, the older ones are removed as each run writes its own.
inline constexpr std::size_t KEPT_DEBUG_FILES = 5;

// The program's own candle-debug files in `folder` (backtest_debug_*.json):
// all but the `keep` newest are removed. Gives how many were removed.
std::size_t prune_debug_files(const std::filesystem::path& folder, std::size_t keep);

}  // namespace kestrelvane
