// Views of the strategy editor window, its tabs, list, theme panel and questions.
#include <cstddef>

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>

#include "db/kv_crud.h"
#include "gui/prompter.h"
#include "gui/theme_manager.h"
#include "strategy/gui/editor_tabs.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/signal_rules_tab.h"
#include "strategy/gui/strategy_editor_window.h"
#include "strategy/gui/strategy_list_panel.h"
#include "strategy/gui/theme_manager_panel.h"
#include "strategy/presets.h"
#include "strategy/strategy_manager.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// A few strategies in the view's database, "EMA Crossover" active.
void seed_store() {
  // The program closes each view; an edited window must not ask a real box.
  set_prompter(std::make_shared<ScriptedPrompter>());
  auto& store = strategy_manager();
  // Creates a strategy, then fills in its engine and timeframe, and returns its slug so that the
  // caller can activate it.
  auto add = [&](const std::string& name, const std::string& description, const Json& engine) {
    const auto [ok, slug] = store.create(name, description);
    // When create fails, its second value is not a slug but serves as the error's message.
    // Throwing ends the view here, so no window is shown over a half-filled list.
    if (!ok) throw std::runtime_error(slug);
    // Starts from the stored record, so whatever create put there is kept and only the two fields
    // below are replaced before it is saved again.
    Json record = *store.get(slug);
    record["engine"] = engine;
    record["timeframe"] = "15m";
    store.save(slug, record);
    return slug;
  };
  Json engine = Json::object();
  engine["conflict_resolution"] = "PRIORITY";
  engine["min_confidence"] = 0.65;
  // Each of the three groups takes the rules of its first preset, so get_preset_names must not
  // return an empty list for any of them. EXIT_PUT is left out of the engine, and HOLD is added
  // below, disabled and without rules.
  for (const char* group : {"BUY_CALL", "BUY_PUT", "EXIT_CALL"}) {
    engine[group] = {{"logic", "AND"},
                     {"enabled", true},
                     {"rules", get_preset_rules(group, get_preset_names(group).front())}};
  }
  engine["HOLD"] = {{"logic", "OR"}, {"enabled", false}, {"rules", Json::array()}};
  const auto ema = add("EMA Crossover", "Fast EMA crossing the slow one, confirmed by RSI and volume.", engine);
  // The remaining three strategies get an empty engine, so only the active one has rules to show.
  add("RSI Reversal", "Oversold and overbought turns.", Json::object());
  add("Opening Range Breakout With A Very Long Name", "", Json::object());
  add("Trend Follower", "", Json::object());
  // Comes last, so "EMA Crossover" ends up active whatever creating and saving the others did to
  // the active slug.
  store.activate(ema);
}

// Seeds the store before the window is made, so that the window finds the strategies when it is
// built. The views below use index 1 for the rules tab, 2 for the indicators and 3 for the help.
std::unique_ptr<StrategyEditorWindow> window_on(int tab) {
  seed_store();
  auto window = std::make_unique<StrategyEditorWindow>();
  window->tabs()->setCurrentIndex(tab);
  return window;
}

// Shows the window with strategies in the store but none active. The active slug is remembered,
// its key is deleted, the window is built, and only then is the slug made active again: restoring
// it sooner would give the loaded window instead.
const ViewRegistration empty_window({"editor-window-empty", [] {
                                       seed_store();
                                       auto& store = strategy_manager();
                                       const auto active = store.get_active_slug();
                                       // Removes the key straight from the key-value store, so
                                       // that the strategies themselves stay as they are.
                                       kv().delete_("strategy:active_slug");
                                       auto window = std::make_unique<StrategyEditorWindow>();
                                       if (active) store.activate(*active);
                                       return window;
                                     }});
const ViewRegistration loaded_window({"editor-window-loaded", [] { return window_on(0); }});
const ViewRegistration unsaved_window({"editor-window-unsaved", [] {
                                         auto window = window_on(0);
                                         // Qt's setText emits textChanged just as typing does. The
                                         // new name is not saved, which leaves the window with a
                                         // pending edit.
                                         window->info_tab()->name_edit()->setText("EMA Crossover (tuned)");
                                         return window;
                                       }});
const ViewRegistration window_rules_tab({"editor-tab-rules", [] { return window_on(1); }});
// The preset with the longest rule the row cannot edit appended to the first
// group: the locked row spells out its stored form.
const ViewRegistration rules_tab_locked({"editor-tab-rules-locked-preset", [] {
                                           auto window = window_on(1);
                                           const auto names = get_preset_names("BUY_CALL");
                                           // Stays -1 when no preset has a locked rule; the index
                                           // set below is then 0, the entry ahead of the presets.
                                           int longest = -1;
                                           std::size_t length = 0;
                                           for (std::size_t n = 0; n < names.size(); ++n)
                                             for (const Json& r : get_preset_rules("BUY_CALL", names[n]))
                                               if (!rule_is_editable(r) && r.dump().size() > length) {
                                                 length = r.dump().size();
                                                 longest = static_cast<int>(n);
                                               }
                                           // The combo box has one entry ahead of the presets, so
                                           // the preset at index 2 is its entry 3. Selecting it is
                                           // what appends the rules to the group.
                                           window->rules_tab()->panel("BUY_CALL")->preset_combo()->setCurrentIndex(
                                               longest + 1);
                                           return window;
                                         }});
const ViewRegistration indicators_tab({"editor-tab-indicators", [] { return window_on(2); }});
const ViewRegistration help_tab({"editor-tab-help", [] { return window_on(3); }});
const ViewRegistration list_search({"editor-list-search", [] {
                                      auto window = window_on(0);
                                      // These letters occur in "Crossover", in "Reversal" and, if
                                      // case is ignored, in "Very", but not in "Trend Follower",
                                      // which has no description either. The list is thus seen
                                      // filtered, neither full nor empty.
                                      window->list_panel()->search_edit()->setText("ve");
                                      return window;
                                    }});
const ViewRegistration theme_panel({"editor-theme-panel",
                                    [] {
                                      auto panel = std::make_unique<ThemeManagerPanel>();
                                      // Set after the panel is built, so the picture shows the
                                      // slider at a known place and not at the value it started
                                      // with.
                                      panel->confidence_slider()->setValue(75);
                                      return panel;
                                    }});
// Opened in the other theme, then this one chosen on its own buttons.
const ViewRegistration theme_panel_switched({"editor-theme-panel-switched",
                                             [] {
                                               // Read before the toggle, since this is the theme to
                                               // come back to; afterwards current_theme() would
                                               // name the other one.
                                               const QString theme = theme_manager().current_theme();
                                               theme_manager().toggle();
                                               auto panel = std::make_unique<ThemeManagerPanel>();
                                               panel->show();
                                               // The click restyles a panel that was built under
                                               // the other theme, and it also puts the shared theme
                                               // manager back to the theme this view began with.
                                               panel->scheme_button(theme)->click();
                                               return panel;
                                             }});
// No parent is given, so the returned pointer alone owns the box. The texts of the five questions
// are literals, so a change of wording elsewhere does not reach these views.
const ViewRegistration unsaved_question({"editor-question-unsaved", [] {
                                           return make_question_box(nullptr, "Unsaved Changes",
                                                                    "You have unsaved changes. Discard them?");
                                         }});
// The two flags at the end differ between the questions: this one, the delete and the activate
// question pass false and true, the save question passes only true, and the unsaved one leaves
// both at their defaults.
const ViewRegistration unknown_question({"editor-question-unknown-indicators", [] {
                                           return make_question_box(
                                               nullptr, "Unknown Indicators",
                                               "These rules name an indicator the signal engine does not know:\n\n"
                                               "• BUY_CALL rule 1: unknown indicator 'emaa'\n"
                                               "• BUY_PUT rule 0: unknown indicator 'supertrendd'\n"
                                               "\nSuch a rule cannot be evaluated and never passes. Save anyway?",
                                               false, true);
                                         }});
const ViewRegistration save_first_question({"editor-question-save-first", [] {
                                              return make_question_box(nullptr, "Save First?",
                                                                       "Save changes before activating?", true);
                                            }});
// The strategies named here are in the text only. The box looks nothing up, so no store is seeded
// for it.
const ViewRegistration delete_active_question(
    {"editor-question-delete-active", [] {
       return make_question_box(nullptr, "Delete Strategy",
                                "'EMA Trend' is the active strategy and the engine is running on it.\n"
                                "Deleting it makes 'Breakout' (0 rules) the active strategy; the running engine "
                                "switches to it at once.\n\nDelete 'EMA Trend'?\nThis cannot be undone.",
                                false, true);
     }});
const ViewRegistration activate_hidden_question(
    {"editor-question-activate-hidden", [] {
       return make_question_box(nullptr, "Activate Strategy",
                                "The search hides 'EMA Trend', the strategy open in the editor.\n"
                                "Activate 'EMA Trend'?",
                                false, true);
     }});

}  // namespace
}  // namespace kestrelvane::shots
