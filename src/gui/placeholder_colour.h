// The placeholder colour of text fields. A style sheet's `color` also becomes
// the placeholder's, so an empty field would show its hint ("e.g. XY12345-100")
// in the colour of typed text and read as filled. Once installed, every line
// edit and text box paints its placeholder in the theme's TEXT_DIM, dimmer
// than typed text and still readable, and keeps it through each restyle.
#pragma once

class QApplication;

namespace kestrelvane {

// Installs the application-wide filter that keeps the colour; once per
// application, later calls do nothing. GUI thread.
void keep_placeholders_dim(QApplication* app);

}  // namespace kestrelvane
