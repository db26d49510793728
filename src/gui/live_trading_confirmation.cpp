/*
 * Passes one title and one text both to a box that is only built and to the prompter that asks, so
 * the two cannot differ in wording.
 */
#include "gui/live_trading_confirmation.h"

#include <QMessageBox>

#include "gui/prompter.h"

namespace kestrelvane {

QString live_confirm_text() {
  return "⚠️ YOU ARE ABOUT TO ENABLE LIVE TRADING ⚠️\n\n"
         "This will use REAL MONEY for trades.\n\n"
         "Are you absolutely sure?";
}

std::unique_ptr<QMessageBox> make_live_confirm_box(QWidget* parent) {
  return make_question_box(parent, LIVE_CONFIRM_TITLE, live_confirm_text(), false, true);
}

bool confirm_live_trading(QWidget* parent) { return question_default_no(parent, LIVE_CONFIRM_TITLE, live_confirm_text()); }

}  // namespace kestrelvane
