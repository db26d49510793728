/*
 * Feeds delimited text to a reader and checks the rows it hands out. The header is read first,
 * since lookup by name depends on it, and next() then moves to one row at a time, which field(),
 * row() and line() describe.
 */
#include "Utils/csv_reader.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrelvane {
namespace {

TEST(CsvReader, QuotedFieldsEscapesLineBreaksAndHeaderLookup) {
  // The three leading bytes are the UTF-8 byte order mark. It and the spaces around the second
  // name must be dropped, or the header comparison and lookup below would not match.
  std::istringstream in(
      "\xEF\xBB\xBFSEM_EXM_EXCH_ID, SEM_SMST_SECURITY_ID ,SEM_TRADING_SYMBOL,NOTE\r\n"
      "NSE,43885,\"NIFTY-Mar2024-22000-CE\",\"say \"\"hi\"\", ok\"\r\n"
      "\r\n"
      "BSE,1,SENSEX,\"two\nlines\"\n"
      "NSE,2,short\n"
      "NSE,3,,\n");
  CsvReader r(in);
  ASSERT_TRUE(r.read_header());
  EXPECT_EQ(r.header(), (std::vector<std::string>{"SEM_EXM_EXCH_ID", "SEM_SMST_SECURITY_ID", "SEM_TRADING_SYMBOL", "NOTE"}));
  auto id = r.column("SEM_SMST_SECURITY_ID");
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(r.column("missing").has_value());

  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.field(*id), "43885");
  EXPECT_EQ(r.field("SEM_TRADING_SYMBOL"), "NIFTY-Mar2024-22000-CE");
  EXPECT_EQ(r.field("NOTE"), "say \"hi\", ok");
  EXPECT_EQ(r.line(), 2u);

  ASSERT_TRUE(r.next());  // the blank line is skipped
  EXPECT_EQ(r.field("NOTE"), "two\nlines");
  EXPECT_EQ(r.line(), 4u);

  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.row().size(), 3u);
  EXPECT_EQ(r.field("NOTE"), "");  // short row
  EXPECT_EQ(r.line(), 6u);

  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.row(), (std::vector<std::string>{"NSE", "3", "", ""}));
  EXPECT_FALSE(r.next());
  EXPECT_TRUE(r.error().empty());
}

TEST(CsvReader, EmptyDataAndUnterminatedQuote) {
  std::istringstream empty("");
  CsvReader e(empty);
  EXPECT_FALSE(e.read_header());

  std::istringstream bad("a,b\n1,\"never closed\n2,3\n");
  CsvReader r(bad);
  ASSERT_TRUE(r.read_header());
  ASSERT_TRUE(r.next());
  // The open quote swallows the rest of the data, and the row is still handed out.
  EXPECT_EQ(r.field("b"), "never closed\n2,3\n");
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.error(), "unterminated quoted field starting on line 2");
}

TEST(CsvReader, OtherDelimiterAndNoTrailingNewline) {
  std::istringstream in("token|symbol\n26000|Nifty 50");
  CsvReader r(in, '|');
  ASSERT_TRUE(r.read_header());
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.field("symbol"), "Nifty 50");
  EXPECT_FALSE(r.next());
}

}  // namespace
}  // namespace kestrelvane
