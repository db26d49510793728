// The views the screenshot program renders. Each GUI module adds a file
// <module>_views.cpp here that registers its windows, dialogs and popups with
// a static ViewRegistration; the program renders every one in both themes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QSize>
#include <QWidget>

namespace kestrelvane::shots {

struct View {
  std::string name;  // file stem: <name>-dark.png, <name>-light.png
  // Builds the view for the active theme; the program shows, renders and
  // destroys it. Throwing, or returning nothing, fails the run.
  std::function<std::unique_ptr<QWidget>()> make;
  // A piece of a window (a panel, a bar, a tab) is resized to its host's size
  // when this is valid; a window keeps the size it opens with.
  QSize size = {};
  // Extra wait before rendering, for views that load asynchronously.
  int settle_ms = 0;
  // Asked after settling until it answers true (bounded); for pages that finish later.
  std::function<bool(QWidget*)> ready = nullptr;
  // `ready` comes within a second or two (a local read, no web page): the
  // test suite's check takes the view too.
  bool ready_soon = false;
};

void register_view(View view);
const std::vector<View>& registered_views();

struct ViewRegistration {
  explicit ViewRegistration(View view) { register_view(std::move(view)); }
};

}  // namespace kestrelvane::shots
