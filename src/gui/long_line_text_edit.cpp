#include "gui/long_line_text_edit.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>
#include <QTextDocument>

namespace kestrelvane {
namespace {

constexpr QChar kParagraph(QChar::ParagraphSeparator);

bool is_break(QChar c) { return c == QLatin1Char('\n') || c == kParagraph; }

// text[from, to) as shown: a mark doubled.
void append_shown(QString& out, const QString& text, int from, int to, bool has_mark) {
  if (!has_mark) {
    out.append(QStringView(text).mid(from, to - from));
    return;
  }
  for (int i = from; i < to; ++i) {
    const QChar c = text.at(i);
    out.append(c);
    if (c == LongLineTextEdit::CUT_MARK) out.append(c);
  }
}

int shown_width(QChar c) { return c == LongLineTextEdit::CUT_MARK ? 2 : 1; }

}  // namespace

LongLineTextEdit::LongLineTextEdit(QWidget* parent) : QPlainTextEdit(parent) {}

QString LongLineTextEdit::with_cuts(const QString& text) {
  const bool has_mark = text.contains(CUT_MARK);
  if (!has_mark && text.size() <= MAX_SHOWN_LINE) return text;
  QString out;
  out.reserve(text.size() + text.size() / MAX_SHOWN_LINE * 2 + 2);
  const int n = text.size();
  int line = 0;
  while (line <= n) {
    int end = text.indexOf(QLatin1Char('\n'), line);
    if (end < 0) end = n;
    int pos = line;
    while (true) {
      // The longest piece whose shown form fits in a paragraph.
      int cut = pos;
      for (int width = 0; cut < end && width + shown_width(text.at(cut)) <= MAX_SHOWN_LINE; ++cut) {
        width += shown_width(text.at(cut));
      }
      if (cut >= end) break;
      // After a blank near the end of the piece, else where the piece is full.
      for (int i = cut - 1; i > pos + (cut - pos) / 2; --i) {
        if (text.at(i).isSpace()) {
          cut = i + 1;
          break;
        }
      }
      if (text.at(cut - 1).isHighSurrogate()) --cut;
      append_shown(out, text, pos, cut, has_mark);
      out.append(CUT_MARK);
      out.append(QLatin1Char('\n'));
      pos = cut;
    }
    append_shown(out, text, pos, end, has_mark);
    if (end < n) out.append(QLatin1Char('\n'));
    line = end + 1;
  }
  return out;
}

QString LongLineTextEdit::without_cuts(const QString& shown) {
  if (!shown.contains(CUT_MARK)) {
    QString out = shown;
    return out.replace(kParagraph, QLatin1Char('\n'));
  }
  QString out;
  out.reserve(shown.size());
  const int n = shown.size();
  for (int i = 0; i < n; ++i) {
    const QChar c = shown.at(i);
    if (c == kParagraph) {
      out.append(QLatin1Char('\n'));
    } else if (c != CUT_MARK) {
      out.append(c);
    } else if (i + 1 < n && shown.at(i + 1) == CUT_MARK) {
      out.append(c);  // the text's own mark
      ++i;
    } else if (i + 1 < n && is_break(shown.at(i + 1))) {
      ++i;  // a cut
    }
    // Otherwise a mark an edit left alone: dropped.
  }
  return out;
}

void LongLineTextEdit::set_text(const QString& text) { setPlainText(with_cuts(text)); }

// The raw text keeps what the plain-text form rewrites (a non-breaking space
// as a blank, a line separator as a line feed).
QString LongLineTextEdit::text() const { return without_cuts(document()->toRawText()); }

namespace {

// Reads the shown document by position; a null character outside it.
struct ShownText {
  const QTextDocument* doc;
  int last;
  explicit ShownText(const QTextDocument* d) : doc(d), last(d->characterCount() - 1) {}
  QChar at(int i) const { return i >= 0 && i < last ? doc->characterAt(i) : QChar(); }
  // A cut's mark at `i`: a mark before a paragraph break that is not the
  // second of a doubled mark (marks pair up from the left of their run).
  bool cut_at(int i) const {
    if (at(i) != LongLineTextEdit::CUT_MARK || at(i + 1) != kParagraph) return false;
    int run = 0;
    while (at(i - run) == LongLineTextEdit::CUT_MARK) ++run;
    return run % 2 == 1;
  }
};

// Text typed or pasted right after a cut's mark would part the mark from its
// break and turn the cut into a line break nobody typed: it goes before the mark.
void step_before_cut(QPlainTextEdit* box) {
  QTextCursor c = box->textCursor();
  if (c.hasSelection()) return;
  const ShownText shown(box->document());
  if (shown.at(c.position()) == kParagraph && shown.cut_at(c.position() - 1)) {
    c.setPosition(c.position() - 1);
    box->setTextCursor(c);
  }
}

}  // namespace

void LongLineTextEdit::insertFromMimeData(const QMimeData* source) {
  if (isReadOnly() || !source || !source->hasText()) {
    QPlainTextEdit::insertFromMimeData(source);
    return;
  }
  step_before_cut(this);
  textCursor().insertText(with_cuts(source->text()));
  ensureCursorVisible();
}

QMimeData* LongLineTextEdit::createMimeDataFromSelection() const {
  auto* data = new QMimeData;
  data->setText(without_cuts(textCursor().selectedText()));
  return data;
}

bool LongLineTextEdit::delete_over_cut(bool backwards) {
  QTextDocument* doc = document();
  const ShownText shown(doc);
  const int p = textCursor().position();
  int target = -1;  // the character the key removes instead of a cut
  if (backwards) {
    if (shown.at(p - 1) == kParagraph && shown.cut_at(p - 2)) target = p - 3;
    else if (shown.at(p) == kParagraph && shown.cut_at(p - 1)) target = p - 2;
  } else {
    if (shown.cut_at(p)) target = p + 2;
    else if (shown.at(p) == kParagraph && shown.cut_at(p - 1)) target = p + 1;
  }
  if (target < 0 || shown.at(target).isNull() || shown.at(target) == kParagraph) return false;
  int from = target;
  int to = target + 1;
  // A doubled mark, like a surrogate pair, is one character of the text and goes whole.
  if (shown.at(target) == CUT_MARK) {
    if (backwards) from = target - 1;
    else to = target + 2;
  } else if (shown.at(target).isHighSurrogate()) {
    to = target + 2;
  } else if (shown.at(target).isLowSurrogate() && target > 0) {
    from = target - 1;
  }
  QTextCursor c(doc);
  c.setPosition(from);
  c.setPosition(to, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  return true;
}

void LongLineTextEdit::keyPressEvent(QKeyEvent* event) {
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (plain && !isReadOnly() && !textCursor().hasSelection() &&
      (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) &&
      delete_over_cut(event->key() == Qt::Key_Backspace)) {
    event->accept();
    return;
  }
  if (!isReadOnly() && !event->text().isEmpty() && event->text().at(0).isPrint()) step_before_cut(this);
  QPlainTextEdit::keyPressEvent(event);
}

}  // namespace kestrelvane
