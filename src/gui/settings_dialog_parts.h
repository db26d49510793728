// Pieces the tabbed settings dialogs share: the transparent scrolling tab
// page, the tab style, the status line's look and the information card.
#pragma once

#include <string>

#include <QColor>
#include <QString>

class QScrollArea;
class QWidget;

namespace kestrelvane {

// A frameless, transparent scroll area around a tab's content.
QScrollArea* transparent_scroll(QWidget* content);
// Tabs: BG_HOVER on TEXT_DIM, 130 px at least; selected BG_PANEL with a BLUE underline.
QString settings_tab_style();
// `text` (a colour or the theme's token), or the nearest shade of it that reads
// on the theme's `ground_token`, as a style sheet takes it.
std::string readable_on_token(const QColor& text, const char* ground_token);
std::string readable_on_token(const char* text_token, const char* ground_token);
// The status line on BG_HOVER; a colour token gives the bold outcome look, none the neutral one.
QString status_line_style(const char* colour_token = nullptr);
// A flat card with a bold title over a word-wrapped plain body.
QWidget* info_card(const QString& title, const QString& body);

}  // namespace kestrelvane
