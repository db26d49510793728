// The one "Confirm Live Trading" question, asked before LIVE is stored (by
// the setup wizard and the trading-mode dialog): Yes and No, No the default.
#pragma once

#include <memory>

#include <QString>

class QMessageBox;
class QWidget;

namespace kestrelvane {

inline const QString LIVE_CONFIRM_TITLE = "Confirm Live Trading";
QString live_confirm_text();

// The box as the real prompter shows it, built but not run (screenshots).
std::unique_ptr<QMessageBox> make_live_confirm_box(QWidget* parent = nullptr);

// Asks through the prompter; true only for Yes.
bool confirm_live_trading(QWidget* parent);

}  // namespace kestrelvane
