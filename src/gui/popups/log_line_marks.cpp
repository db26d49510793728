/*
 * Scans a log line with plain string searches and returns the stretches to colour, in the order in
 * which they apply. The small helpers stand in for the parts of regular expressions: word and
 * digit tests, a word boundary, the stamp's shape and the end of a number. log_line_marks runs one
 * scan per kind and appends to a single vector, so the order of its blocks decides which colour
 * wins where stretches overlap. Nothing but constant word strings is kept between calls.
 */
#include "gui/popups/log_line_marks.h"

namespace kestrelvane {
namespace {

bool word_at(const QString& t, int i) {
  if (i < 0 || i >= t.size()) return false;
  const ushort c = t.at(i).unicode();
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An index before the start or past the end counts as no word character, so a word touching either
// end of the line still has a boundary there.
bool boundary(const QString& t, int i) { return word_at(t, i - 1) != word_at(t, i); }

bool digit_at(const QString& t, int i) {
  if (i < 0 || i >= t.size()) return false;
  const ushort c = t.at(i).unicode();
  return c >= '0' && c <= '9';
}

int digits_end(const QString& t, int i) {
  while (digit_at(t, i)) ++i;
  return i;
}

constexpr int STAMP_LENGTH = 23;

bool stamp_at(const QString& t, int s) {
  static constexpr char shape[] = "dddd-dd-dd dd:dd:dd,ddd";
  if (s + STAMP_LENGTH > t.size()) return false;
  for (int k = 0; k < STAMP_LENGTH; ++k) {
    if (shape[k] == 'd' ? !digit_at(t, s + k) : t.at(s + k) != QLatin1Char(shape[k])) return false;
  }
  return true;
}

void whole_words(const QString& t, const QString& word, LogMark mark, int which, std::vector<LogStretch>& out) {
  for (int s = t.indexOf(word); s >= 0; s = t.indexOf(word, s + 1)) {
    if (word_at(t, s - 1) || word_at(t, s + word.size())) continue;
    out.push_back({s, static_cast<int>(word.size()), mark, which});
    // Moves to the match's last character, so the search from s + 1 resumes right after it and
    // matches never overlap.
    s += word.size() - 1;
  }
}

// The end of \b\d+\.?\d*\b matched at s, trying the ends in the order the
// expression backtracks through them; -1 when none holds.
int number_end(const QString& t, int s) {
  if (!digit_at(t, s) || word_at(t, s - 1)) return -1;
  const int whole = digits_end(t, s);
  if (whole < t.size() && t.at(whole) == QLatin1Char('.')) {
    // For "1.5s" the end 3 fails, as "5" and "s" are both word characters, but 2 holds between "."
    // and "5", so just "1." is marked.
    for (int j = digits_end(t, whole + 1); j > whole; --j)
      if (boundary(t, j)) return j;
  }
  // For "5. " the end 2 lies between two non-word characters, so the point is left out and the end
  // is 1; "12ab" has no boundary after its digits and gives -1.
  for (int j = whole; j > s; --j)
    if (boundary(t, j)) return j;
  return -1;
}

struct Words {
  std::array<QString, LOG_LEVEL_WORDS.size()> level;
  std::array<QString, LOG_LEVEL_WORDS.size()> piped;
  std::array<QString, LOG_SOURCE_WORDS.size()> source;
};

const Words& words() {
  static const Words w = [] {
    Words out;
    for (std::size_t i = 0; i < LOG_LEVEL_WORDS.size(); ++i) {
      out.level[i] = QLatin1String(LOG_LEVEL_WORDS[i]);
      out.piped[i] = QLatin1String("| ") + out.level[i] + QLatin1String(" |");
    }
    for (std::size_t i = 0; i < LOG_SOURCE_WORDS.size(); ++i) out.source[i] = QLatin1String(LOG_SOURCE_WORDS[i]);
    return out;
  }();
  return w;
}

}  // namespace

std::vector<LogStretch> log_line_marks(const QString& t) {
  std::vector<LogStretch> out;
  out.reserve(16);
  // The stamp's shape needs a comma, so a line without one skips the scan over its characters.
  if (t.contains(QLatin1Char(','))) {
    for (int s = 0; s + STAMP_LENGTH <= t.size();) {
      if (stamp_at(t, s)) {
        out.push_back({s, STAMP_LENGTH, LogMark::Stamp, 0});
        s += STAMP_LENGTH;
      } else {
        ++s;
      }
    }
  }
  for (int s = t.indexOf(QLatin1Char('[')); s >= 0; s = t.indexOf(QLatin1Char('['), s)) {
    const int e = t.indexOf(QLatin1Char(']'), s + 1);
    // No "]" follows this "[", so none follows a later one either.
    if (e < 0) break;
    out.push_back({s, e + 1 - s, LogMark::Bracket, 0});
    s = e + 1;
  }
  const Words& w = words();
  for (std::size_t i = 0; i < w.level.size(); ++i) {
    if (!t.contains(w.level[i])) continue;
    whole_words(t, w.level[i], LogMark::Level, static_cast<int>(i), out);
    const QString& piped = w.piped[i];
    // The piped form comes after the plain word, so the pipes and spaces around it take the
    // level's colour too.
    for (int s = t.indexOf(piped); s >= 0; s = t.indexOf(piped, s + piped.size()))
      out.push_back({s, static_cast<int>(piped.size()), LogMark::Level, static_cast<int>(i)});
  }
  for (std::size_t i = 0; i < w.source.size(); ++i) {
    if (t.contains(w.source[i])) whole_words(t, w.source[i], LogMark::Source, static_cast<int>(i), out);
  }
  for (int s = 0; s < t.size();) {
    const int e = number_end(t, s);
    if (e > s) {
      out.push_back({s, e - s, LogMark::Number, 0});
      s = e;
    } else {
      ++s;
    }
  }
  static const QString traceback = QStringLiteral("Traceback (most recent call last)");
  for (int s = t.indexOf(traceback); s >= 0; s = t.indexOf(traceback, s + traceback.size()))
    out.push_back({s, static_cast<int>(traceback.size()), LogMark::Trace, 0});
  // From the first "  File " that a ", line <digits>, in " follows, to the end.
  static const QString file = QStringLiteral("  File ");
  static const QString line = QStringLiteral(", line ");
  static const QString in = QStringLiteral(", in ");
  for (int s = t.indexOf(file); s >= 0; s = t.indexOf(file, s + 1)) {
    bool tail = false;
    for (int q = t.indexOf(line, s + file.size()); q >= 0 && !tail; q = t.indexOf(line, q + 1)) {
      const int d = q + line.size();
      const int e = digits_end(t, d);
      tail = e > d && t.midRef(e).startsWith(in);
    }
    if (tail) {
      out.push_back({s, static_cast<int>(t.size()) - s, LogMark::Trace, 0});
      break;
    }
  }
  if (t.startsWith(QLatin1String("    "))) out.push_back({0, static_cast<int>(t.size()), LogMark::Trace, 0});
  return out;
}

}  // namespace kestrelvane
