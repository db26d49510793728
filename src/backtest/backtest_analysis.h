// The strategy analysis of a finished backtest (timeframe label -> analysed
// bars) and its CSV files.
//
// The execution timeframe's bars come from the run's candle-debug records
// (evaluated bars only), or, without any, one per trade; every other label
// takes the engine's own resampled bars for it, so no label holds bars of
// another width. A label without bars is left out.
//
// CSV: the bars' row form, columns in the order they first occur over the
// rows, empty cells for missing keys, RFC 4180 quoting, UTF-8, numbers in
// their shortest round-trip form. Files are written whole or not at all (a
// temporary file beside the target, then renamed).
//
// Threads: plain functions; any thread. Failures: the readers raise to the
// caller as documented; the writers report a reason text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest_candle_debugger.h"
#include "backtest/backtest_records.h"

namespace kestrelvane {

// "5m" for a 5-minute run.
std::string execution_label(const BacktestResult& result);

// One bar per evaluated record (skipped records and records whose time does
// not parse are passed over), each carrying `label`.
std::vector<BarAnalysis> analysis_bars_from_records(const std::vector<DebugRecordPtr>& records,
                                                    const std::string& label);
// One bar per trade (confidence 0.7 for a winner, 0.45 otherwise).
std::vector<BarAnalysis> analysis_bars_from_trades(const BacktestResult& result, const std::string& label);

// The map read from a candle-debug file: the execution label's bars plus the
// engine's bars for the other labels. Throws std::runtime_error when the file
// cannot be read or is not a candle-debug file.
AnalysisData _build_analysis_from_debug_log(const std::filesystem::path& path, const BacktestResult& result,
                                            const std::vector<std::string>& labels);
// The map made from the trades; empty without trades.
AnalysisData _build_analysis_from_trades(const BacktestResult& result, const std::vector<std::string>& labels);
// The analysis of a finished run for its analysis labels (the execution label
// alone when none is given); possibly empty.
AnalysisData _build_analysis_data(const BacktestResult& result, const std::vector<std::string>& labels);

std::size_t analysis_bar_count(const AnalysisData& data);
const std::vector<BarAnalysis>* analysis_bars(const AnalysisData& data, std::string_view label);

// --- CSV ---

// A field quoted when it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);
// A cell's text: strings as they are, numbers in shortest round-trip form,
// null as empty.
std::string csv_cell(const Json& value);
std::string analysis_csv_text(const std::vector<BarAnalysis>& bars);

// Writes `content` to `path` atomically; the reason when it failed.
std::optional<std::string> write_text_file_atomically(const std::filesystem::path& path, std::string_view content);
// Nothing when a file can be made in `folder`, else the reason.
std::optional<std::string> folder_write_problem(const std::filesystem::path& folder);

// The computer's local time now (from the program's clock) as "%Y%m%d_%H%M%S".
std::string local_file_stamp();

// The strategy entry's text as a file-name part: "⚡" and runs of three
// spaces removed, trimmed, path separators, characters file names cannot hold
// and control characters replaced by "_"; "strategy" when nothing is left.
std::string analysis_name_part(std::string_view entry_text);

struct AnalysisExport {
  std::vector<std::filesystem::path> written;
  std::vector<std::string> failed_labels;
  std::string first_failure;  // the reason of the first failed label
};
// One file "{prefix}_{label}_{stamp}.csv" per label with bars, in the map's
// order, into `folder`; failures are logged ("Export {label}: {error}") and
// passed over.
AnalysisExport export_analysis_files(const std::filesystem::path& folder, const AnalysisData& data,
                                     const std::string& prefix);

}  // namespace kestrelvane
