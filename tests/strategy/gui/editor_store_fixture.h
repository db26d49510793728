// The editor window's world for a test: a real strategy store on a database in
// a temporary data folder, a fake clock, an empty settings store, and a
// scripted prompter that answers every box and question.
#pragma once

#include <memory>
#include <string>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "db/db_installer.h"
#include "db/strategy_crud.h"
#include "gui/prompter.h"
#include "strategy/strategy_manager.h"
#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane::test {

class EditorStoreTest : public ThemedTest {
 protected:
  void SetUp() override {
    reset_all_singletons();
    ASSERT_TRUE(run_startup_check()->ok);
    strategy_manager();  // seeds the default strategy now, not inside a test's count
    set_prompter(prompter);
  }
  void TearDown() override {
    set_prompter(nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    reset_all_singletons();
  }

  StrategyManager& store() { return strategy_manager(); }
  Json stored(const std::string& slug) { return store().get(slug).value_or(Json()); }
  // A new strategy with the given engine (and top-level extras), written as is.
  std::string add(const std::string& name, const Json& engine = Json::object(), const Json& extra = Json::object()) {
    const auto [ok, slug] = store().create(name);
    EXPECT_TRUE(ok) << slug;
    Json record = *store().get(slug);
    record["engine"] = engine;
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
    EXPECT_TRUE(strategy_crud().save(slug, record));
    return slug;
  }
  // Round `round` of a table test: "Alpha <round>" (with `engine`), then
  // "Beta <round>", added; each round's names are its own.
  struct AlphaBeta {
    std::string alpha;  // the first one's name
    std::string a, b;   // their slugs
  };
  AlphaBeta add_alpha_beta(int round, const Json& engine = Json::object()) {
    const std::string alpha = "Alpha " + std::to_string(round);
    const std::string a = add(alpha, engine);
    return {alpha, a, add("Beta " + std::to_string(round))};
  }

  TempDataDir data_dir_;
  ScopedFakeClock clock_{ist_instant(2026, 3, 11, 14, 35, 7)};
  std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
};

}  // namespace kestrelvane::test
