// The backtest window's "❓ Help" tab: a searchable topic tree on the left and
// a stack of 60 static pages on the right (the welcome page and the topic
// pages of the help catalogue), plus quick links.
//
// GUI thread only. Every page is built once with the tab, from the catalogue
// and the page bodies in the module's Qt resources; a theme or density change
// restyles the navigation side, the splitter, the stack and the page on
// screen, and each other page when it is next shown.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "Utils/value.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "gui/dialog_base.h"

class QGroupBox;
class QLineEdit;
class QSplitter;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace kestrelvane {

class BacktestHelpTab : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  // Opens an address in the browser; true when it was handed over.
  using UrlOpener = std::function<bool(const QUrl&)>;

  // The setting that holds the support page's address, and its default (the
  // About box's web address).
  static constexpr const char* SUPPORT_URL_KEY = "support_url";
  static const QString DEFAULT_SUPPORT_URL;

  explicit BacktestHelpTab(QWidget* parent = nullptr);

  // The exact name, else the first page in build order whose name contains it
  // or is contained in it, else the welcome page.
  void show_page(const QString& name);
  void apply_theme(const QString& unused = {});
  // The load-and-collect shape of the window's tabs: nothing to load or give.
  void load(const Json& strategy);
  Json collect() const;

  // Replaces the browser opener (QDesktopServices by default).
  void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }
  // The address "🐛 Report Issue" opens: the setting, else the default.
  static QString support_page_url();

  void _filter_tree(const QString& text);
  void _on_item_clicked(QTreeWidgetItem* item, int column);
  void _open_support_page();
  // `html_body` holds ${TOKEN}s, filled from the theme in force at each restyle.
  QWidget* _create_text_page(const QString& title, const QString& html_body);
  QGroupBox* _create_info_card(const QString& title, const QStringList& lines, const QString& color_token = "BLUE");

  QWidget* page(const QString& name) const;
  QWidget* current_page() const;
  QString current_page_name() const;

  // Name → page in build order ("welcome" first).
  std::vector<std::pair<QString, QWidget*>> pages;
  QStackedWidget* content_stack = nullptr;
  QTreeWidget* nav_tree = nullptr;
  QLineEdit* search_box = nullptr;
  QWidget* parent_window = nullptr;
  QSplitter* splitter = nullptr;

 private:
  void build();
  QWidget* build_nav_panel();
  QWidget* build_welcome_page();
  QWidget* build_card_page(const QString& name, const QString& heading);
  void add_page(const QString& name, QWidget* page);

  UrlOpener url_opener_;
};

}  // namespace kestrelvane
