#include "gui/long_line_text_edit.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

namespace kestrelvane {

LongLineTextEdit::LongLineTextEdit(QWidget* parent) : QPlainTextEdit(parent) {}

QString LongLineTextEdit::with_cuts(const QString& text) {
  if (text.contains(CUT_MARK)) return text;
  QString out;
  out.reserve(text.size() + text.size() / MAX_SHOWN_LINE * 2 + 2);
  int line = 0;
  while (line <= text.size()) {
    int end = text.indexOf(QLatin1Char('\n'), line);
    if (end < 0) end = text.size();
    int pos = line;
    while (end - pos > MAX_SHOWN_LINE) {
      int cut = pos + MAX_SHOWN_LINE;
      // After a blank near the end of the piece, else where the piece is full.
      for (int i = cut - 1; i > pos + MAX_SHOWN_LINE / 2; --i) {
        if (text.at(i).isSpace()) {
          cut = i + 1;
          break;
        }
      }
      if (text.at(cut - 1).isHighSurrogate()) --cut;
      out.append(QStringView(text).mid(pos, cut - pos));
      out.append(CUT_MARK);
      out.append(QLatin1Char('\n'));
      pos = cut;
    }
    out.append(QStringView(text).mid(pos, end - pos));
    if (end < text.size()) out.append(QLatin1Char('\n'));
    line = end + 1;
  }
  return out;
}

QString LongLineTextEdit::without_cuts(const QString& shown) {
  if (!shown.contains(CUT_MARK)) return shown;
  QString out;
  out.reserve(shown.size());
  for (int i = 0; i < shown.size(); ++i) {
    const QChar c = shown.at(i);
    if (c != CUT_MARK) {
      out.append(c);
    } else if (i + 1 < shown.size() && shown.at(i + 1) == QLatin1Char('\n')) {
      ++i;
    }
  }
  return out;
}

void LongLineTextEdit::set_text(const QString& text) {
  raw_ = text.contains(CUT_MARK);
  setPlainText(raw_ ? text : with_cuts(text));
}

QString LongLineTextEdit::text() const {
  const QString shown = toPlainText();
  return raw_ ? shown : without_cuts(shown);
}

void LongLineTextEdit::insertFromMimeData(const QMimeData* source) {
  if (isReadOnly() || !source || !source->hasText() || raw_) {
    QPlainTextEdit::insertFromMimeData(source);
    return;
  }
  QString text = source->text();
  text.replace(CUT_MARK, QChar(QChar::ReplacementCharacter));
  textCursor().insertText(with_cuts(text));
  ensureCursorVisible();
}

QMimeData* LongLineTextEdit::createMimeDataFromSelection() const {
  auto* data = new QMimeData;
  const QString selected = textCursor().selection().toPlainText();
  data->setText(raw_ ? selected : without_cuts(selected));
  return data;
}

bool LongLineTextEdit::delete_over_cut(bool backwards) {
  if (raw_) return false;
  QTextDocument* doc = document();
  const int p = textCursor().position();
  const int last = doc->characterCount() - 1;
  auto at = [doc, last](int i) { return i >= 0 && i < last ? doc->characterAt(i) : QChar(); };
  const QChar paragraph(QChar::ParagraphSeparator);
  int target = -1;  // the character the key removes instead of a cut
  if (backwards) {
    if (at(p - 1) == paragraph && at(p - 2) == CUT_MARK) target = p - 3;
    else if (at(p - 1) == CUT_MARK && at(p) == paragraph) target = p - 2;
  } else {
    if (at(p) == CUT_MARK && at(p + 1) == paragraph) target = p + 2;
    else if (at(p) == paragraph && at(p - 1) == CUT_MARK) target = p + 1;
  }
  if (target < 0 || at(target).isNull() || at(target) == paragraph) return false;
  QTextCursor c(doc);
  c.setPosition(target);
  c.setPosition(target + 1, QTextCursor::KeepAnchor);
  // A surrogate pair goes whole.
  if (at(target).isHighSurrogate()) c.setPosition(target + 2, QTextCursor::KeepAnchor);
  else if (at(target).isLowSurrogate() && target > 0) {
    c.setPosition(target - 1);
    c.setPosition(target + 1, QTextCursor::KeepAnchor);
  }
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
  QPlainTextEdit::keyPressEvent(event);
}

}  // namespace kestrelvane
