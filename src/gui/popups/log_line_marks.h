// The stretches of a log line that the log viewer colours: the time stamp,
// "[…]" sources, level names, known module words, numbers and trace lines.
//
// One pass of plain string scans per kind, giving what these expressions give
// when applied in this order (a later stretch wins where two meet; \b, \w and
// \d are ASCII, as in Qt's default):
//   \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}        Stamp
//   \[.*?\]                                          Bracket
//   \bLEVEL\b and \| LEVEL \|, for each level        Level
//   \bWORD\b, for each module word                   Source
//   \b\d+\.?\d*\b                                    Number
//   Traceback \(most recent call last\),
//   "  File .*, line \d+, in .*" and ^    .*$        Trace
// Any thread; no state.
#pragma once

#include <array>
#include <vector>

#include <QString>

namespace kestrelvane {

enum class LogMark { Stamp, Bracket, Level, Source, Number, Trace };

struct LogStretch {
  int start = 0;
  int length = 0;
  LogMark mark = LogMark::Stamp;
  int which = 0;  // index into LOG_LEVEL_WORDS or LOG_SOURCE_WORDS
};

inline constexpr std::array<const char*, 5> LOG_LEVEL_WORDS = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
inline constexpr std::array<const char*, 8> LOG_SOURCE_WORDS = {
    "state_manager", "trading_app", "websocket", "executor", "signal_engine", "risk_manager", "notifier", "gui"};

// In the order they apply.
std::vector<LogStretch> log_line_marks(const QString& line);

}  // namespace kestrelvane
