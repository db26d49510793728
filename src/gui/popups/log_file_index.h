// What the log viewer knows of one log line or record: its level and source,
// worked out once from the text, and the index of a log file whose text stays
// in the file: one entry per record (a record's continuation lines, such as a
// stack trace, belong to it), read through a read-only mapping.
//
// LogFileIndex is used by one thread at a time (the viewer's worker).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrelvane {

enum class LineLevel : std::uint8_t { DEBUG, INFO, WARNING, ERROR, CRITICAL };
inline constexpr std::size_t kLineLevelCount = 5;

std::string_view line_level_name(LineLevel level);

// The record's own level field first (a leading "LEVEL: " of the bridge, the
// "| LEVEL    |" field after a detail line's time stamp), then the first level
// in the order DEBUG … CRITICAL standing as "| L |", "|L|" or " L "; INFO
// when none does.
LineLevel _extract_level(std::string_view text);

// The inside of the first non-empty bracket pair, else a leading word before
// ":" or " -", else empty.
std::string_view _extract_source(std::string_view text);

// Whether `line` opens a record: a leading "YYYY-MM-DD " time stamp or a
// leading level name and ": ".
bool opens_record(std::string_view line);

// The filter of the log viewer over one entry.
struct LogFilter {
  std::string text;           // trimmed; empty: no text filter
  std::string text_lower;     // `text` in lower case
  bool case_sensitive = false;
  int level = -1;             // -1: all
  std::string source;         // empty with `any_source`: all
  bool any_source = true;

  bool matches(std::string_view message, LineLevel level, std::string_view source) const;
};

// Whether `haystack` holds `needle_lower`, comparing ASCII letters without case.
bool contains_ignoring_case(std::string_view haystack, std::string_view needle_lower);

class LogFileIndex {
 public:
  struct Record {
    std::uint64_t offset;
    std::uint32_t length;  // without the final line break
    std::uint16_t source;  // into sources(); 0 is the empty source
    LineLevel level;
  };

  LogFileIndex();
  ~LogFileIndex();
  LogFileIndex(const LogFileIndex&) = delete;
  LogFileIndex& operator=(const LogFileIndex&) = delete;

  // Maps and indexes the whole file. `progress` gets 0..100 now and then;
  // `cancel` stops early (false returned). Errors: false with error() set.
  bool open(const std::filesystem::path& path, const std::function<void(int)>& progress = {},
            const std::atomic<bool>* cancel = nullptr);
  // Takes the records appended since the last complete line; a file that
  // shrank or was replaced is indexed again from the start (`reindexed`).
  // Returns the index of the first new record.
  std::size_t poll(bool* reindexed = nullptr);
  void close();

  bool is_open() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::vector<Record>& records() const { return records_; }
  const std::vector<std::string>& sources() const { return sources_; }
  std::string_view text(const Record& r) const;
  std::string_view source_of(const Record& r) const { return sources_[r.source]; }
  const std::array<long long, kLineLevelCount>& level_counts() const { return level_counts_; }
  // Bytes scanned since open (the first indexing included).
  std::uint64_t bytes_read() const { return bytes_read_; }
  // Memory held by the index itself (records and sources).
  std::size_t index_bytes() const;

  // The newest `max` records passing `filter`, oldest first; empty and false
  // when `cancelled` answered true meanwhile (asked every 4096 records).
  bool newest_matching(const LogFilter& filter, std::size_t max, std::vector<std::uint32_t>& out,
                       const std::function<bool()>& cancelled = {}) const;

 private:
  bool map_to(std::uint64_t size);
  void index_range(std::uint64_t from, std::uint64_t to, const std::function<void(int)>& progress,
                   const std::atomic<bool>* cancel);
  std::uint16_t intern(std::string_view source);
  void add_record(std::uint64_t offset, std::uint64_t end);

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t inode_ = 0;
  const char* data_ = nullptr;
  std::uint64_t mapped_ = 0;
  std::uint64_t indexed_end_ = 0;  // the end of the last complete line taken
  std::vector<Record> records_;
  std::vector<std::string> sources_;
  std::unordered_map<std::string, std::uint16_t> source_ids_;
  std::array<long long, kLineLevelCount> level_counts_{};
  std::uint64_t bytes_read_ = 0;
  std::string error_;
};

}  // namespace kestrelvane
