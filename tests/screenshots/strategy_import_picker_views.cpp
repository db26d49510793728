// Views of the import and export dialog and of the strategy picker.
#include <stdexcept>

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include "data/trade_state_manager.h"
#include "gui/prompter.h"
#include "strategy/gui/import_export_dialog.h"
#include "strategy/gui/strategy_picker_sidebar.h"
#include "strategy/strategy_manager.h"
#include "strategy_samples.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Boxes are recorded, never shown, while a view is being prepared.
void quiet_boxes() { set_prompter(std::make_shared<ScriptedPrompter>()); }

// The sample engine with a threshold and a timeframe added, wrapped in the fields of a stored
// strategy. The times are fixed, so the exported text is the same on every run. A new record is
// made at each call, so callers may change theirs.
Json import_record() {
  Json engine = sample_engine();
  engine["min_confidence"] = 0.65;
  engine["timeframe"] = "15m";
  Json record = Json::object();
  record["slug"] = "nifty-momentum";
  // The rupee sign puts a character outside ASCII into the exported text.
  record["name"] = "NIFTY Momentum ₹";
  record["description"] = "Momentum entries on the 15-minute chart.";
  record["indicators"] = Json::object();
  record["engine"] = engine;
  record["created_at"] = "2026-03-11 09:15:00";
  record["updated_at"] = "2026-03-11 14:35:07";
  record["timeframe"] = "15m";
  return record;
}

// Returns the import dialog as it stands after validating the given text. The prompter is replaced
// first, so that a box raised on the way is recorded and does not wait for an answer.
std::unique_ptr<ImportExportDialog> validated(const char* text) {
  quiet_boxes();
  auto dialog = std::make_unique<ImportExportDialog>("import");
  dialog->text_edit()->setPlainText(text);
  // Called directly, without a click on a button, and after the text is set, since the text is
  // what it validates.
  dialog->_on_validate();
  return dialog;
}

const ViewRegistration export_dialog({"strategy-export", [] {
                                        quiet_boxes();
                                        return std::make_unique<ImportExportDialog>("export", import_record());
                                      }});
const ViewRegistration import_invalid({"strategy-import-invalid", [] {
                                         // The comma after the engine's empty object is what makes
                                         // this invalid: JSON allows none before a closing brace.
                                         return validated("{\n  \"name\": \"Pasted\",\n  \"engine\": {},\n}");
                                       }});
const ViewRegistration import_valid({"strategy-import-valid", [] {
                                       // Well-formed, with just a name, a description and one
                                       // engine setting; unlike the exported record it has no
                                       // slug, times or indicators.
                                       return validated(
                                           "{\n  \"name\": \"Pasted\",\n  \"description\": \"From a friend\",\n"
                                           "  \"engine\": {\"min_confidence\": 0.7}\n}");
                                     }});

// The picker over a few strategies, one of them active, with cells in the
// three bands (threshold 0.65: green from 0.65, yellow from 0.39; exits 0.52).
const ViewRegistration picker({"strategy-picker", [] {
                                 quiet_boxes();
                                 auto& store = strategy_manager();
                                 // Remembers the active strategy, because the one activated below
                                 // changes the shared store and not just this view.
                                 const auto previous = store.get_active_slug();
                                 std::string active;
                                 for (const char* name : {"NIFTY Momentum", "Bank Reversal", "Opening Range"}) {
                                   auto [ok, slug] = store.create(name);
                                   // A name the store refuses is skipped, and the picker is shown
                                   // with the strategies that could be made.
                                   if (!ok) continue;
                                   Json record = import_record();
                                   record["name"] = name;
                                   store.save(slug, record);
                                   // Keeps the first slug that was created, so "NIFTY Momentum"
                                   // becomes active unless it was refused; then the next one does.
                                   if (active.empty()) active = slug;
                                 }
                                 if (!active.empty()) store.activate(active);
                                 auto result = std::make_shared<SignalResult>();
                                 result->signal_value = "BUY_CALL";
                                 result->available = true;
                                 // Against the thresholds above, 0.72 passes 0.65, 0.41 lies
                                 // between 0.39 and 0.65, and 0.55 passes the 0.52 for exits. The
                                 // last two, 0.12 and 0.3, stay below 0.39.
                                 result->set_confidence(Json{{"BUY_CALL", 0.72}, {"BUY_PUT", 0.41},
                                                           {"EXIT_CALL", 0.55}, {"EXIT_PUT", 0.12},
                                                           {"HOLD", 0.3}});
                                 // The signal result goes into the shared state before the picker
                                 // is built, since that is where the picker finds it.
                                 state_manager().get_state().set_option_signal_result(result);
                                 auto view = std::make_unique<StrategyPickerSidebar>();
                                 // Rows count from zero, so this selects the second strategy in
                                 // the list.
                                 view->list()->setCurrentRow(1);
                                 // Clears the result once the view has been built, so that it does
                                 // not turn up in a view built later. The earlier strategy is then
                                 // made active again, if there was one.
                                 state_manager().get_state().set_option_signal_result(nullptr);
                                 if (previous) store.activate(*previous);
                                 return view;
                               },
                               QSize(440, 760)});
const ViewRegistration picker_error({"strategy-picker-error", [] {
                                       StrategyPickerSettings settings;
                                       // Throws on purpose while the picker is being built. The
                                       // picker has to catch this itself and show its error state;
                                       // an exception leaving the constructor would give no widget
                                       // at all.
                                       settings.before_build = [] { throw std::runtime_error("shown on purpose"); };
                                       return std::make_unique<StrategyPickerSidebar>(nullptr, nullptr, settings);
                                     },
                                     QSize(440, 660)});

}  // namespace
}  // namespace kestrelvane::shots
