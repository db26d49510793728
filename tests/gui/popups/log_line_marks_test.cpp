// The log line scan against the expressions it stands for: generated lines
// from pieces that meet at every kind of edge (word boundaries, digits around
// a dot, unclosed brackets, trace shapes, letters outside ASCII).
#include "gui/popups/log_line_marks.h"

#include <random>
#include <vector>

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

// The kind painted on each character: the last expression over it wins.
std::vector<int> by_expressions(const QString& t) {
  struct Rule {
    QRegularExpression re;
    int kind;
  };
  // Order is part of the result: a later rule paints over an earlier one. In a free-standing stamp
  // the digit groups therefore end as kind 30, and only the dashes, colons, space and comma
  // between them keep kind 0.
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> r;
    r.push_back({QRegularExpression(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})"), 0});
    r.push_back({QRegularExpression(R"(\[.*?\])"), 1});
    for (int i = 0; i < 5; ++i) {
      r.push_back({QRegularExpression(QStringLiteral("\\b%1\\b").arg(LOG_LEVEL_WORDS[i])), 10 + i});
      r.push_back({QRegularExpression(QStringLiteral("\\| %1 \\|").arg(LOG_LEVEL_WORDS[i])), 10 + i});
    }
    for (int i = 0; i < 8; ++i)
      r.push_back({QRegularExpression(QStringLiteral("\\b%1\\b").arg(LOG_SOURCE_WORDS[i])), 20 + i});
    // The closing boundary makes the match back off: "3.5" is painted whole, "0." at the end of a
    // line only on its 0, and "1a" not at all.
    r.push_back({QRegularExpression(R"(\b\d+\.?\d*\b)"), 30});
    r.push_back({QRegularExpression(R"(Traceback \(most recent call last\))"), 40});
    r.push_back({QRegularExpression(R"(  File .*, line \d+, in .*)"), 40});
    r.push_back({QRegularExpression(R"(^    .*$)"), 40});
    return r;
  }();
  std::vector<int> kind(static_cast<std::size_t>(t.size()), -1);
  for (const Rule& r : rules) {
    auto it = r.re.globalMatch(t);
    while (it.hasNext()) {
      const auto m = it.next();
      for (int i = m.capturedStart(); i < m.capturedEnd(); ++i) kind[static_cast<std::size_t>(i)] = r.kind;
    }
  }
  return kind;
}

// Turns the stretches into the same kind numbers as by_expressions, so the two vectors can be
// compared character by character. Where stretches overlap, the later one in the list wins here
// too.
std::vector<int> by_scan(const QString& t) {
  std::vector<int> kind(static_cast<std::size_t>(t.size()), -1);
  for (const LogStretch& s : log_line_marks(t)) {
    int k = 0;
    switch (s.mark) {
      case LogMark::Stamp: k = 0; break;
      case LogMark::Bracket: k = 1; break;
      case LogMark::Level: k = 10 + s.which; break;
      case LogMark::Source: k = 20 + s.which; break;
      case LogMark::Number: k = 30; break;
      case LogMark::Trace: k = 40; break;
    }
    for (int i = s.start; i < s.start + s.length; ++i) kind[static_cast<std::size_t>(i)] = k;
  }
  return kind;
}

TEST(LogLineMarks, PaintLikeTheExpressionsTheyStandFor) {
  // Some pieces complete each other: the stamp ending in ",12" becomes a full one when "7" or "9"
  // follows. The emoji takes two QChars, so offsets have to be counted in UTF-16 units.
  const char* pieces[] = {"2026-12-15 09:15:00,123", "2026-12-15 09:15:00,12", " | ", "INFO", "DEBUG", "WARNING",
                          "ERROR", "CRITICAL", "[", "]", "12", "3.5", ".", "x", "_", " ", "state_manager", "gui",
                          "guix", "_gui", "websocket", "Traceback (most recent call last)",
                          "  File \"a.py\", line 3, in f", ", line ", "7", ", in ", "    ", "é", "٣", "😀", "a1",
                          "1a", "-", ":", ",", "| INFO |", "|", "File", "0.", "..", "9"};
  // The fixed seed gives the same lines in each run, so a failure can be repeated.
  std::mt19937 random(79);
  int differing = 0;
  for (int n = 0; n < 40000; ++n) {
    QString line;
    for (int k = 1 + static_cast<int>(random() % 12); k > 0; --k)
      line += QString::fromUtf8(pieces[random() % (sizeof pieces / sizeof *pieces)]);
    // The count goes up only on a mismatch and goes on after the fifth, so the output stays short
    // while the total checked below stays complete.
    if (by_scan(line) != by_expressions(line) && ++differing <= 5) ADD_FAILURE() << line.toStdString();
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace kestrelvane
