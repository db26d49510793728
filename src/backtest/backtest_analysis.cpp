/*
 * Turns a backtest result into lists of bars per timeframe and exports them as CSV files. Bars for
 * the execution timeframe come from the debug records in memory, or from the debug log file when
 * there are none; if that yields nothing, they are rebuilt from the trades. The other timeframes
 * are taken from the engine's own analysis data. On export, each list becomes text whose columns
 * are the union of its bars' keys, and a temporary file plus a rename puts it in place.
 */
#include "backtest/backtest_analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "Utils/logging.h"
#include "Utils/text.h"

namespace kestrelvane {
namespace fs = std::filesystem;

namespace {

const Logger& backtest_analysis_log() {
  static const Logger l = get_logger("backtest.backtest_window");
  return l;
}

BarAnalysis make_bar(const DateTime& t, double spot, std::string signal, SignalResult r, const std::string& label) {
  // The signal is copied into the result first, because the bar then takes the string by move.
  r.signal_value = signal;
  r.available = true;
  return BarAnalysis{t, spot, std::move(signal), std::make_shared<const SignalResult>(std::move(r)), label};
}

// Keeps the order of first appearance: 5m, 1m, 5m gives 5m, 1m. No labels at all means the
// execution label alone.
std::vector<std::string> unique_labels(const BacktestResult& result, const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const std::string& l : labels)
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  if (out.empty()) out.push_back(execution_label(result));
  return out;
}

// The execution label's bars under it, the engine's bars under the others.
AnalysisData assemble(const BacktestResult& result, const std::vector<std::string>& labels,
                      std::vector<BarAnalysis> execution_bars) {
  AnalysisData out;
  // An empty result tells _build_analysis_data() that this source had nothing, even if the engine
  // holds bars for other labels.
  if (execution_bars.empty()) return out;
  const std::string exec = execution_label(result);
  for (const std::string& label : unique_labels(result, labels)) {
    if (label == exec) {
      out.emplace_back(label, execution_bars);
    } else if (const auto* bars = analysis_bars(result.analysis_data, label); bars && !bars->empty()) {
      out.emplace_back(label, *bars);
    }
  }
  return out;
}

std::string errno_text(int e) { return std::strerror(e); }

// Shortest digits that read back to the same double: 0.1 gives "0.1" and 5.0 gives "5", without a
// fraction, unlike py_float.
std::string shortest(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string execution_label(const BacktestResult& result) {
  return std::to_string(result.config.execution_interval_minutes) + "m";
}

std::size_t analysis_bar_count(const AnalysisData& data) {
  std::size_t n = 0;
  for (const auto& [label, bars] : data) n += bars.size();
  return n;
}

// The pointer leads into `data` and is good only while that is alive and unchanged; null when the
// label is absent.
const std::vector<BarAnalysis>* analysis_bars(const AnalysisData& data, std::string_view label) {
  for (const auto& [l, bars] : data)
    if (l == label) return &bars;
  return nullptr;
}

std::vector<BarAnalysis> analysis_bars_from_records(const std::vector<DebugRecordPtr>& records,
                                                    const std::string& label) {
  std::vector<BarAnalysis> bars;
  for (const DebugRecordPtr& rec : records) {
    if (!rec) continue;
    // A record with a skip reason was not evaluated as a bar here; null records and unreadable
    // times are dropped as well.
    if (rec->skip_reason && !rec->skip_reason->empty()) continue;
    const auto t = DateTime::strptime(rec->time, "%Y-%m-%d %H:%M:%S");
    if (!t) continue;
    SignalResult r;
    for (const DebugIndicator& ind : rec->indicators) {
      if (ind.pair) {
        // A pair keeps its own previous value, and a missing half reads as 0.0.
        r.mutable_indicator_values()[std::string(ind.key)] = {{"last", ind.last.value_or(0.0)}, {"prev", ind.prev.value_or(0.0)}};
      } else if (ind.last) {
        // A single value stands for both last and prev, so it shows no change between bars. An
        // indicator without a value is left out.
        r.mutable_indicator_values()[std::string(ind.key)] = {{"last", *ind.last}, {"prev", *ind.last}};
      }
    }
    // Each group's rules are tallied as they are read: no bar keeps every rule.
    std::vector<RuleTally> tallies;
    tallies.reserve(rec->signal_groups.size());
    for (const DebugGroup& g : rec->signal_groups) {
      r.mutable_confidence()[std::string(g.name)] = g.confidence.value_or(0.0);
      RuleTally& t = tallies.emplace_back();
      t.group = std::string(g.name);
      // The total counts every rule, while only the passed ones are kept by name; a missing weight
      // counts as 1.0.
      t.total = static_cast<long long>(g.rules.size());
      for (const DebugRule& rule : g.rules)
        if (rule.passed)
          t.count_passed([&rule] { return RuleTally::Passed{std::string(rule.rule), rule.weight.value_or(1.0)}; });
    }
    r.set_explanation(std::string(rec->explanation));
    const std::string signal = rec->resolved_signal.empty() ? "WAIT" : std::string(rec->resolved_signal);
    bars.push_back(make_bar(*t, rec->spot_close.value_or(0.0), signal, std::move(r), label));
    // Attached afterwards, since make_bar() builds the bar without tallies.
    bars.back().rules = std::move(tallies);
  }
  return bars;
}

// Fallback with one bar per trade, at its entry time and price. These bars carry no indicators and
// no rules.
std::vector<BarAnalysis> analysis_bars_from_trades(const BacktestResult& result, const std::string& label) {
  std::vector<BarAnalysis> bars;
  bars.reserve(result.trades.size());
  for (const BacktestTrade& trade : result.trades) {
    const std::string signal = trade.signal_name.empty() ? "BUY_CALL" : trade.signal_name;
    SignalResult r;
    // Not a measured confidence: a profit gives 0.7, a loss or a net result of exactly 0 gives
    // 0.45.
    r.mutable_confidence()[signal] = trade.net_pnl > 0 ? 0.7 : 0.45;
    bars.push_back(make_bar(trade.entry_time, trade.spot_entry, signal, std::move(r), label));
  }
  return bars;
}

AnalysisData _build_analysis_from_debug_log(const fs::path& path, const BacktestResult& result,
                                            const std::vector<std::string>& labels) {
  std::string error;
  auto file = read_candle_debug_file(path, &error);
  // An unreadable file is raised as an exception; _build_analysis_data() catches it and turns to
  // the trades.
  if (!file) throw std::runtime_error(error.empty() ? "not a candle-debug file" : error);
  return assemble(result, labels, analysis_bars_from_records(file->candles, execution_label(result)));
}

AnalysisData _build_analysis_from_trades(const BacktestResult& result, const std::vector<std::string>& labels) {
  auto bars = analysis_bars_from_trades(result, execution_label(result));
  if (bars.empty()) return {};
  backtest_analysis_log().info("[BacktestWindow] Strategy Analysis: built {} bars from {} trades", bars.size(), result.trades.size());
  return assemble(result, labels, std::move(bars));
}

AnalysisData _build_analysis_data(const BacktestResult& result, const std::vector<std::string>& labels) {
  AnalysisData data;
  // The records the run kept in memory are the ones its file holds; the file
  // is read only when they were not handed over.
  if (!result.debugger_entries.empty()) {
    data = assemble(result, labels, analysis_bars_from_records(result.debugger_entries, execution_label(result)));
  } else if (result.debug_log_path && !result.debug_log_path->empty()) {
    try {
      data = _build_analysis_from_debug_log(*result.debug_log_path, result, labels);
    } catch (const std::exception& e) {
      backtest_analysis_log().warning("[BacktestWindow] Strategy Analysis: could not read debug log {}: {}", *result.debug_log_path,
                    e.what());
      // Leaves nothing half-built, so the check below moves on to the trades.
      data.clear();
    }
  }
  if (!data.empty()) {
    backtest_analysis_log().info("[BacktestWindow] Strategy Analysis: loaded {} bars from debug log across {} timeframe(s)",
               analysis_bar_count(data), data.size());
    return data;
  }
  return _build_analysis_from_trades(result, labels);
}

// --- CSV ---

std::string csv_field(std::string_view text) {
  // Only text holding a comma, a quote or a line break needs quoting; the rest goes out unchanged.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Gives the bare text of a cell; csv_field() adds any quoting. Strings are taken out directly
// because dump() would wrap them in JSON quotes, while lists and maps do become JSON text.
std::string csv_cell(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return shortest(value.get<double>());
  return value.dump();
}

// Works in two passes, since the header must name every key before the first row is written. Bars
// with keys a, b and then a, c give the columns a, b, c, and the second row leaves b empty.
std::string analysis_csv_text(const std::vector<BarAnalysis>& bars) {
  std::vector<Json> rows;
  rows.reserve(bars.size());
  std::vector<std::string> columns;
  for (const BarAnalysis& bar : bars) {
    rows.push_back(bar.to_dict());
    for (const auto& [key, value] : rows.back().items())
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
  }
  std::string out;
  auto line = [&out](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      out += csv_field(cells[i]);
    }
    out += "\r\n";
  };
  line(columns);
  std::vector<std::string> cells(columns.size());
  for (const Json& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto it = row.find(columns[i]);
      cells[i] = it == row.end() ? std::string() : csv_cell(*it);
    }
    line(cells);
  }
  return out;
}

// Returns nothing on success, else the error text. A reader of `path` sees either the previous
// file or the complete new one, never a partial one.
std::optional<std::string> write_text_file_atomically(const fs::path& path, std::string_view content) {
  // The temporary file sits in the target's folder because a rename cannot cross file systems. A
  // bare file name has no parent path and uses ".".
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::random_device rd;
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = folder / fmt::format(".{}.{:08x}.part", path.filename().string(), rd());
    // O_EXCL refuses an existing name, so no other file is overwritten; a clash draws a new name,
    // up to 100 times, and any other error ends the attempt.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return errno_text(errno);
  }
  if (fd < 0) return "no free temporary name";
  // Takes the code by value, so errno is read before close() and unlink() can change it.
  auto fail = [&](int e) -> std::optional<std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errno_text(e);
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write() may accept fewer bytes than asked, so the loop advances by what was taken; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // Handled apart from fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errno_text(e);
  }
  // Replaces an existing file of that name in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errno_text(e);
  }
  return std::nullopt;
}

// Creates and removes a real file, because permission bits alone do not show a read-only mount or
// a full disk. Returns nothing when the folder can be written.
std::optional<std::string> folder_write_problem(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return ec ? ec.message() : std::string("Not a directory");
  std::random_device rd;
  const fs::path probe = folder / fmt::format(".write-check.{:08x}", rd());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

std::string local_file_stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now_utc()));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string analysis_name_part(std::string_view entry_text) {
  std::string s(entry_text);
  for (const std::string_view drop : {std::string_view("⚡"), std::string_view("   ")}) {
    // Searches again from the point of removal, so text that closes up there is examined too.
    // Seven spaces in a row lose two groups of three and leave one.
    for (std::size_t at = s.find(drop); at != std::string::npos; at = s.find(drop, at)) s.erase(at, drop.size());
  }
  s = std::string(trim(s));
  for (char& c : s) {
    // Without the unsigned cast, bytes of non-ASCII UTF-8 letters could be negative and pass for
    // control characters. "A/B: x" becomes "A_B_ x".
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::strchr("\\/:*?\"<>|", c)) c = '_';
  }
  return s.empty() ? "strategy" : s;
}

// Writes one file per label that has bars. A label that fails is recorded and the others still go
// out, so a result can hold both written paths and failures.
AnalysisExport export_analysis_files(const fs::path& folder, const AnalysisData& data, const std::string& prefix) {
  AnalysisExport out;
  for (const auto& [label, bars] : data) {
    if (bars.empty()) continue;
    const fs::path path = folder / (prefix + "_" + label + "_" + local_file_stamp() + ".csv");
    std::optional<std::string> problem;
    try {
      problem = write_text_file_atomically(path, analysis_csv_text(bars));
    } catch (const std::exception& e) {
      // An exception while building the text counts as this label's failure, like a write error.
      problem = e.what();
    }
    if (problem) {
      backtest_analysis_log().error("Export {}: {}", label, *problem);
      // Must come before the push_back: the list is empty only at the first failure.
      if (out.failed_labels.empty()) out.first_failure = *problem;
      out.failed_labels.push_back(label);
    } else {
      out.written.push_back(path);
    }
  }
  return out;
}

}  // namespace kestrelvane
