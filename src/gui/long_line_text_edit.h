// A plain-text box that stays responsive with very long lines.
//
// Qt lays a paragraph out in time that grows with the square of its length: a
// 1 MiB line in a wrapping QPlainTextEdit holds the GUI thread for tens of
// seconds. This box shows every line longer than MAX_SHOWN_LINE cut into
// paragraphs of at most that length, at a blank where there is one near the
// end, whatever the text holds. A cut is the noncharacter U+FDEF (Qt's
// documents keep U+FDD0 and U+FDD1 for frames) followed by a paragraph break;
// a U+FDEF of the text itself is shown doubled, so that no text can pass for
// a cut. text() gives the text back without the cuts, and so do copying and
// dragging: callers and the clipboard see the text as it was given, pasted or
// typed (a non-breaking space stays one; a carriage return, like a line feed,
// is a line break).
//
// Editing over a cut: Backspace at the start of a cut-off paragraph removes the
// character before the cut, Delete at the end of a paragraph that ends in a
// cut removes the one after it. A mark an edit leaves alone is dropped.
//
// GUI thread only.
#pragma once

#include <QPlainTextEdit>
#include <QString>

class QMimeData;

namespace kestrelvane {

class LongLineTextEdit : public QPlainTextEdit {
  Q_OBJECT

 public:
  static constexpr int MAX_SHOWN_LINE = 2000;
  static constexpr QChar CUT_MARK = QChar(0xFDEF);

  explicit LongLineTextEdit(QWidget* parent = nullptr);

  // Replaces the text (one undo step less: like setPlainText).
  void set_text(const QString& text);
  // The text without the cuts.
  QString text() const;

  // The text as shown: long lines cut, the mark doubled.
  static QString with_cuts(const QString& text);
  // The shown text back (line breaks as "\n" or U+2029): every cut removed, a
  // doubled mark made one again, and a mark left alone by an edit dropped.
  static QString without_cuts(const QString& shown);

 protected:
  void insertFromMimeData(const QMimeData* source) override;
  QMimeData* createMimeDataFromSelection() const override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool delete_over_cut(bool backwards);
};

}  // namespace kestrelvane
