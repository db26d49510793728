// Log bridge throughput and GUI-thread pauses; status panel fast paths.
#include "gui/gui_logging.h"
#include "gui/log_handler.h"
#include "gui/status_panel.h"

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <benchmark/benchmark.h>

#include "data/trade_state_manager.h"
#include "support/singletons.h"

using namespace kestrelvane;

// Four threads log through the bridge into a GUI-thread receiver that keeps the
// last 5000 lines; reports delivered lines per second and the longest gap
// between ticks of a 10 ms GUI-thread timer during the run.
static void BM_LogBridgeFourThreads(benchmark::State& state) {
  constexpr int kThreads = 4;
  const int per_thread = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto handler = std::make_shared<QtLogHandler>();
    handler->set_pattern("%(asctime)s | %(levelname)-8s | %(name)s:%(lineno)d | %(message)s");
    std::deque<QString> buffer;
    long long received = 0;
    QObject receiver;
    // With the receiver as context object, Qt queues a line emitted on a worker thread and runs
    // this lambda in the receiver's own thread, so buffer and received need no lock. Queued lines
    // arrive only while that thread processes events.
    QObject::connect(handler->signaller(), &QtLogSignaller::log_message, &receiver,
                     [&](const QString& text, int, const QString&) {
                       buffer.push_back(text);
                       if (buffer.size() > 5000) buffer.pop_front();
                       ++received;
                     });
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    // restart() returns the milliseconds since the previous tick and counts again from zero, so a
    // tick held up by a long batch of lines shows as a gap well above the 10 ms interval.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      longest_gap = std::max(longest_gap, since_tick.restart());
    });
    // The sink goes in after the signal is connected and before the workers start, so their first
    // lines already have a receiver.
    add_root_sink(handler);
    QElapsedTimer run;
    run.start();
    since_tick.start();
    ticker.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([t, per_thread] {
        const auto logger = get_logger("bench.worker" + std::to_string(t));
        for (int i = 0; i < per_thread; ++i) logger.info("tick {} processed at price {}", i, 22000.5 + i);
      });
    }
    // Widened before the multiplication so the product is not formed in int. Four threads of 25000
    // lines give 100000, the count that ends the wait below.
    const long long expected = static_cast<long long>(kThreads) * per_thread;
    while (received < expected) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Taken before the joins, so the measured time ends with the delivery of the awaited lines and
    // leaves out the threads' shutdown.
    const double seconds = static_cast<double>(run.nsecsElapsed()) / 1e9;
    for (auto& w : workers) w.join();
    ticker.stop();
    remove_root_sink(handler);
    handler->close();
    state.SetIterationTime(seconds);
    state.counters["lines_per_s"] = static_cast<double>(received) / seconds;
    state.counters["longest_gui_pause_ms"] = static_cast<double>(longest_gap);
  }
}
BENCHMARK(BM_LogBridgeFourThreads)->Arg(25000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_StatusPanelRefreshUnchanged(benchmark::State& state) {
  kestrelvane::test::reset_all_singletons();
  state_manager().get_state().set_current_position("Call");
  state_manager().get_state().set_current_buy_price(100.0);
  StatusPanel panel;
  // The first refresh shows the position and price set above, so the loop times only refreshes
  // that find the same state again.
  panel.refresh();
  for (auto _ : state) panel.refresh();
}
BENCHMARK(BM_StatusPanelRefreshUnchanged)->Unit(benchmark::kMicrosecond);

static void BM_StatusPanelLivePrice(benchmark::State& state) {
  kestrelvane::test::reset_all_singletons();
  StatusPanel panel;
  // The price rises by 0.05 per call, so no two successive updates carry the same value.
  double price = 22000.0;
  for (auto _ : state) {
    panel.update_live_price("NSE:NIFTY50-INDEX", price);
    price += 0.05;
  }
}
BENCHMARK(BM_StatusPanelLivePrice)->Unit(benchmark::kMicrosecond);
