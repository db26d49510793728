// Pieces the tabbed settings dialogs share: the transparent scrolling tab
// page, the tab style, the status line's look and the information card.
#pragma once

#include <QString>

class QScrollArea;
class QWidget;

namespace kestrelvane {

// A frameless, transparent scroll area around a tab's content.
QScrollArea* transparent_scroll(QWidget* content);
// Tabs: BG_HOVER on TEXT_DIM, 130 px at least; selected BG_PANEL with a BLUE underline.
QString settings_tab_style();
// The status line on BG_HOVER; a colour token gives the bold outcome look, none the neutral one.
QString status_line_style(const char* colour_token = nullptr);
// A flat card with a bold title over a word-wrapped plain body.
QWidget* info_card(const QString& title, const QString& body);

}  // namespace kestrelvane
