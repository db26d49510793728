// Style sheets of the setup wizard and its pages, filled from the active
// theme tokens each time they are asked for.
#pragma once

#include <QString>

namespace kestrelvane::wizard_styles {

QString wizard();
QString group_box();
QString form_label(int min_width);
// Line edits, spin boxes and lists; `hover_focus` gives lists the focus border on hover.
QString input(bool hover_focus = false);
// The broker page's three line edits and its broker list.
QString credential_edit();
QString broker_list();
QString check_box();
QString radio_button();
QString framed_strip(const char* background_token);
QString note(bool italic = true);
QString info_note(const char* border_token_px, const char* radius_token);
QString live_warning();
QString yellow_note();
QString icon_circle();
QString info_card();

}  // namespace kestrelvane::wizard_styles
