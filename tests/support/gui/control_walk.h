// Presses every control a trader can reach in a window and reports what each
// press changed: a window shown or hidden, a modal dialog or menu opened (it is
// closed again at once), a prompt asked through the scripted prompter, a
// signal of the window sent, or the state of one of its widgets or actions
// changed. A control whose press changes none of these does nothing.
//
// GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QAction;
class QStackedWidget;
class QWidget;

namespace kestrelvane {
class ScriptedPrompter;
}

namespace kestrelvane::test {

// A button or a menu/tool-bar action, visible and enabled when listed.
struct Control {
  QString name;  // object name, else the shown text, else the tooltip
  QString key;   // unique in its window: the name and its occurrence
  QPointer<QAbstractButton> button;
  QPointer<QAction> action;
  // The tab or stack pages that hide the button now: brought forward before the press.
  std::vector<std::pair<QPointer<QStackedWidget>, QPointer<QWidget>>> pages;
  void bring_forward() const;
  void press() const;
};

// The controls of `window` a trader can press, in the order they were built:
// its enabled buttons that show now or once their tab or page is brought
// forward (not the parts of composite widgets: tab-bar arrows, line-edit
// clear buttons, spin-box arrows) and the enabled actions of its menus and
// tool bars (not submenu entries, not separators).
std::vector<Control> pressable_controls(QWidget* window);

// Named states of the window, its widgets and actions, the visible top-level
// windows, the prompts asked, the clipboard and the window's own signals sent.
using Snapshot = std::map<QString, QString>;

class EffectProbe {
 public:
  // `extra` adds states a test wants watched (a factory's call count).
  EffectProbe(QWidget* window, ScriptedPrompter* prompts, std::function<void(Snapshot&)> extra = {});
  ~EffectProbe();
  EffectProbe(const EffectProbe&) = delete;
  EffectProbe& operator=(const EffectProbe&) = delete;

  Snapshot snapshot() const;
  // The keys whose values change within `ms` without any press (clocks, live
  // dots): they are no evidence of a press.
  QStringList idle_changes(int ms);
  // Presses `control`, closes every modal dialog and menu it opens, and waits
  // up to `bound_ms` for a change outside `ignored`; what changed, as
  // "key: before -> after" lines (empty: the press did nothing).
  QStringList press(const Control& control, const QStringList& ignored, int bound_ms = 1500);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrelvane::test
