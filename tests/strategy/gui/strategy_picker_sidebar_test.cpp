// The strategy picker over a real store and the real trade state: the active
// strip, the confidence cells, the list, activation on its worker, the status
// texts and the picker's life (hide, close, cleanup, failed construction).
#include "strategy/gui/strategy_picker_sidebar.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/kv_crud.h"
#include "editor_store_fixture.h"

namespace kestrelvane::strategy_picker {
namespace {

// Runs the event loop until done() holds or bound_ms has passed. Timers and the results of workers
// are delivered on this thread, so a plain sleep would never see them. done() is tested before the
// clock, so a condition that already holds returns without handling an event. It is called on
// every pass and should only read state.
bool eventually(const std::function<bool()>& done, int bound_ms = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > bound_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Gives the worker threads time to run between two passes instead of spinning on an empty
    // event queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Handles events for the whole time, whatever happens. It serves checks that something does not
// occur, so ms has to exceed the delay in question: 60 ms against a signal delay of 30 ms.
void settle(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class Picker : public test::EditorStoreTest {
 protected:
  // Fast delays; a test that counts them sets its own.
  static StrategyPickerSettings quick() {
    StrategyPickerSettings s;
    // Longer than one pass of eventually(), which takes a few milliseconds, so a test can see the
    // success text before the signal goes out. The clearing delays are longer still, so that a
    // status is seen before it disappears.
    s.signal_delay_ms = 30;
    s.success_clear_ms = 200;
    s.failure_clear_ms = 200;
    s.error_clear_ms = 400;
    s.outcome_poll_ms = 2;
    return s;
  }

  // The engine's latest result in the trade state.
  static void publish(const std::string& signal, const Json& confidence, double threshold) {
    auto r = std::make_shared<SignalResult>();
    r->signal_value = signal;
    r->available = true;
    r->set_confidence(confidence);
    r->threshold = threshold;
    state_manager().get_state().set_option_signal_result(r);
  }

  static QString row_slug(QListWidget* list, int i) { return list->item(i)->data(Qt::UserRole).toString(); }
  // Gives nullptr when the item has no widget or one of another type.
  static _StratRow* row(QListWidget* list, int i) {
    return qobject_cast<_StratRow*>(list->itemWidget(list->item(i)));
  }
  // Gives -1 for a slug that is not listed; the caller has to check this before using the index,
  // since there is no item at -1.
  static int row_of(QListWidget* list, const std::string& slug) {
    for (int i = 0; i < list->count(); ++i)
      if (row_slug(list, i).toStdString() == slug) return i;
    return -1;
  }
};

TEST_F(Picker, WithoutAnActiveStrategyTheStripAndCellsKeepTheirStart) {
  // Removes just the key that names the active strategy. The default strategy itself stays stored,
  // which is why the count below reads "1 total". The published 0.9 for BUY_CALL must not reach
  // the cells.
  kv().delete_("strategy:active_slug");
  publish("BUY_CALL", Json{{"BUY_CALL", 0.9}}, 0.6);
  StrategyPickerSidebar picker(nullptr, nullptr, quick());
  EXPECT_FALSE(picker.failed());
  EXPECT_EQ(picker.hero()->name_label()->text(), "—");
  EXPECT_EQ(picker.hero()->badge()->text(), "WAIT");
  for (const auto group : SIGNAL_GROUPS) {
    // The group is passed with its length because a view need not end in a null character.
    auto* cell = picker.cell(QString::fromUtf8(group.data(), group.size()));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->percent_label()->text(), "0%");
    EXPECT_EQ(cell->band().toStdString(), signal_look(group).token);  // the group's own colour
  }
  EXPECT_EQ(picker.count_label()->text(), "1 total");
  // isHidden() reports the widget's own flag. The picker is not shown here, so isVisible() would
  // be false for every child and would prove nothing.
  EXPECT_TRUE(picker.hero()->description_label()->isHidden());
}

TEST_F(Picker, CellsBandAgainstTheThresholdTheEngineFiresAt) {
  struct Case {
    const char* group;
    double confidence;
    const char* percent;
    const char* band;
  };
  // Threshold 0.6: entries and HOLD band at 0.6 and 0.36, exits at 0.48 and 0.288.
  const std::vector<Case> cases = {
      {"BUY_CALL", 0.599, "59%", "YELLOW_BRIGHT"}, {"BUY_PUT", 0.6, "60%", "GREEN_BRIGHT"},
      {"HOLD", 0.35, "35%", "RED_BRIGHT"},         {"EXIT_CALL", 0.5, "50%", "GREEN_BRIGHT"},
      {"EXIT_PUT", 0.3, "30%", "YELLOW_BRIGHT"},
  };
  Json confidence = Json::object();
  for (const auto& c : cases) confidence[c.group] = c.confidence;
  // With 0.9 in use, BUY_PUT at 0.6 and EXIT_CALL at 0.5 would fall short of their green limits,
  // so the two green cases show which threshold was taken.
  publish("EXIT_CALL", confidence, 0.9);  // the active engine's threshold wins over the state's
  const auto slug = add("Bands", Json{{"min_confidence", 0.6}});
  // The strategy is activated and the result published before the picker is built, because its
  // first reading happens during construction.
  ASSERT_TRUE(store().activate(slug));
  StrategyPickerSidebar picker(nullptr, nullptr, quick());
  // BUY_CALL at 0.599 is just short of 0.6 and stays yellow, while BUY_PUT at exactly 0.6 is
  // green, so the limit is inclusive. HOLD at 0.35 is under 0.36 and red. EXIT_CALL at 0.5 and
  // EXIT_PUT at 0.3 pass the lower exit limits of 0.48 and 0.288; on the entry limits they would
  // be yellow and red.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    auto* cell = picker.cell(c.group);
    EXPECT_EQ(cell->percent_label()->text(), c.percent);
    EXPECT_EQ(cell->band().toStdString(), c.band);
    // Dropping the "%" leaves the number, so the bar and the label have to show the same truncated
    // value.
    EXPECT_EQ(cell->bar()->value(), QString(c.percent).chopped(1).toInt());
  }
  EXPECT_EQ(picker.hero()->badge()->text(), "EXIT CALL");
  EXPECT_EQ(picker.hero()->meta("CONF")->text(), "60%");
  EXPECT_EQ(picker.hero()->dot()->color(), QColor(_tok("RED_BRIGHT")));
  // A theme change puts the group colours back until the next reading.
  picker.apply_theme();
  // This cell was GREEN_BRIGHT a moment ago, so "BLUE" can only come from the reset.
  EXPECT_EQ(picker.cell("BUY_PUT")->band(), "BLUE");
}

TEST_F(Picker, TheStripShowsTheActiveRecord) {
  struct Case {
    const char* label;
    Json engine;
    Json extra;
    double state_threshold;
    const char* rules;
    const char* conf;
  };
  // One character over the 100 that the strip shows, so the cut is tested right at its edge.
  const std::string long_text(101, 'd');
  const std::vector<Case> cases = {
      {"threshold from the engine", Json::parse(R"({"min_confidence": 0.75, "BUY_CALL": {"rules": [{}, {}]},
          "BUY_PUT": null, "HOLD": {"rules": [{}]}})"),
       Json{{"description", long_text}, {"timeframe", "5m"}}, 0.6, "3", "75%"},
      {"threshold from the state", Json::object(), Json{{"description", "short"}}, 0.7, "0", "70%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto slug = add(c.label, c.engine, c.extra);
    // The store writes a threshold into every engine it saves; only an empty one stored by hand lacks it.
    if (c.engine.empty()) get_db()->execute("UPDATE strategies SET engine = '{}' WHERE slug = ?", {Json(slug)});
    ASSERT_TRUE(store().activate(slug));
    // In the first case the state says 0.6 and the engine 0.75, so "75%" shows that the engine
    // wins. In the second the engine is empty and the state's 0.7 is used.
    publish("WAIT", Json::object(), c.state_threshold);
    StrategyPickerSidebar picker(nullptr, nullptr, quick());
    auto* hero = picker.hero();
    EXPECT_EQ(hero->name_label()->text().toStdString(), c.label);
    // The first case adds two rules from BUY_CALL and one from HOLD, and the null BUY_PUT counts
    // as none: 3 in all.
    EXPECT_EQ(hero->meta("RULES")->text(), c.rules);
    EXPECT_EQ(hero->meta("CONF")->text().toStdString(), c.conf);
    EXPECT_EQ(hero->meta("TIMEFRAME")->text(), c.extra.contains("timeframe") ? "5M" : "1H");
    EXPECT_FALSE(hero->description_label()->isHidden());
  }
  // The last record: a 101-character description shows 100 and "…".
  _HeroStrip strip;
  // The strip takes a record directly, without a picker or a store; signal and threshold are left
  // at their defaults.
  strip.update_data(Json{{"name", "n"}, {"description", long_text}});
  EXPECT_EQ(strip.description_label()->text(), QString::fromStdString(std::string(100, 'd')) + "…");
}

TEST_F(Picker, StripValuesFollowTheRecordsForms) {
  struct Case {
    Json record;
    const char* saved;
    const char* timeframe;
    const char* rules;
  };
  // A date with a "T" is cut to the part before it, another form is shown whole, and an empty or
  // absent one becomes "—". An empty timeframe is treated like a missing one and reads "1H". A
  // null group has no rules; otherwise the length of the array counts, whatever its entries are.
  const std::vector<Case> cases = {
      {Json{{"name", "a"}, {"updated_at", "2026-03-11T14:35:07+05:30"}, {"timeframe", "1h"}}, "2026-03-11", "1H", "0"},
      {Json{{"name", "a"}, {"updated_at", "14:35:07 11/03/26"}}, "14:35:07 11/03/26", "1H", "0"},
      {Json{{"name", "a"}, {"updated_at", ""}, {"timeframe", ""}, {"engine", {{"EXIT_PUT", nullptr}}}}, "—", "1H", "0"},
      {Json{{"name", "a"}, {"timeframe", "15m"}, {"engine", {{"HOLD", {{"rules", {1, 2}}}}}}}, "—", "15M", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    _HeroStrip strip;
    strip.update_data(c.record, "BUY_PUT", 0.57);
    EXPECT_EQ(strip.meta("SAVED")->text(), c.saved);
    EXPECT_EQ(strip.meta("TIMEFRAME")->text(), c.timeframe);
    EXPECT_EQ(strip.meta("RULES")->text(), c.rules);
    // 0.57 has no exact double and the product lands just below 57, so truncation gives 56 where
    // rounding would give 57.
    EXPECT_EQ(strip.meta("CONF")->text(), "56%");  // int(0.57 * 100)
    EXPECT_EQ(strip.badge()->text(), "BUY PUT");
  }
  _HeroStrip strip;
  strip.update_data(Json::object(), "HOLD");  // an empty record changes nothing
  // The empty record is turned away before the signal is looked at, so even the valid "HOLD"
  // leaves the badge at "WAIT".
  EXPECT_EQ(strip.name_label()->text(), "—");
  EXPECT_EQ(strip.badge()->text(), "WAIT");
  // Here the record is accepted but the signal is unknown, and the badge falls back to "WAIT".
  strip.update_data(Json{{"name", "x"}}, "SOMETHING");
  EXPECT_EQ(strip.badge()->text(), "WAIT");
}

TEST_F(Picker, TheListShowsEveryStoredStrategy) {
  const auto five = add("Five", Json::parse(R"({"BUY_CALL": {"rules": [{}, {}, {}]}, "BUY_PUT": null})"),
                        Json{{"timeframe", "5m"}});
  const auto broken = add("Broken");
  // A record whose engine cannot be read still gets a row.
  get_db()->execute("UPDATE strategies SET engine = '{not json' WHERE slug = ?", {Json(broken)});
  ASSERT_TRUE(store().activate(five));
  StrategyPickerSidebar picker(nullptr, nullptr, quick());
  auto* list = picker.list();
  // The default strategy and the two added here; the one with the unreadable engine is counted
  // too.
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(picker.count_label()->text(), "3 total");
  struct Want {
    std::string slug;
    const char* name;
    const char* pill;
    const char* rules;
    bool active;
  };
  // Rows are found by slug, so the order of the list is not fixed by this test. The broken record
  // falls back to "1H" and "0r".
  for (const Want& w : std::vector<Want>{{five, "Five", "5M", "3r", true},
                                         {broken, "Broken", "1H", "0r", false},
                                         {"default-strategy", "Default Strategy", "1H", "0r", false}}) {
    SCOPED_TRACE(w.slug);
    const int i = row_of(list, w.slug);
    ASSERT_GE(i, 0);
    auto* r = row(list, i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name_label()->text(), w.name);
    EXPECT_EQ(r->timeframe_pill()->text(), w.pill);
    EXPECT_EQ(r->rules_tag()->text(), w.rules);
    // An inactive row has no bolt at all, so a null pointer is the sign of not being active.
    EXPECT_EQ(r->bolt() != nullptr, w.active);
  }
}

TEST_F(Picker, ActivationRunsOnAWorkerAndReportsItsOutcome) {
  const auto other = add("Other Strategy");
  StrategyPickerSidebar picker(nullptr, nullptr, quick());
  QSignalSpy activated(&picker, &StrategyPickerSidebar::strategy_activated);

  // Already active: said at once, no worker, no signal.
  picker._activate("default-strategy");
  EXPECT_EQ(picker.status_label()->text(), "✓ Already active: Default Strategy");
  EXPECT_EQ(picker.status_label()->property("tone").toString(), "green");
  EXPECT_EQ(picker.running_workers(), 0u);

  picker.list()->setCurrentRow(row_of(picker.list(), other));
  picker.activate_button()->click();
  // Nothing has run the event loop since the click, so the status still shows the pending text and
  // the worker still counts as running.
  EXPECT_EQ(picker.status_label()->text(), "⏳ Activating…");
  EXPECT_EQ(picker.running_workers(), 1u);
  // The success text comes first and the signal 30 ms later; the next check depends on that gap.
  ASSERT_TRUE(eventually([&] { return picker.status_label()->text() == "✓ Other Strategy"; }));
  EXPECT_EQ(activated.count(), 0);  // the signal follows after its delay
  EXPECT_EQ(store().get_active_slug(), other);
  EXPECT_NE(row(picker.list(), row_of(picker.list(), other))->bolt(), nullptr);  // list rebuilt
  ASSERT_TRUE(eventually([&] { return activated.count() == 1; }));
  EXPECT_EQ(activated.at(0).at(0).toString().toStdString(), other);
  ASSERT_TRUE(eventually([&] { return picker.status_label()->text().isEmpty(); }));
  // Twice the signal delay, long enough for a second emission to turn up if one were pending.
  settle(60);
  EXPECT_EQ(activated.count(), 1);
  EXPECT_EQ(picker.running_workers(), 0u);
  // An empty slug is ignored: no status appears, not even the pending one.
  picker._activate("");
  EXPECT_TRUE(picker.status_label()->text().isEmpty());
}

TEST_F(Picker, RefusedAndRaisedActivationsEndInRed) {
  struct Case {
    const char* label;
    std::function<StrategyOutcome(const std::string&)> activate;
    QString status;
  };
  // The last case captures this string by reference and reads it on a worker. It is declared
  // outside the loop and so outlives each picker, whose destructor joins the worker.
  const std::string sixty(60, 'e');
  // A reason is shown after "Failed:"; without one the strategy itself is named. An exception
  // shows its own text without "Failed:", cut to 45 of its 60 characters.
  const std::vector<Case> cases = {
      {"refused with its reason",
       [](const std::string&) {
         return StrategyOutcome{false, "The store is busy"};
       },
       "✗ Failed: The store is busy"},
      {"refused without one",
       [](const std::string&) {
         return StrategyOutcome{false, ""};
       },
       "✗ Failed: other"},
      {"raised", [&](const std::string&) -> StrategyOutcome { throw std::runtime_error(sixty); },
       "✗ " + QString::fromStdString(std::string(45, 'e'))},
  };
  add("other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto settings = quick();
    // Replaces the store call, so the real active strategy must still be the default one at the
    // end of each case.
    settings.activate = c.activate;
    StrategyPickerSidebar picker(nullptr, nullptr, settings);
    QSignalSpy activated(&picker, &StrategyPickerSidebar::strategy_activated);
    picker._on_double_click(picker.list()->item(row_of(picker.list(), "other")));
    ASSERT_TRUE(eventually([&] { return picker.status_label()->text() == c.status; }));
    EXPECT_EQ(picker.status_label()->property("tone").toString(), "red");
    ASSERT_TRUE(eventually([&] { return picker.status_label()->text().isEmpty(); }));
    EXPECT_EQ(activated.count(), 0);
    EXPECT_EQ(store().get_active_slug(), "default-strategy");
  }
}

// The failure at "a" starts a 150 ms delay. The "already active" text then replaces it and starts
// none, so the older delay is what clears the newer text.
TEST_F(Picker, AReplacedStatusIsStillClearedByTheFirstDelay) {
  auto settings = quick();
  settings.failure_clear_ms = 150;
  settings.activate = [](const std::string&) { return StrategyOutcome{false, ""}; };
  add("a");
  add("b");
  StrategyPickerSidebar picker(nullptr, nullptr, settings);
  QElapsedTimer since_first;
  picker._activate("a");
  since_first.start();
  ASSERT_TRUE(eventually([&] { return picker.status_label()->text() == "✗ Failed: a"; }));
  picker._activate("default-strategy");  // a newer status without a delay of its own
  ASSERT_TRUE(eventually([&] { return picker.status_label()->text().isEmpty(); }));
  // The clock starts before the failure is seen, so the wait covers at least the whole delay. The
  // 10 ms below 150 allow for a timer that fires slightly early, and a status cleared at once
  // would still fail.
  EXPECT_GE(since_first.elapsed(), 140);
}

TEST_F(Picker, StressAPickerDestroyedWhileItsActivationWaitsJoinsItAndSaysNothing) {
  const auto other = add("Other");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The round before left the other strategy active, and activating it again would only report
    // "Already active" without starting a worker.
    ASSERT_TRUE(store().activate("default-strategy"));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    auto settings = quick();
    // The future is copied into the function, while entered is held by reference. That is sound
    // because picker.reset() waits for the worker before entered goes out of scope.
    settings.activate = [released, &entered](const std::string& slug) {
      entered = true;
      released.wait();  // the store is held by someone else for a moment
      return strategy_manager().try_activate(slug);
    };
    auto picker = std::make_unique<StrategyPickerSidebar>(nullptr, nullptr, settings);
    QSignalSpy activated(picker.get(), &StrategyPickerSidebar::strategy_activated);
    picker->_activate(QString::fromStdString(other));
    // The picker must not be destroyed until the worker is inside the store call; otherwise the
    // round would not test the wait.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // The release has to come from another thread, since reset() blocks this one until the worker
    // returns. Releasing after reset() would deadlock.
    std::thread holder([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release.set_value();
    });
    picker.reset();  // joins the worker
    holder.join();
    // Outlasts the 30 ms signal delay, so a signal still queued for the destroyed picker would
    // have had time to show.
    settle(60);
    EXPECT_EQ(activated.count(), 0);
    EXPECT_EQ(store().get_active_slug(), other);  // the store call itself completed
  }
}

TEST_F(Picker, TheRefreshTimerIsIdleWhileHidden) {
  const auto slug = add("Timed", Json{{"min_confidence", 0.6}});
  ASSERT_TRUE(store().activate(slug));
  auto settings = quick();
  settings.refresh_interval_ms = 20;
  StrategyPickerSidebar picker(nullptr, nullptr, settings);
  // The timer runs from construction, before the picker is shown; it is the tick that does nothing
  // while hidden.
  ASSERT_TRUE(picker.refresh_timer()->isActive());
  publish("HOLD", Json{{"HOLD", 0.7}}, 0.6);
  // Time for about four ticks of 20 ms, so the unchanged cell is not just a tick that has yet to
  // come.
  settle(80);
  EXPECT_EQ(picker.cell("HOLD")->percent_label()->text(), "0%");  // hidden: ticks do nothing
  picker.show();
  ASSERT_TRUE(eventually([&] { return picker.cell("HOLD")->percent_label()->text() == "70%"; }));
  EXPECT_EQ(picker.hero()->badge()->text(), "HOLD");

  // "✕" only hides; the close request hides, stops the timer and is refused.
  picker.close_button()->click();
  EXPECT_TRUE(picker.isHidden());
  EXPECT_TRUE(picker.refresh_timer()->isActive());
  picker.show();
  // close() returns false because the close event is refused, although the picker is hidden
  // afterwards. Showing it again is what restarts the timer.
  EXPECT_FALSE(picker.close());
  EXPECT_TRUE(picker.isHidden());
  EXPECT_FALSE(picker.refresh_timer()->isActive());
  picker.show();
  EXPECT_TRUE(picker.refresh_timer()->isActive());

  QSignalSpy editor(&picker, &StrategyPickerSidebar::open_editor_requested);
  picker.editor_button()->click();
  EXPECT_EQ(editor.count(), 1);

  // After cleanup nothing refreshes and no status is shown.
  picker.cleanup();
  // Cleanup leaves the accessors null, so anything that runs later has to cope with a missing
  // timer and list.
  EXPECT_EQ(picker.refresh_timer(), nullptr);
  EXPECT_EQ(picker.list(), nullptr);
  publish("BUY_PUT", Json{{"HOLD", 0.1}}, 0.6);
  // These calls have no result to compare: the test passes if none of them touches a widget that
  // is gone. The pause after them lets late events arrive as well.
  picker.refresh();
  picker._update_active_display();
  picker._activate("default-strategy");
  settle(60);
  picker.hide();
}

TEST_F(Picker, AFailedConstructionShowsTheErrorCard) {
  auto settings = quick();
  // The exception is thrown inside the constructor and handled there, so the object still exists
  // and reports failed() instead of the throw reaching the caller.
  settings.before_build = [] { throw std::runtime_error("injected"); };
  StrategyPickerSidebar picker(nullptr, nullptr, settings);
  ASSERT_TRUE(picker.failed());
  EXPECT_EQ(picker.hero(), nullptr);
  EXPECT_EQ(picker.list(), nullptr);
  auto labels = picker.error_card()->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), "❌ Strategy Picker failed to initialise.\nCheck logs.");
  auto buttons = picker.error_card()->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), "Close");
  picker.show();
  // The error card's button hides the picker, so a failed one can still be dismissed.
  buttons[0]->click();
  EXPECT_TRUE(picker.isHidden());
  picker.refresh();  // nothing to refresh, nothing breaks
}

TEST(PickerDot, BreathesBetweenFaintAndFull) {
  DotPhase phase;
  int steps = 0;
  // The phase starts at full opacity and falls by 0.035 a step. After 24 steps it is 0.16, still
  // above the lower limit, so it is step 25 that turns the direction.
  while (phase.direction < 0) {
    phase = next_dot_phase(phase);
    ++steps;
  }
  EXPECT_EQ(steps, 25);  // 1.0 - 25 * 0.035 = 0.125, at or below 0.15
  EXPECT_NEAR(phase.opacity, 0.125, 1e-9);
  while (phase.direction > 0) {
    phase = next_dot_phase(phase);
    ++steps;
  }
  // Rising from 0.125 takes 25 steps to reach 1.0, but the rounding errors of repeated addition
  // can leave the sum just below it and cost one more step, hence the tolerance of 1.
  EXPECT_NEAR(steps, 50, 1);
  EXPECT_GE(phase.opacity, 1.0);
  EXPECT_EQ(confidence_percent(0.29), 28);  // truncated, as doubles give it
  EXPECT_EQ(std::string(signal_look("nope").label), "WAIT");
}

}  // namespace
}  // namespace kestrelvane::strategy_picker
