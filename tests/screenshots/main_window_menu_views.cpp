// Views of the main window's menus and Tools boxes: the opened View menu, the
// About box, the Clear Cache question, a finished backup and a refused restore.
#include "TradingGUI.h"
#include "gui/gui_logging.h"

#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "gui/prompter.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// The View menu as it opens, holding the window its entries belong to.
struct ViewMenu : QMenu {
  std::unique_ptr<TradingGUI> window;
};

std::unique_ptr<QWidget> view_menu() {
  TradingGuiOptions o;
  o.log_folder = (std::filesystem::temp_directory_path() / "kestrel-shots-logs").string();
  o.chart_factory = [](QWidget*) { return nullptr; };
  auto menu = std::make_unique<ViewMenu>();
  menu->window = std::make_unique<TradingGUI>(o);
  for (QAction* top : menu->window->menuBar()->actions()) {
    if (top->menu() && top->menu()->title() == QStringLiteral("View")) menu->addActions(top->menu()->actions());
  }
  return menu;
}

std::unique_ptr<QWidget> menu_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto b = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok);
  b->setTextFormat(Qt::PlainText);
  return b;
}

const ViewRegistration menu{{"main-window-view-menu", [] { return view_menu(); }, QSize(340, 470)}};
const ViewRegistration about{{"main-window-about-box", [] {
  return menu_box(QMessageBox::Information, "About Kestrelvane", TradingGUI::about_text());
}}};
const ViewRegistration clear_cache{{"main-window-clear-cache-question", [] {
  return std::unique_ptr<QWidget>(make_question_box(
      nullptr, "Clear Cache",
      "Are you sure you want to clear the cache?\nThis may improve performance but some data will need to be "
      "reloaded."));
}}};
const ViewRegistration backup_done{{"main-window-backup-complete-box", [] {
  return menu_box(QMessageBox::Information, "Backup Complete",
             "Configuration backed up to:\nbackups/config_backup_20261215_101500.json");
}}};
const ViewRegistration restore_refused{{"main-window-restore-failed-box", [] {
  return menu_box(QMessageBox::Critical, "Restore Failed",
             "The backup's secrets were protected by another installation and cannot be opened.");
}}};

}  // namespace
}  // namespace kestrelvane::shots
