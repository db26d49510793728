/*
 * Follows log records from a logger through QtLogHandler to Qt signals and on to the coloured log
 * views. The handler drops records below its threshold, formats the rest and emits them through
 * its signaller, one by one as log_message or, under a rate limit, gathered as log_batch. The
 * handler tests hook into the process-wide root outputs and must unhook again, or later tests
 * would log into a dead setup. The view tests call the append methods directly, and the final test
 * joins both halves.
 */
#include "gui/gui_logging.h"  // before the capture: Qt defines emit
#include "gui/log_handler.h"
#include "gui/log_views.h"

#include <thread>

#include <QElapsedTimer>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "support/gui/settings_sandbox.h"
#include "support/log_capture.h"

using namespace kestrelvane;

namespace {

// The level is padded to eight characters: "INFO" gets four blanks, and with the one before the
// bar the expected text has five.
constexpr const char* DETAIL_FORMAT = "%(asctime)s | %(levelname)-8s | %(name)s:%(lineno)d | %(message)s";

// Adds a handler to the root outputs for the test's life.
struct Attached {
  std::shared_ptr<QtLogHandler> handler;
  explicit Attached(std::shared_ptr<QtLogHandler> h) : handler(std::move(h)) {
    // Opens the root to Debug, so that the handler's own threshold is the only filter a test has
    // to think about.
    set_root_level(LogLevel::Debug);
    add_root_sink(handler);
  }
  ~Attached() {
    // Detached before it is closed, so no new record is routed to a handler that is shutting down.
    // A test may have closed it already, so close() has to bear a second call.
    remove_root_sink(handler);
    handler->close();
    // Goes back to Info without remembering what the level was before.
    set_root_level(LogLevel::Info);
  }
};

// Lets queued deliveries arrive, for up to `ms`, until `done` holds.
template <typename F>
bool poll(F done, int ms = 5000) {
  // The wait must run the event loop, as qWait does; a plain sleep would hold up the very
  // deliveries being waited for.
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(10);
  // Asks once more, so a condition that came true during the last wait still counts.
  return done();
}

}  // namespace

using LogBridgeTest = test::ThemedTest;

TEST_F(LogBridgeTest, WorkerRecordReachesTheGuiThreadOnceWithTheDetailLine) {
  Attached a(std::make_shared<QtLogHandler>());
  a.handler->set_pattern(DETAIL_FORMAT);
  QStringList texts;
  QList<int> levels;
  QStringList sources;
  QList<QThread*> threads;
  // Lives in the test's thread, so an emission from the worker is queued to this thread instead of
  // running the lambda in the worker. Being declared after the lists, it is destroyed first, which
  // cuts the connection before they go.
  QObject receiver;
  QObject::connect(a.handler->signaller(), &QtLogSignaller::log_message, &receiver,
                   [&](const QString& text, int level, const QString& source) {
                     texts << text;
                     levels << level;
                     sources << source;
                     threads << QThread::currentThread();
                   });
  std::thread worker([] { get_logger("trade.worker").info("order placed"); });
  // The record has been logged once join() returns, but its delivery waits in this thread's queue
  // until poll() runs the event loop.
  worker.join();
  ASSERT_TRUE(poll([&] { return texts.size() >= 1; }));
  // Leaves time for a second delivery, which the size check below would then catch.
  QTest::qWait(50);
  ASSERT_EQ(texts.size(), 1);
  // The formatted line starts with a timestamp and not with the level, so the handler puts "INFO:
  // " in front of it.
  EXPECT_TRUE(QRegularExpression(R"(^INFO: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| INFO     \| )"
                                 R"(trade\.worker:\d+ \| order placed$)")
                  .match(texts[0])
                  .hasMatch())
      << texts[0].toStdString();
  EXPECT_EQ(levels[0], 20);
  EXPECT_EQ(sources[0], "trade.worker");
  EXPECT_EQ(threads[0], QThread::currentThread());
}

TEST_F(LogBridgeTest, TextThatBeginsWithTheLevelGetsNoSecondOne) {
  Attached a(std::make_shared<QtLogHandler>(nullptr, LogLevel::Debug, std::nullopt, true, false));
  a.handler->set_pattern("%(levelname)s %(message)s");
  QSignalSpy spy(a.handler->signaller(), &QtLogSignaller::log_message);
  get_logger("x").warning("disk low");
  // Logged from the spy's own thread, the record arrives before the logging call returns, so no
  // polling is needed.
  ASSERT_EQ(spy.count(), 1);
  // The pattern already starts with the level, so "WARNING: " is not put in front again.
  EXPECT_EQ(spy.at(0).at(0).toString(), "WARNING disk low");
  EXPECT_EQ(spy.at(0).at(2).toString(), "");  // sources off
}

TEST_F(LogBridgeTest, DefaultFormatAndThreshold) {
  Attached a(std::make_shared<QtLogHandler>(nullptr, LogLevel::Warning));
  QSignalSpy spy(a.handler->signaller(), &QtLogSignaller::log_message);
  // The root lets this one through at Debug; it is the handler's Warning threshold that drops it.
  get_logger("x").info("below the threshold");
  get_logger("x").error("boom");
  ASSERT_EQ(spy.count(), 1);
  // With no pattern set, the default line has whole seconds and ends in source, level and message.
  EXPECT_TRUE(QRegularExpression(R"(^ERROR: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d - x - ERROR - boom$)")
                  .match(spy.at(0).at(0).toString())
                  .hasMatch())
      << spy.at(0).at(0).toString().toStdString();
  EXPECT_EQ(spy.at(0).at(1).toInt(), 40);
}

TEST_F(LogBridgeTest, RateLimitSendsOnlyBatchesAndForcesAtTheThousandAndFirst) {
  Attached a(std::make_shared<QtLogHandler>(nullptr, LogLevel::Debug, 200));
  QSignalSpy singles(a.handler->signaller(), &QtLogSignaller::log_message);
  QList<qint64> batch_times;
  QList<int> batch_sizes;
  QElapsedTimer clock;
  clock.start();
  QObject receiver;
  QObject::connect(a.handler->signaller(), &QtLogSignaller::log_batch, &receiver, [&](const QVariantList& batch) {
    batch_times << clock.elapsed();
    batch_sizes << batch.size();
  });
  test::LogCapture capture;
  const auto logger = get_logger("flood");
  // One record more than a thousand: the last one takes the queue over its limit and forces it
  // out.
  for (int i = 0; i < 1001; ++i) logger.info("line {}", i);
  // No event loop has run since the records were logged, so this batch can only have been sent
  // from within a logging call.
  ASSERT_EQ(batch_sizes.size(), 1);  // forced, at once
  EXPECT_EQ(batch_sizes[0], 1001);
  EXPECT_TRUE(capture.contains("Pending message queue too large, forcing flush"));

  for (int round = 0; round < 3; ++round) {
    logger.info("later {}", round);
    // Counted after the record is logged, so the batch waited for has to come later, from the
    // event loop.
    const int before = batch_sizes.size();
    ASSERT_TRUE(poll([&] { return batch_sizes.size() > before; }));
  }
  EXPECT_EQ(singles.count(), 0);
  // Starts at the pair of batches 1 and 2, because batch 0 was forced and kept no interval. 180
  // leaves 20 ms of slack under the limit of 200 for coarse timers.
  for (int i = 2; i < batch_times.size(); ++i) EXPECT_GE(batch_times[i] - batch_times[i - 1], 180);
}

TEST_F(LogBridgeTest, SwitchingTheLimitOffDeliversPendingThenSingles) {
  // Ten seconds is far longer than the test runs, so a batch seen here was caused by the switch
  // and not by the timer.
  Attached a(std::make_shared<QtLogHandler>(nullptr, LogLevel::Debug, 10000));
  QSignalSpy singles(a.handler->signaller(), &QtLogSignaller::log_message);
  QSignalSpy batches(a.handler->signaller(), &QtLogSignaller::log_batch);
  get_logger("x").info("one");
  get_logger("x").info("two");
  EXPECT_EQ(batches.count(), 0);
  a.handler->set_rate_limit(std::nullopt);
  // Lifting the limit sends what was waiting at once, as one batch of two, before any later record
  // goes out singly.
  ASSERT_EQ(batches.count(), 1);
  EXPECT_EQ(batches.at(0).at(0).toList().size(), 2);
  get_logger("x").info("three");
  QStringList texts;
  for (const auto& args : singles) texts << args.at(0).toString();
  // The two lines delivered in the batch must not arrive a second time as single messages.
  EXPECT_EQ(texts.filter(QRegularExpression("(one|two)$")).size(), 0);
  EXPECT_EQ(texts.filter(QRegularExpression("three$")).size(), 1);
}

TEST_F(LogBridgeTest, CloseDeliversPendingAndIgnoresLaterRecords) {
  auto handler = std::make_shared<QtLogHandler>(nullptr, LogLevel::Debug, 10000);
  Attached a(handler);
  QVariantList delivered;
  QObject receiver;
  QObject::connect(handler->signaller(), &QtLogSignaller::log_batch, &receiver,
                   [&](const QVariantList& batch) { delivered = batch; });
  get_logger("x").info("pending");
  // Closing sends what is pending before the signaller goes away, so the receiver has to be
  // connected beforehand.
  handler->close();
  ASSERT_EQ(delivered.size(), 1);
  // Each entry of a batch is itself a list, with the text in first place.
  EXPECT_TRUE(delivered[0].toList()[0].toString().endsWith("pending"));
  EXPECT_TRUE(handler->is_closed());
  EXPECT_EQ(handler->signaller(), nullptr);
  // The handler is still among the root outputs here, so this record does reach it after closing.
  get_logger("x").info("ignored");  // nothing to deliver to, nothing fails
}

TEST_F(LogBridgeTest, ASlotThatLogsIsNotFedBack) {
  Attached a(std::make_shared<QtLogHandler>());
  int received = 0;
  QObject receiver;
  QObject::connect(a.handler->signaller(), &QtLogSignaller::log_message, &receiver, [&](const QString&, int, const QString&) {
    ++received;
    // This record goes to the same handler in the same thread; if it were delivered too, the slot
    // would call itself without end.
    get_logger("slot").info("logged inside the delivery");
  });
  get_logger("x").info("first");
  EXPECT_EQ(received, 1);
}

TEST_F(LogBridgeTest, ViewsKeepTheLastLines) {
  ColoredLogWidget rich(nullptr, 3);
  ColoredPlainTextWidget plain(nullptr, 3);
  for (int i = 1; i <= 5; ++i) {
    rich.append_colored(QString("line %1").arg(i), 20);
    plain.append_colored(QString("line %1").arg(i), 20);
  }
  const QString rich_text = rich.toPlainText();
  EXPECT_FALSE(rich_text.contains("line 2"));
  EXPECT_TRUE(rich_text.contains("line 3") && rich_text.contains("line 5"));
  // Three blocks for three lines: the limit of 3 leaves no room for an empty block at the end.
  EXPECT_EQ(rich.document()->blockCount(), 3);
  const QString plain_text = plain.toPlainText();
  EXPECT_FALSE(plain_text.contains("line 2"));
  EXPECT_TRUE(plain_text.contains("line 3") && plain_text.contains("line 5"));
  EXPECT_EQ(plain.document()->blockCount(), 3);
}

TEST_F(LogBridgeTest, IconsAndDisplayLine) {
  // The last two rows are the edges: a source that matches no special icon gets the general one,
  // and an empty source gets none.
  const std::pair<const char*, const char*> cases[] = {
      {"core.trading_app", "🤖"}, {"data.websocket_manager", "🌐"}, {"gui.state_manager_view", "📊"},
      {"db.connector", "📝"},     {"", ""},
  };
  for (const auto& [source, icon] : cases) EXPECT_EQ(source_icon(source), QString::fromUtf8(icon)) << source;
  ColoredLogWidget rich;
  rich.append_colored("boom", 40, "core.trading_app");
  EXPECT_EQ(rich.toPlainText(), QStringLiteral("🤖 ❌ boom"));
  // Level 25 lies between info (20) and warning (30) and has no icon, and the empty source adds
  // none, so the bare text is left.
  rich.append_colored("plain", 25, "");
  EXPECT_TRUE(rich.toPlainText().endsWith("\nplain"));
  EXPECT_EQ(rich.get_statistics()["errors"], 1);
  EXPECT_EQ(rich.get_statistics()["lines"], 2);
}

TEST_F(LogBridgeTest, BadInputIsWarnedAndSurvived) {
  test::LogCapture capture;
  ColoredLogWidget rich;
  ColoredPlainTextWidget plain;
  rich.append_colored(QVariant(), 20);
  EXPECT_TRUE(capture.contains("append_colored called with null text"));
  rich.append_colored("odd level", QVariant("loud"));
  EXPECT_TRUE(capture.contains("append_colored called with non-int level: loud"));
  // Both odd calls still count as lines: bad input is reported but not dropped.
  EXPECT_EQ(rich.get_statistics()["lines"], 2);
  rich.append_batch(QVariant("not a list"));
  plain.append_batch(QVariant(42));
  // The rich and the plain view each warn once, so the shared prefix is found twice.
  EXPECT_EQ(capture.count("append_batch called with non-list: "), 2u);
  // The mixed batch shows that one entry without a source and one with null text do not keep the
  // third from being shown.
  const QVariantList batch{QVariantList{"two fields", 30}, QVariantList{QVariant(), 20},
                           QVariantList{"three fields", 40, "core.trading_app"}};
  rich.append_batch(batch);
  plain.append_batch(batch);
  EXPECT_TRUE(rich.toPlainText().contains(QStringLiteral("⚠️ two fields")));
  EXPECT_TRUE(rich.toPlainText().contains(QStringLiteral("🤖 ❌ three fields")));
  EXPECT_EQ(rich.get_statistics()["warnings"], 1);
  EXPECT_EQ(plain.get_statistics()["errors"], 1);
  EXPECT_TRUE(plain.toPlainText().contains(QStringLiteral("⚠️ two fields")));
  rich.cleanup();
  rich.append_colored("after close", 20);
  EXPECT_FALSE(rich.toPlainText().contains("after close"));
  // cleanup() sets the counts to zero, and the later append is neither shown nor counted.
  EXPECT_EQ(rich.get_statistics()["lines"], 0);
}

TEST_F(LogBridgeTest, MenuStatisticsAndSourceColours) {
  ColoredLogWidget rich;
  rich.append_colored("w", 30);
  // The menu is handed to the caller, who has to delete it.
  std::unique_ptr<QMenu> menu(rich.build_context_menu());
  QStringList entries;
  for (auto* action : menu->actions()) entries << action->text();
  EXPECT_TRUE(entries.contains("Clear Log"));
  EXPECT_TRUE(entries.contains("Copy Statistics"));
  EXPECT_EQ(rich.statistics_text(), "Log Statistics:\nTotal Lines: 1\nErrors: 0\nWarnings: 1\n");
  rich.clear();
  // Clearing the view resets the counts along with the text.
  EXPECT_EQ(rich.get_statistics()["warnings"], 0);
  const QString dark = rich._get_source_color("db.connector");
  const QColor c(dark);
  EXPECT_TRUE(c.isValid());
  // Asked again, the same source must get the same colour, so its lines stay recognisable.
  EXPECT_EQ(rich._get_source_color("db.connector"), dark);
}

TEST_F(LogBridgeTest, HandlerFeedsAConnectedView) {
  ColoredPlainTextWidget plain;
  auto handler = setup_colored_logging(&plain, LogLevel::Info);
  ASSERT_NE(handler, nullptr);
  get_logger("core.trading_app").error("engine failed");
  // Attached is not used here, so the test itself has to take the handler out of the root outputs.
  remove_root_sink(handler);
  handler->close();
  // Checked after close(), which also delivers anything still pending.
  EXPECT_TRUE(plain.toPlainText().contains("engine failed"));
  EXPECT_EQ(plain.get_statistics()["errors"], 1);
  // Without a view there is nothing to feed, so no handler is returned.
  EXPECT_EQ(setup_colored_logging(nullptr), nullptr);
}
