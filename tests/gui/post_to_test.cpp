#include "gui/post_to.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrelvane;

namespace {

// Lets queued closures arrive, for up to `ms`, until `done` holds.
template <typename F>
bool post_to_wait(F done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

}  // namespace

// Many closures posted while the loop is already awake: under ThreadSanitizer
// their captures, written on the worker, must be seen as handed over.
TEST(PostTo, StressClosuresFromAWorkerRunInOrderWithTheirCaptures) {
  constexpr int kCount = 3000;
  QObject context;
  std::vector<std::string> seen;
  std::thread worker([&context, &seen] {
    for (int i = 0; i < kCount; ++i) {
      std::string text = "closure " + std::to_string(i);
      std::vector<int> numbers(static_cast<std::size_t>(i % 7 + 1), i);
      post_to(&context, [&seen, text = std::move(text), numbers = std::move(numbers)] {
        seen.push_back(text + " " + std::to_string(numbers.size()) + " " + std::to_string(numbers.back()));
      });
    }
  });
  ASSERT_TRUE(post_to_wait([&] { return seen.size() == kCount; }));
  worker.join();
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(seen[static_cast<std::size_t>(i)],
              "closure " + std::to_string(i) + " " + std::to_string(i % 7 + 1) + " " + std::to_string(i));
}

TEST(PostTo, StressADeletedContextDropsItsClosuresUnrunAndFreesTheirCaptures) {
  auto alive = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  auto* context = new QObject;
  std::thread worker([context, alive, &ran] {
    for (int i = 0; i < 500; ++i) post_to(context, [alive, &ran] { ran.fetch_add(1); });
  });
  worker.join();
  delete context;  // its queued closures go with it
  QCoreApplication::processEvents();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(alive.use_count(), 1);  // every capture was destroyed
  post_to(nullptr, [&ran] { ran.fetch_add(1); });
  QCoreApplication::processEvents();
  EXPECT_EQ(ran.load(), 0);
}
