/*
 * Checks that the tests run on the Qt application's own thread and that non-ASCII text survives
 * conversion to QString and back.
 */
#include "gui/qt_convert.h"

#include <QApplication>
#include <QThread>
#include <gtest/gtest.h>

using namespace kestrelvane;

TEST(QtTestMain, ApplicationExistsOnTheTestThread) {
  ASSERT_NE(QApplication::instance(), nullptr);
  EXPECT_EQ(QApplication::instance()->thread(), QThread::currentThread());
}

TEST(QtConvert, RoundTripKeepsNonAscii) {
  const std::string text = "₹1,234.50 — NIFTY";
  EXPECT_EQ(to_std(to_qstring(text)), text);
}
