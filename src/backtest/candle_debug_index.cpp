/*
 * Gives access to single records of a large JSON debug file without holding the file in memory.
 * build scans it once, block by block, and stores for each record its byte span and a parsed
 * summary; read later seeks to one span and parses that record in full. The stored size and write
 * time tie the index to the file as it was scanned, and read refuses a file that no longer
 * matches. prune_debug_files is separate: it deletes the oldest debug files of a folder.
 */
#include "backtest/candle_debug_index.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "Utils/logging.h"

namespace kestrelvane {

namespace fs = std::filesystem;

namespace {

const Logger& index_log() {
  static const Logger l = get_logger("backtest.candle_debug_index");
  return l;
}

// Read a block at a time: the file is scanned once and never held whole.
constexpr std::size_t kBlock = 8u << 20;

}  // namespace

std::optional<CandleDebugIndex> CandleDebugIndex::build(const fs::path& path, const Progress& progress,
                                                        std::string* error) {
  const auto fail = [error](std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  // Binary mode keeps character counts equal to byte offsets, which read relies on when it seeks.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::error_code ec;
  const std::uint64_t total = fs::file_size(path, ec);
  if (ec) return fail("cannot read the size of " + path.string());
  // Size and time are taken before the scan, so a file rewritten while it is being scanned should
  // no longer match when read compares them.
  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return fail("cannot read the time of " + path.string());

  CandleDebugIndex index;
  index.path_ = path;
  index.file_size_ = total;
  index.written_ = written;
  // The scan follows strings and nesting; the records are the objects of the
  // top-level "candles" array, each parsed once for its summary.
  bool in_string = false;
  // The scan state lives outside the block loop because a string, an escape or a record may run
  // across a block's end.
  bool escape = false;
  int depth = 0;
  bool in_candles = false;
  bool candles_seen = false;
  std::string top_string;  // the last string read at depth 1: a key of the top object
  bool recording = false;
  std::uint64_t record_start = 0;
  std::string record;  // the text of the record being read
  std::string block(kBlock, '\0');
  std::uint64_t offset = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    std::size_t from = 0;  // where the record's text in this block starts
    for (std::size_t i = 0; i < got; ++i) {
      const char c = block[i];
      // Brackets inside strings must not change the depth. The character after a backslash is
      // consumed unseen, so an escaped quote does not end the string.
      if (in_string) {
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          in_string = false;
        } else if (depth == 1 && !recording) {
          top_string.push_back(c);
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string = true;
          if (depth == 1) top_string.clear();
          break;
        case '{':
        case '[':
          // Depth is tested before it is raised: the top object's keys sit at depth 1, the
          // "candles" bracket raises it to 2, and each record's opening brace is therefore met at
          // 2. Objects nested in a record open at 3 or deeper and start nothing.
          if (c == '[' && depth == 1 && !candles_seen && top_string == "candles") {
            in_candles = candles_seen = true;
          } else if (c == '{' && in_candles && depth == 2) {
            recording = true;
            record_start = offset + i;
            record.clear();
            from = i;
          }
          ++depth;
          break;
        case '}':
        case ']':
          --depth;
          // Depth is already lowered here, so 2 means the record's own brace has closed; nested
          // ones end at 3 or more.
          if (recording && depth == 2) {
            record.append(block, from, i + 1 - from);
            recording = false;
            std::string why;
            // The flag is true here for the summary and false in read, which wants the full
            // record.
            auto summary = parse_candle_debug_record(record, true, &why);
            if (!summary) return fail(fmt::format("record {} is unreadable: {}", index.spans_.size(), why));
            // spans_ and summaries_ grow together, so one number addresses the same record in
            // both. It is also the zero-based number named in the error above.
            index.spans_.push_back({record_start, record.size()});
            index.summaries_.push_back(std::make_shared<const CandleDebugRecord>(std::move(*summary)));
          } else if (in_candles && depth == 1) {
            in_candles = false;
          }
          if (depth < 0) return fail("not a candle-debug file: unbalanced text");
          break;
        default:
          break;
      }
    }
    // Saves the part of an unfinished record before the block is overwritten. With blocks of
    // 8388608 bytes, a record starting at byte 8388600 adds 8 bytes here and goes on from position
    // 0 of the next block.
    if (recording) record.append(block, from, got - from);
    offset += got;
    // Called once per block with the bytes done so far; returning false abandons the whole index.
    if (progress && !progress(offset, total)) return fail("stopped");
  }
  if (!candles_seen) return fail("not a candle-debug file: no \"candles\" list");
  // Catches a file cut short, for example by a writer that stopped midway. An empty "candles" list
  // passes and gives an index without records.
  if (depth != 0 || recording) return fail("the file ends inside a record");
  return index;
}

// Opens and parses the file anew on each call; nothing is cached. A number past the end returns
// null without a log line and leaves failure untouched, unlike the other failures.
DebugRecordPtr CandleDebugIndex::read(std::size_t i, ReadFailure* failure) const {
  if (i >= spans_.size()) return nullptr;
  using Kind = ReadFailure::Kind;
  const auto fail = [&](Kind kind, std::string reason) -> DebugRecordPtr {
    index_log().error("[CandleDebugIndex.read] Record {} of {} cannot be read: {}", i, path_.string(), reason);
    if (failure) *failure = {kind, std::move(reason)};
    return nullptr;
  };
  std::error_code ec;
  const fs::file_status status = fs::status(path_, ec);
  // Tested before ec, since a missing file may set ec as well and would then be reported as
  // Unreadable instead of Gone.
  if (status.type() == fs::file_type::not_found) return fail(Kind::Gone, "no such file");
  if (ec) return fail(Kind::Unreadable, ec.message());
  const std::uint64_t size = fs::file_size(path_, ec);
  if (ec) return fail(Kind::Unreadable, ec.message());
  if (size != file_size_) return fail(Kind::Changed, fmt::format("it holds {} bytes, not {}", size, file_size_));
  const fs::file_time_type written = fs::last_write_time(path_, ec);
  if (ec) return fail(Kind::Unreadable, ec.message());
  if (written != written_) return fail(Kind::Changed, "it was written again");

  // Streams give no reason when opening fails, so errno is cleared first and read afterwards; if
  // it is still 0, EIO stands in.
  errno = 0;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return fail(Kind::Unreadable, std::error_code(errno ? errno : EIO, std::generic_category()).message());
  std::string text(spans_[i].length, '\0');
  in.seekg(static_cast<std::streamoff>(spans_[i].offset));
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size())))
    return fail(Kind::Unreadable, "the record's text cannot be read");
  std::string why;
  auto record = parse_candle_debug_record(text, false, &why);
  if (!record) return fail(Kind::Changed, "the record no longer parses: " + why);
  // Same size and time, other text: the record found there must be the one indexed.
  const CandleDebugRecord& summary = *summaries_[i];
  if (record->bar_index != summary.bar_index || record->time != summary.time)
    return fail(Kind::Changed, "another record stands where this one was");
  return std::make_shared<const CandleDebugRecord>(std::move(*record));
}

// Keeps the `keep` newest debug files and returns how many were removed. A folder that cannot be
// listed sets ec, which ends the loop with nothing collected and gives 0.
std::size_t prune_debug_files(const fs::path& folder, std::size_t keep) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("backtest_debug_", 0) != 0 || it->path().extension() != ".json") continue;
    std::error_code time_ec;
    if (!it->is_regular_file(time_ec)) continue;
    const auto when = fs::last_write_time(it->path(), time_ec);
    // A file whose time cannot be read is left out of the list, so it is neither counted towards
    // keep nor removed.
    if (!time_ec) files.emplace_back(when, it->path());
  }
  if (files.size() <= keep) return 0;
  // Newest first; of two written in the same tick, the later name (its stamp or number) first.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::size_t removed = 0;
  // With keep 2 and files written at 10:00, 11:00 and 12:00, the order is 12:00, 11:00, 10:00 and
  // only the last goes.
  for (std::size_t i = keep; i < files.size(); ++i) {
    std::error_code rm_ec;
    // remove returns false without an error when the file is already gone; that is neither counted
    // nor logged. One failed removal does not stop the rest.
    if (fs::remove(files[i].second, rm_ec)) {
      ++removed;
    } else if (rm_ec) {
      index_log().warning("[prune_debug_files] Cannot remove {}: {}", files[i].second.string(), rm_ec.message());
    }
  }
  return removed;
}

}  // namespace kestrelvane
