// A plain-text box that stays responsive with very long lines.
//
// Qt lays a paragraph out in time that grows with the square of its length: a
// 1 MiB line in a wrapping QPlainTextEdit holds the GUI thread for tens of
// seconds. This box shows every line longer than MAX_SHOWN_LINE cut into
// paragraphs of at most that length, at a blank where there is one near the
// end. A cut is the noncharacter U+FDEF (Qt's documents keep U+FDD0 and
// U+FDD1 for frames) followed by a paragraph break; text()
// leaves every cut out, and so do copying and dragging, so callers and the
// clipboard see the text as it was given or typed.
//
// Editing over a cut: Backspace at the start of a cut-off paragraph removes the
// character before the cut, Delete at the end of a paragraph that ends in a
// cut removes the one after it. Text given through set_text that already holds
// U+FDEF is shown uncut and given back unchanged (the mark could not be told
// from the character); in a pasted text that noncharacter becomes U+FFFD.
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

  // The text as shown: long lines cut (unchanged when it holds the mark).
  static QString with_cuts(const QString& text);
  // The shown text back: every cut, and a mark left alone by an edit, removed.
  static QString without_cuts(const QString& shown);

 protected:
  void insertFromMimeData(const QMimeData* source) override;
  QMimeData* createMimeDataFromSelection() const override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool delete_over_cut(bool backwards);

  bool raw_ = false;  // the text holds the mark itself: shown and given back uncut
};

}  // namespace kestrelvane
