/*
 * Turns a log file into a searchable list of records without copying its text. open() maps the
 * file and index_range() walks it line by line: a line that opens a record goes to add_record(),
 * which takes level and source from that one line, while other lines lengthen the record before.
 * poll() resumes at indexed_end_, remapping when the size has changed. newest_matching() weighs
 * the stored level and source id first and reads the mapped text last. Views returned by text()
 * point into the mapping, so they end with the next remap or close().
 */
#include "gui/popups/log_file_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kestrelvane {

namespace {

// Same order as LineLevel, since indexes into this array are cast to the enum and back.
constexpr std::array<std::string_view, kLineLevelCount> kNames = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_date(std::string_view s) {
  // Only the shape is tested, so "2026-99-99 " passes too; the size test comes first so that s[10]
  // can be read.
  return s.size() >= 11 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-' &&
         is_digit(s[5]) && is_digit(s[6]) && s[7] == '-' && is_digit(s[8]) && is_digit(s[9]) && s[10] == ' ';
}

// The level named by `field` exactly; -1 for none.
int level_named(std::string_view field) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (field == kNames[i]) return static_cast<int>(i);
  return -1;
}

// "LEVEL: " at the start, or the detail layout's level field.
int own_level_field(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto n = kNames[i];
    if (text.size() > n.size() + 1 && text.compare(0, n.size(), n) == 0 && text[n.size()] == ':' &&
        text[n.size() + 1] == ' ')
      return static_cast<int>(i);
  }
  // "2026-12-15 10:00:00,123 | INFO     | name:1 | message"
  if (starts_with_date(text) && text.size() > 27 && text[19] == ',' && text.compare(23, 3, " | ") == 0) {
    // The time stamp fills 0 to 22 and " | " 23 to 25, so the level starts at 26. For "INFO     |
    // name" the search stops at the last padding space, 34, leaving "INFO" and four spaces to
    // trim.
    std::size_t end = text.find(" |", 26);
    if (end != std::string_view::npos) {
      std::string_view field = text.substr(26, end - 26);
      while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
      // An unknown name gives -1, which sends _extract_level() on to its search of the whole text.
      return level_named(field);
    }
  }
  return -1;
}

}  // namespace

std::string_view line_level_name(LineLevel level) { return kNames[static_cast<std::size_t>(level)]; }

LineLevel _extract_level(std::string_view text) {
  const int own = own_level_field(text);
  if (own >= 0) return static_cast<LineLevel>(own);
  // The order of names decides, not the position: a text with " ERROR " early and " INFO " later
  // is INFO.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string name(kNames[i]);
    if (text.find("| " + name + " |") != std::string_view::npos || text.find("|" + name + "|") != std::string_view::npos ||
        text.find(" " + name + " ") != std::string_view::npos)
      return static_cast<LineLevel>(i);
  }
  return LineLevel::INFO;
}

std::string_view _extract_source(std::string_view text) {
  // \[([^\]]+)\]
  std::size_t from = 0;
  while (true) {
    std::size_t open = text.find('[', from);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) break;
    if (close > open + 1) return text.substr(open + 1, close - open - 1);
    // An empty pair is passed over: in "[] [db] x" the second round starts at 1 and returns "db".
    from = open + 1;
  }
  // Something must follow the word, so a text of one bare word has no source. "engine - up" gives
  // "engine"; "2026-12-15 10:00" stops at n = 4 before a '-' and gives none.
  std::size_t n = 0;
  while (n < text.size() && is_word(text[n])) ++n;
  if (n > 0 && n < text.size()) {
    if (text[n] == ':') return text.substr(0, n);
    if (n + 1 < text.size() && text[n] == ' ' && text[n + 1] == '-') return text.substr(0, n);
  }
  return {};
}

bool opens_record(std::string_view line) {
  if (starts_with_date(line)) return true;
  for (auto n : kNames)
    if (line.size() > n.size() + 1 && line.compare(0, n.size(), n) == 0 && line[n.size()] == ':' &&
        line[n.size() + 1] == ' ')
      return true;
  return false;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle_lower) {
  if (needle_lower.empty()) return true;
  if (haystack.size() < needle_lower.size()) return false;
  const char first = needle_lower[0];
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  // The last start at which the needle still fits. The size test above keeps this unsigned
  // subtraction from wrapping, and the bound keeps base[i + k] inside the haystack.
  const std::size_t last = haystack.size() - needle_lower.size();
  const char* base = haystack.data();
  std::size_t i = 0;
  while (i <= last) {
    // Jump to the next place the first letter stands, in either case.
    const void* a = std::memchr(base + i, first, last - i + 1);
    // A first character without another case needs no second scan.
    const void* b = first_upper != first ? std::memchr(base + i, first_upper, last - i + 1) : nullptr;
    const char* p = nullptr;
    if (a && b) p = std::min(static_cast<const char*>(a), static_cast<const char*>(b));
    else p = static_cast<const char*>(a ? a : b);
    if (!p) return false;
    i = static_cast<std::size_t>(p - base);
    std::size_t k = 1;
    while (k < needle_lower.size() && lower(base[i + k]) == needle_lower[k]) ++k;
    if (k == needle_lower.size()) return true;
    ++i;
  }
  return false;
}

bool LogFilter::matches(std::string_view message, LineLevel lvl, std::string_view src) const {
  if (level >= 0 && static_cast<int>(lvl) != level) return false;
  if (!any_source && src != source) return false;
  if (!text.empty()) {
    if (case_sensitive) return message.find(text) != std::string_view::npos;
    // `text` decides whether to filter but `text_lower` is what is searched, so whoever fills the
    // filter must set both.
    return contains_ignoring_case(message, text_lower);
  }
  return true;
}

// Nothing is open yet; the call is for its last steps, which put the empty source in slot 0, where
// intern() expects it.
LogFileIndex::LogFileIndex() { close(); }

LogFileIndex::~LogFileIndex() { close(); }

void LogFileIndex::close() {
  if (data_) munmap(const_cast<char*>(data_), mapped_);
  data_ = nullptr;
  mapped_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  indexed_end_ = 0;
  records_.clear();
  records_.shrink_to_fit();
  sources_.assign(1, std::string());
  source_ids_.clear();
  source_ids_.emplace(std::string(), 0);
  level_counts_.fill(0);
}

bool LogFileIndex::map_to(std::uint64_t size) {
  // An unchanged size keeps the mapping and the views into it. Otherwise the old mapping goes
  // first, so after a failed mmap text() returns empty views.
  if (size == mapped_) return true;
  if (data_) munmap(const_cast<char*>(data_), mapped_);
  data_ = nullptr;
  mapped_ = 0;
  // mmap refuses a length of zero, so an empty file counts as mapped with no data.
  if (size == 0) return true;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED) {
    error_ = std::strerror(errno);
    return false;
  }
  madvise(p, size, MADV_SEQUENTIAL);
  data_ = static_cast<const char*>(p);
  mapped_ = size;
  return true;
}

bool LogFileIndex::open(const std::filesystem::path& path, const std::function<void(int)>& progress,
                        const std::atomic<bool>* cancel) {
  close();
  bytes_read_ = 0;
  error_.clear();
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = fstat(fd_, &st) != 0 ? std::strerror(errno) : "Not a regular file";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  if (!map_to(static_cast<std::uint64_t>(st.st_size))) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  index_range(0, mapped_, progress, cancel);
  // A cancelled open leaves error() empty, and the file stays open with the records taken so far.
  if (cancel && cancel->load()) return false;
  if (progress) progress(100);
  return true;
}

std::uint16_t LogFileIndex::intern(std::string_view source) {
  if (source.empty()) return 0;
  auto it = source_ids_.find(std::string(source));
  if (it != source_ids_.end()) return it->second;
  // More distinct sources than an id holds share the last one's slot as empty.
  if (sources_.size() >= 0xFFFF) return 0;
  // Taken before the string is added, so it equals the slot the string will get; the limit above
  // keeps it at 65534 or less.
  const auto id = static_cast<std::uint16_t>(sources_.size());
  sources_.emplace_back(source);
  source_ids_.emplace(sources_.back(), id);
  return id;
}

void LogFileIndex::add_record(std::uint64_t offset, std::uint64_t end) {
  std::string_view first(data_ + offset, end - offset);
  const LineLevel level = _extract_level(first);
  records_.push_back({offset, static_cast<std::uint32_t>(end - offset), intern(_extract_source(first)), level});
  ++level_counts_[static_cast<std::size_t>(level)];
}

void LogFileIndex::index_range(std::uint64_t from, std::uint64_t to, const std::function<void(int)>& progress,
                               const std::atomic<bool>* cancel) {
  std::uint64_t pos = from;
  std::uint64_t next_report = from + (8u << 20);
  while (pos < to) {
    const void* nl = std::memchr(data_ + pos, '\n', to - pos);
    if (!nl) break;  // a line still being written: taken at the next poll
    std::uint64_t end = static_cast<std::uint64_t>(static_cast<const char*>(nl) - data_);
    std::uint64_t line_end = end;
    if (line_end > pos && data_[line_end - 1] == '\r') --line_end;
    std::string_view line(data_ + pos, line_end - pos);
    // The first non-empty line starts a record whatever its form, as there is none before it to
    // continue.
    if (records_.empty() || opens_record(line)) {
      if (!line.empty() || !records_.empty()) add_record(pos, line_end);
    } else {
      Record& r = records_.back();
      // Measured from the record's start, so inner line breaks stay in: a record at 100 with a
      // continuation ending at 180 has length 80.
      const std::uint64_t len = line_end - r.offset;
      r.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, 0xFFFFFFFFu));
    }
    pos = end + 1;
    // Progress and cancel are looked at about every 8 MiB, after pos has moved past a full line,
    // so stopping here still leaves indexed_end_ at a line start.
    if (pos >= next_report) {
      next_report = pos + (8u << 20);
      if (cancel && cancel->load()) break;
      if (progress && mapped_ > 0) progress(static_cast<int>(pos * 100 / mapped_));
    }
  }
  bytes_read_ += pos - from;
  indexed_end_ = pos;
}

std::size_t LogFileIndex::poll(bool* reindexed) {
  if (reindexed) *reindexed = false;
  const std::size_t before = records_.size();
  if (fd_ < 0) return before;
  struct stat by_path {};
  struct stat by_fd {};
  // While the path is missing, the open descriptor is still followed; only another inode there or
  // a shorter file starts over.
  const bool gone = ::stat(path_.c_str(), &by_path) != 0;
  if (fstat(fd_, &by_fd) != 0) return before;
  const auto size = static_cast<std::uint64_t>(by_fd.st_size);
  if ((!gone && static_cast<std::uint64_t>(by_path.st_ino) != inode_) || size < indexed_end_) {
    if (reindexed) *reindexed = true;
    // open() sets the count to zero, so the earlier total is put back afterwards.
    const std::uint64_t read_before = bytes_read_;
    if (!open(path_)) return 0;
    bytes_read_ += read_before;
    return 0;
  }
  if (size == indexed_end_) return before;
  if (!map_to(size)) return before;
  // Continuation lines that arrive now lengthen the last old record, so the one just before the
  // returned index may have changed as well.
  index_range(indexed_end_, size, {}, nullptr);
  return before;
}

std::string_view LogFileIndex::text(const Record& r) const {
  if (!data_ || r.offset + r.length > mapped_) return {};
  return {data_ + r.offset, r.length};
}

std::size_t LogFileIndex::index_bytes() const {
  std::size_t n = records_.capacity() * sizeof(Record);
  for (const auto& s : sources_) n += s.capacity() + sizeof(std::string);
  return n;
}

bool LogFileIndex::newest_matching(const LogFilter& filter, std::size_t max, std::vector<std::uint32_t>& out,
                                   const std::function<bool()>& cancelled) const {
  out.clear();
  int source_id = -1;
  if (!filter.any_source) {
    auto it = source_ids_.find(filter.source);
    // A source not in the index matches no record: an empty list, but true because the search was
    // not cancelled.
    if (it == source_ids_.end() || filter.source.empty()) return true;
    source_id = it->second;
  }
  const bool text_filter = !filter.text.empty();
  for (std::size_t i = records_.size(); i-- > 0 && out.size() < max;) {
    // The test is on the record index: with 10000 records it asks at 8192, 4096 and 0.
    if (cancelled && (i & 0xFFF) == 0 && cancelled()) {
      out.clear();
      return false;
    }
    const Record& r = records_[i];
    if (filter.level >= 0 && static_cast<int>(r.level) != filter.level) continue;
    if (source_id >= 0 && r.source != source_id) continue;
    if (text_filter) {
      std::string_view t = text(r);
      const bool hit = filter.case_sensitive ? t.find(filter.text) != std::string_view::npos
                                             : contains_ignoring_case(t, filter.text_lower);
      if (!hit) continue;
    }
    out.push_back(static_cast<std::uint32_t>(i));
  }
  // Collected from the newest back: matches 3, 7 and 9 with max 2 give 9, 7, turned here into 7,
  // 9.
  std::reverse(out.begin(), out.end());
  return true;
}

}  // namespace kestrelvane
