// The plain-text box for very long lines: what is shown, what comes back, and
// editing, pasting and copying across the cuts.
#include "gui/long_line_text_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

using Box = LongLineTextEdit;

QString words(int size) {
  QString text;
  for (int i = 0; text.size() < size; ++i) text += QStringLiteral("w%1 ").arg(i % 97);
  return text.left(size);
}

int longest_paragraph(const Box& box) {
  int longest = 0;
  for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) longest = std::max(longest, b.length() - 1);
  return longest;
}

TEST(LongLineTextEdit, LongLinesAreShownCutAndGivenBackWhole) {
  const QString long_line = words(250000);
  const QString no_blank(9000, QLatin1Char('x'));
  // An emoji (a surrogate pair) across every place a blank-less line is cut.
  QString pairs;
  while (pairs.size() < 9000) pairs += QString::fromUtf8("a😀");
  // The cut's own mark in the text: it must not pass for a cut, nor keep a
  // line from being cut.
  const QString mark(Box::CUT_MARK);
  QString marked = words(1 << 20);
  marked.insert(marked.size() / 2, mark);
  const struct {
    const char* name;
    QString text;
  } cases[] = {
      {"empty", QString()},
      {"short lines", QStringLiteral("one\ntwo\n\nthree\n")},
      {"a long line between short ones", "head\n" + long_line + "\ntail"},
      {"no blank to cut at", no_blank},
      {"surrogate pairs", pairs},
      {"exactly the longest shown", QString(Box::MAX_SHOWN_LINE, QLatin1Char('y'))},
      {"a 1 MiB line holding the mark", marked},
      {"nothing but marks", QString(5001, Box::CUT_MARK)},
      {"a mark where a cut would be", QString(3000, QLatin1Char('z')) + mark + QStringLiteral("\nrest")},
      {"a mark before every line break", QString(Box::MAX_SHOWN_LINE - 1, QLatin1Char('q')) + mark + "\n" + mark + "\n"},
      {"a mark on each side of a full piece",
       mark + QString(Box::MAX_SHOWN_LINE - 2, QLatin1Char('r')) + mark + QString(10, QLatin1Char('s'))},
      {"blanks Qt's plain text rewrites", QStringLiteral("no\u00A0break and\u2028a line separator ") + no_blank},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    box.set_text(c.text);
    EXPECT_EQ(box.text(), c.text);
    EXPECT_LE(longest_paragraph(box), Box::MAX_SHOWN_LINE + 1);  // the piece and its mark
    // No cut splits a surrogate pair.
    for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) {
      const QString t = b.text();
      if (t.endsWith(Box::CUT_MARK) && t.size() >= 2) {
        EXPECT_FALSE(t.at(t.size() - 2).isHighSurrogate());
      }
    }
  }
  // A short line is shown as given: nothing is added.
  Box plain;
  plain.set_text(QStringLiteral("a b c"));
  EXPECT_EQ(plain.toPlainText(), QStringLiteral("a b c"));
  // Cut after a blank where there is one near the end of the piece.
  Box cut;
  cut.set_text(words(5000));
  EXPECT_TRUE(cut.document()->begin().text().chopped(1).endsWith(QLatin1Char(' ')));
}

TEST(LongLineTextEdit, TheMarkInATextIsShownDoubledAndNeverTakenForACut) {
  const QString mark(Box::CUT_MARK);
  const QString text = QStringLiteral("a") + mark + QStringLiteral("\nb");
  Box box;
  box.set_text(text);
  EXPECT_EQ(box.toPlainText(), QStringLiteral("a") + mark + mark + QStringLiteral("\nb"));
  EXPECT_EQ(box.text(), text);
  // A mark an edit parts from its twin is dropped, not kept as half a pair.
  EXPECT_EQ(Box::without_cuts(QStringLiteral("a") + mark + QStringLiteral("b")), QStringLiteral("ab"));
  EXPECT_EQ(Box::without_cuts(mark + mark + mark + QStringLiteral("\nx")), mark + QStringLiteral("x"));
  EXPECT_EQ(Box::without_cuts(mark + mark + QStringLiteral("\nx")), mark + QStringLiteral("\nx"));
}

TEST(LongLineTextEdit, PasteCopyAndDeletingAcrossACut) {
  Box box;
  box.show();
  const QString pasted = words(100000);
  QApplication::clipboard()->setText(pasted);
  box.paste();
  EXPECT_EQ(box.text(), pasted);
  EXPECT_GT(box.document()->blockCount(), 1);
  EXPECT_LE(longest_paragraph(box), Box::MAX_SHOWN_LINE + 1);

  box.selectAll();
  box.copy();
  EXPECT_EQ(QApplication::clipboard()->text(), pasted);
  // A pasted mark is kept, and cannot pass for a cut.
  box.clear();
  QApplication::clipboard()->setText(QStringLiteral("a") + Box::CUT_MARK + QStringLiteral("\nb"));
  box.paste();
  EXPECT_EQ(box.text(), QStringLiteral("a") + Box::CUT_MARK + QStringLiteral("\nb"));

  // Backspace at the start of a cut-off paragraph removes the character before
  // the cut; Delete at the end of the paragraph before removes the one after.
  const int n = Box::MAX_SHOWN_LINE;  // no blank: cut where the first piece is full
  box.set_text(QString(n, QLatin1Char('a')) + QString(n, QLatin1Char('b')));
  const QTextBlock second = box.document()->begin().next();
  ASSERT_TRUE(second.isValid());
  ASSERT_TRUE(second.text().startsWith(QLatin1Char('b')));
  QTextCursor c(second);
  box.setTextCursor(c);
  QTest::keyClick(&box, Qt::Key_Backspace);
  EXPECT_EQ(box.text(), QString(n - 1, QLatin1Char('a')) + QString(n, QLatin1Char('b')));
  c = QTextCursor(box.document()->begin());
  c.movePosition(QTextCursor::EndOfBlock);
  box.setTextCursor(c);
  QTest::keyClick(&box, Qt::Key_Delete);
  EXPECT_EQ(box.text(), QString(n - 1, QLatin1Char('a')) + QString(n - 1, QLatin1Char('b')));
  // Elsewhere the keys do what they always do.
  c.movePosition(QTextCursor::Start);
  box.setTextCursor(c);
  QTest::keyClick(&box, Qt::Key_Delete);
  EXPECT_EQ(box.text(), QString(n - 2, QLatin1Char('a')) + QString(n - 1, QLatin1Char('b')));
}

// Keys and copies next to a cut whose neighbours are the text's own marks, and
// typing at the end of a cut-off paragraph.
TEST(LongLineTextEdit, EditingNextToMarksAndAtTheEndOfACutOffParagraph) {
  const int n = Box::MAX_SHOWN_LINE;
  const QString mark(Box::CUT_MARK);
  // The first piece ends in a mark of the text (shown doubled), the second
  // starts with one.
  const QString text = QString(n - 3, QLatin1Char('a')) + mark + mark + QString(n, QLatin1Char('b'));
  Box box;
  box.show();
  box.set_text(text);
  ASSERT_EQ(box.text(), text);
  const QTextBlock second = box.document()->begin().next();
  ASSERT_TRUE(second.isValid());
  ASSERT_TRUE(second.text().startsWith(mark + mark));
  // Backspace at the start of the second piece removes the whole mark before the cut.
  QTextCursor c(second);
  box.setTextCursor(c);
  QTest::keyClick(&box, Qt::Key_Backspace);
  EXPECT_EQ(box.text(), QString(n - 3, QLatin1Char('a')) + mark + QString(n, QLatin1Char('b')));
  // Delete at the end of the first removes the whole mark after it.
  c = QTextCursor(box.document()->begin());
  c.movePosition(QTextCursor::EndOfBlock);
  box.setTextCursor(c);
  QTest::keyClick(&box, Qt::Key_Delete);
  EXPECT_EQ(box.text(), QString(n - 3, QLatin1Char('a')) + QString(n, QLatin1Char('b')));

  // Typed at the end of a cut-off paragraph, a letter joins the line: no
  // line break appears where the cut was.
  box.set_text(QString(n, QLatin1Char('a')) + QString(n, QLatin1Char('b')));
  c = QTextCursor(box.document()->begin());
  c.movePosition(QTextCursor::EndOfBlock);
  box.setTextCursor(c);
  QTest::keyClicks(&box, QStringLiteral("xy"));
  EXPECT_EQ(box.text(), QString(n, QLatin1Char('a')) + QStringLiteral("xy") + QString(n, QLatin1Char('b')));

  // A copy gives the text's marks once each, and no cut.
  box.set_text(text);
  box.selectAll();
  box.copy();
  EXPECT_EQ(QApplication::clipboard()->text(), text);
}

}  // namespace
}  // namespace kestrelvane
