/*
 * Shows the backtest help: a searchable tree on the left chooses which page of a stacked widget is
 * shown on the right. The constructor registers the page resources, builds the welcome page and
 * then one page for each catalogue entry, and keeps them in a list of name and widget pairs. Tree
 * clicks and the welcome buttons both end in show_page, which looks a name up in that list. Text
 * and style sheets keep their tokens unfilled and are filled again when the theme changes, partly
 * by followers on single widgets and partly by apply_theme for the frame around the pages.
 */
#include "gui/gui_logging.h"
#include "backtest/gui/backtest_help_tab.h"

#include <QDesktopServices>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Utils/guarded.h"
#include "backtest/gui/help_catalogue.h"
#include "db/kv_crud.h"
#include "gui/main_window/about_info.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/text_fit.h"
#include "gui/token_template.h"
#include "gui/theme_follow.h"

// The page bodies live in the library's resources; a static library must
// register them by name.
static void init_backtest_help_resources() { Q_INIT_RESOURCE(backtest_help); }

namespace kestrelvane {

namespace {

// The logger is a function-local static, made at the first call and kept for the life of the
// program.
const Logger& help_log() {
  static const Logger logger = get_logger("backtest.gui");
  return logger;
}

// The size is passed along because a string_view need not end in a zero byte.
QString help_q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// The number is the one in force at the call. Layout margins set from it keep that number, while
// style sheets take their spacing afresh whenever they are filled.
int help_spacing(std::string_view name) { return (*theme_manager().spacing())[name]; }

// The body of a page from the resources, its ${TOKEN}s not yet filled.
std::string page_body(std::string_view stem) {
  // The stem "welcome_guide" opens ":/backtest_help/welcome_guide.html". This needs
  // init_backtest_help_resources to have run; a body that cannot be opened throws, which ends the
  // build and is logged by the tab's constructor.
  QFile file(":/backtest_help/" + help_q(stem) + ".html");
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("missing help page body " + std::string(stem));
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Runs `restyle` now and at every later theme or density change (for a page
// off screen, when it is next shown).
void restyled(QWidget* widget, std::function<void()> restyle) {
  // The direct call must come before the move, because afterwards `restyle` no longer holds the
  // function.
  restyle();
  follow_theme(widget, std::move(restyle));
}

// ${PAD} is not a palette token: it is filled from the extra list with the spacing named by
// `padding_token`, so two kinds of page can share the sheet with different padding.
QString text_box_sheet(const char* padding_token) {
  return fill_active_tokens(
      "QTextEdit { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER};"
      " border-radius: ${RADIUS_LG}px; padding: ${PAD}px; font-size: ${SIZE_BODY}pt; color: ${TEXT_MAIN}; }",
      {{"PAD", std::to_string(help_spacing(padding_token))}});
}

// Second-level headings green, table headers and boxes on BG_HOVER, samples in
// a monospace font on BG_MAIN.
QString document_sheet() {
  // These rules are for the QTextDocument inside the box, so they name HTML elements;
  // text_box_sheet styles the widget around it.
  return fill_active_tokens(
      "h2 { color: ${GREEN}; } h3 { color: ${TEXT_MAIN}; } th { background-color: ${BG_HOVER}; }"
      " pre { background-color: ${BG_MAIN}; font-family: monospace; } body { color: ${TEXT_MAIN}; }");
}

// A read-only rich text whose colours, held in its HTML as well as in its
// sheets, come from the theme in force: `html` makes the text anew.
QTextEdit* rich_text_box(std::function<QString()> html, const char* padding_token) {
  // The box has no parent yet; the layout that the caller adds it to gives it one, and with that
  // an owner.
  auto* box = new QTextEdit();
  box->setReadOnly(true);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  restyled(box, [box, html = std::move(html), padding_token] {
    // setHtml puts the view back at the top, so the scroll position is kept here and restored at
    // the end. A reader halfway down a page stays about there when the theme changes.
    const int at = box->verticalScrollBar()->value();
    // The default style sheet must be set before setHtml: a QTextDocument applies it while HTML is
    // being read in, and text already present keeps its old colours.
    box->document()->setDefaultStyleSheet(document_sheet());
    box->setStyleSheet(text_box_sheet(padding_token));
    box->setHtml(html());
    box->verticalScrollBar()->setValue(at);
  });
  return box;
}

// The pointer `css_template` is kept for later theme changes, not the text behind it, so callers
// must pass a string that lives as long as the label, such as a literal.
QLabel* styled_label(const QString& text, const char* css_template) {
  auto* label = new QLabel(text);
  follow_sheet(label, [css_template] { return fill_active_tokens(css_template); });
  return label;
}

}  // namespace

// The web address the About box gives: one address for the product.
const QString BacktestHelpTab::DEFAULT_SUPPORT_URL = QString::fromUtf8(about::WEB_ADDRESS);

// An exception during the build is logged and does not leave the constructor, so the tab may exist
// with some widgets still null. That is why later methods test content_stack, nav_tree and
// splitter before use.
BacktestHelpTab::BacktestHelpTab(QWidget* parent) : QWidget(parent), parent_window(parent) {
  url_opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  follow_theme(this, [this] { apply_theme(); });
  try {
    // Registration comes first because build reads the page bodies from these resources.
    init_backtest_help_resources();
    build();
    // Connected after build, which creates nav_tree.
    connect(nav_tree, &QTreeWidget::itemClicked, this, &BacktestHelpTab::_on_item_clicked);
    show_page("welcome");
    apply_theme();
    help_log().info("BacktestHelpTab initialized");
  } catch (const std::exception& e) {
    help_log().critical("[BacktestHelpTab.__init__] Failed: {}", e.what());
  }
}

// The welcome page goes in first, then the catalogue pages in their own order. show_page depends
// on this order when it settles for a partial match.
void BacktestHelpTab::build() {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setHandleWidth(help_spacing("SPLITTER"));
  outer->addWidget(splitter);

  splitter->addWidget(build_nav_panel());

  content_stack = new QStackedWidget();
  splitter->addWidget(content_stack);
  add_page("welcome", build_welcome_page());
  for (const help::HelpPage& page : help::help_pages()) {
    const QString name = help_q(page.name);
    const QString heading = help_q(page.shown_heading());
    if (page.kind == help::HelpPageKind::Card) {
      add_page(name, build_card_page(name, heading));
    } else {
      // The body is read from the resources now, once, and handed over with its tokens unfilled;
      // later theme changes fill the kept text and do not read the file again.
      add_page(name, _create_text_page(heading, help_q(page_body(page.body))));
    }
  }
  // The two sizes act as weights when they do not add up to the splitter's width: at about 1500
  // pixels the tree gets near 420 and the pages near 1080.
  splitter->setSizes({280, 720});
}

// The stack becomes the owner of the page, while `pages` holds a plain pointer for lookup by name.
// Names should differ, since page() returns the first match and a second page of the same name
// could not be reached through it.
void BacktestHelpTab::add_page(const QString& name, QWidget* page) {
  page->setObjectName("page:" + name);
  pages.emplace_back(name, page);
  content_stack->addWidget(page);
}

// The object names given here are the keys by which apply_theme finds these widgets again;
// renaming one here alone leaves it unstyled.
QWidget* BacktestHelpTab::build_nav_panel() {
  auto* panel = new QWidget();
  panel->setObjectName("nav_panel");
  auto* layout = new QVBoxLayout(panel);
  const int pad = help_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);

  auto* header = new QLabel("📚 BACKTEST HELP & DOCUMENTATION");
  header->setObjectName("header");
  header->setWordWrap(true);
  layout->addWidget(header);

  auto* search_row = new QHBoxLayout();
  auto* icon = new QLabel("🔍");
  icon->setObjectName("search_icon");
  search_box = new QLineEdit();
  search_box->setPlaceholderText("Search help...");
  // The search box is connected before nav_tree exists, which is harmless because _filter_tree
  // returns while the tree is null.
  connect(search_box, &QLineEdit::textChanged, this, &BacktestHelpTab::_filter_tree);
  search_row->addWidget(icon);
  search_row->addWidget(search_box, 1);
  layout->addLayout(search_row);

  nav_tree = new QTreeWidget();
  nav_tree->setColumnCount(1);
  nav_tree->setHeaderHidden(true);
  nav_tree->setIndentation(help_spacing("PAD_LG"));
  for (const help::HelpSection& section : help::help_sections()) {
    // Passing the tree or the section as parent both inserts the item and hands over its
    // ownership.
    auto* top = new QTreeWidgetItem(nav_tree, QStringList{help_q(section.title)});
    for (std::string_view entry : section.entries) new QTreeWidgetItem(top, QStringList{help_q(entry)});
  }
  nav_tree->expandAll();
  layout->addWidget(nav_tree, 1);

  auto* links = new QFrame();
  links->setObjectName("quick_links");
  auto* link_layout = new QVBoxLayout(links);
  auto* docs = new QPushButton("🌐 Online Documentation");
  auto* pdf = new QPushButton("📥 Export Guide as PDF");
  auto* report = new QPushButton("🐛 Report Issue");
  connect(docs, &QPushButton::clicked, this, [this] {
    information(this, "Coming Soon", "Online documentation will be available in a future update.");
  });
  connect(pdf, &QPushButton::clicked, this,
          [this] { information(this, "Coming Soon", "PDF export will be available in a future update."); });
  connect(report, &QPushButton::clicked, this, &BacktestHelpTab::_open_support_page);
  for (QPushButton* b : {docs, pdf, report}) link_layout->addWidget(b);
  layout->addWidget(links);
  return panel;
}

QGroupBox* BacktestHelpTab::_create_info_card(const QString& title, const QStringList& lines,
                                              const QString& color_token) {
  auto* card = new QGroupBox(title);
  // The token's name is captured, not its colour, so the title colour is looked up again at each
  // restyle. A name the palette lacks falls back to BLUE.
  follow_sheet(card, [token = to_std(color_token)] {
    const auto palette = _c();
    const std::string title_colour = palette->contains(token) ? (*palette)[token] : (*palette)["BLUE"];
    return fill_active_tokens(
        "QGroupBox { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER};"
        " border-radius: ${RADIUS_LG}px; margin-top: ${PAD_MD}px; padding-top: ${PAD_LG}px; font-weight: bold; }"
        " QGroupBox::title { subcontrol-origin: margin; left: ${PAD_MD}px; padding: 0 ${PAD_XS}px; color: ${TITLE}; }"
        " QLabel { color: ${TEXT_MAIN}; font-weight: normal; background: transparent; }",
        {{"TITLE", title_colour}});
  });
  auto* layout = new QVBoxLayout(card);
  for (const QString& line : lines) layout->addWidget(new QLabel(line));
  return card;
}

QWidget* BacktestHelpTab::build_welcome_page() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int xl = help_spacing("PAD_XL");
  layout->setContentsMargins(xl, xl, xl, xl);
  layout->setSpacing(xl);

  auto* header = styled_label("🚀 Welcome to the Backtest System!",
                              "color: ${BLUE}; font-size: ${SIZE_XL}pt; font-weight: bold; background: transparent;");
  header->setObjectName("welcome_header");
  header->setAlignment(Qt::AlignCenter);
  layout->addWidget(header);
  auto* subtitle = styled_label("Your complete toolkit for testing and validating trading strategies",
                                "color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt; background: transparent;");
  subtitle->setAlignment(Qt::AlignCenter);
  layout->addWidget(subtitle);

  const auto& topics = help::help_pages();
  // The targets are picked by position, so the catalogue must hold at least 24 pages, and moving
  // entries changes where these buttons lead. Position 1 is also the page that build_card_page
  // treats as the quick start.
  const std::array<std::pair<const char*, std::string_view>, 3> quick = {{
      {"🚀 Quick Start", topics[1].name},
      {"⚙️ Configuration", topics[9].name},
      {"📊 Understanding Results", topics[23].name},
  }};
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(xl);
  buttons->addStretch();
  for (const auto& [label, target] : quick) {
    auto* button = new QPushButton(QString::fromUtf8(label));
    button->setFixedSize(width_for_text(button, 200), 60);
    // The button keeps a name, not a widget, because the catalogue pages are added after the
    // welcome page is built; the name is looked up at the click.
    const QString name = help_q(target);
    connect(button, &QPushButton::clicked, this, [this, name] { show_page(name); });
    buttons->addWidget(button);
  }
  buttons->addStretch();
  layout->addLayout(buttons);

  auto* cards = new QHBoxLayout();
  cards->setSpacing(help_spacing("PAD_LG"));
  cards->addWidget(_create_info_card("✨ Key Features",
                                     {"• Realistic option pricing (Black-Scholes)", "• VIX or historical volatility",
                                      "• Multi-timeframe analysis", "• Comprehensive risk management",
                                      "• Per-candle debugging"},
                                     "BLUE"));
  cards->addWidget(_create_info_card("🚀 Getting Started",
                                     {"1. Select a strategy", "2. Choose date range", "3. Set risk parameters",
                                      "4. Click ▶ Run Backtest", "5. Analyze results"},
                                     "GREEN"));
  layout->addLayout(cards);

  // The body is captured with its tokens still in it, so each restyle can fill them with the
  // colours then in force.
  auto* guide = rich_text_box([body = page_body("welcome_guide")] { return fill_active_tokens(body); }, "PAD_LG");
  guide->setObjectName("welcome_guide");
  layout->addWidget(guide, 1);
  // Its row of buttons is wider than the tab on a small screen: it scrolls there.
  auto* area = new QScrollArea();
  // Lets the page grow with the area and fill it; otherwise it would keep its own size, whatever
  // the window's.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(page);
  return area;
}

QWidget* BacktestHelpTab::_create_text_page(const QString& title, const QString& html_body) {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int xl = help_spacing("PAD_XL");
  layout->setContentsMargins(xl, xl, xl, xl);
  // The title is plain text and is escaped before it enters the HTML; the body is HTML already and
  // goes in as it is.
  auto* box = rich_text_box(
      [heading = title.toHtmlEscaped(), body = to_std(html_body)] {
        // Both arguments are replaced in one pass, so a "%1" inside the heading stays as text. The
        // body is appended outside arg(), which leaves its percent signs, such as a width of 100%,
        // untouched.
        return QString("<h1 style=\"color:%1\">%2</h1>").arg(to_qstring((*_c())["BLUE"]), heading) +
               fill_active_tokens(body);
      },
      "PAD_XL");
  box->setObjectName("page_text");
  layout->addWidget(box);
  return page;
}

// Builds a title and a column of framed cards. Two pages, found by their positions 1 and 3 in the
// catalogue, have card spacing of their own, so reordering the catalogue moves those looks to
// other pages.
QWidget* BacktestHelpTab::build_card_page(const QString& name, const QString& heading) {
  const auto& pages_list = help::help_pages();
  const bool quick_start = name == help_q(pages_list[1].name);
  const bool interface = name == help_q(pages_list[3].name);
  auto* content = new QWidget();
  content->setObjectName("card_page_content");
  auto* layout = new QVBoxLayout(content);
  const int xl = help_spacing("PAD_XL");
  layout->setContentsMargins(xl, xl, xl, xl);
  if (quick_start) layout->setSpacing(xl);
  auto* title = styled_label(heading, "color: ${BLUE}; font-size: ${SIZE_XL}pt; font-weight: bold; background: transparent;");
  title->setObjectName("card_page_title");
  layout->addWidget(title);
  for (const help::HelpCard& entry : help::help_cards(to_std(name))) {
    // The sheet selects by this name because a QLabel is a QFrame too: a bare QFrame rule would
    // draw the border and background around the labels inside the card as well.
    auto* card = new QFrame();
    card->setObjectName("help_card");
    std::string css =
        "QFrame#help_card { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER};"
        " border-radius: ${RADIUS_LG}px; ";
    // The quick start page gets padding without a margin, since its layout spacing already parts
    // the cards. The page at position 3 gets a margin without padding, and the others get both.
    if (quick_start) css += "padding: ${PAD_LG}px; ";
    if (interface) css += "margin-top: ${PAD_MD}px; ";
    if (!quick_start && !interface) css += "margin-top: ${PAD_MD}px; padding: ${PAD_LG}px; ";
    css += "}";
    follow_sheet(card, [css] { return fill_active_tokens(css); });
    auto* card_layout = new QVBoxLayout(card);
    auto* card_title = styled_label(help_q(entry.title), "color: ${GREEN}; font-size: ${SIZE_BODY}pt; font-weight: bold;"
                                                   " background: transparent; border: none;");
    card_title->setObjectName("help_card_title");
    auto* description = styled_label(help_q(entry.description), "color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt;"
                                                          " background: transparent; border: none;");
    description->setWordWrap(true);
    card_layout->addWidget(card_title);
    card_layout->addWidget(description);
    layout->addWidget(card);
  }
  // Takes up the spare height, so that a few cards stay together at the top instead of spreading
  // out.
  layout->addStretch(1);
  // Scrolls only when the window is too small for every card.
  auto* area = new QScrollArea();
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(content);
  return area;
}

// Tries an exact name, then the first page whose name contains the wanted text or is contained in
// it, then the welcome page. "wel" and "welcome page" both lead to "welcome" unless an exact match
// exists. An empty name is contained in every name, so it gives the first page. Case matters
// throughout.
void BacktestHelpTab::show_page(const QString& name) {
  if (!content_stack) return;
  QWidget* target = page(name);
  if (!target) {
    for (const auto& [page_name, widget] : pages) {
      if (page_name.contains(name) || name.contains(page_name)) {
        target = widget;
        break;
      }
    }
  }
  if (!target) target = page("welcome");
  if (target) content_stack->setCurrentWidget(target);
}

// Matches the whole name, with case; null tells show_page to go on to its looser search.
QWidget* BacktestHelpTab::page(const QString& name) const {
  for (const auto& [page_name, widget] : pages)
    if (page_name == name) return widget;
  return nullptr;
}

QWidget* BacktestHelpTab::current_page() const { return content_stack ? content_stack->currentWidget() : nullptr; }

// The name comes from comparing widget pointers, and is empty when the stack was not built or has
// no current page.
QString BacktestHelpTab::current_page_name() const {
  const QWidget* current = current_page();
  for (const auto& [page_name, widget] : pages)
    if (widget == current) return page_name;
  return {};
}

// Section headings arrive here as well as entries, since both are tree items. The item's text is
// turned into a page name by the catalogue, and show_page has the last word on names it does not
// know.
void BacktestHelpTab::_on_item_clicked(QTreeWidgetItem* item, int) {
  if (!item) return;
  show_page(help_q(help::help_entry_target(to_std(item->text(0)))));
}

// Hides items instead of removing them, so an empty search text brings the whole tree back. Both
// sides are lowered, which makes the search ignore case.
void BacktestHelpTab::_filter_tree(const QString& text) {
  if (!nav_tree) return;
  const QString needle = text.toLower();
  for (int s = 0; s < nav_tree->topLevelItemCount(); ++s) {
    QTreeWidgetItem* section = nav_tree->topLevelItem(s);
    // Gathers whether at least one entry matched; it starts anew for each section, so a match in
    // one does not keep the next one visible.
    bool any_entry = false;
    for (int e = 0; e < section->childCount(); ++e) {
      QTreeWidgetItem* entry = section->child(e);
      const bool shown = needle.isEmpty() || entry->text(0).toLower().contains(needle);
      entry->setHidden(!shown);
      any_entry = any_entry || shown;
    }
    // A section stays for a matching entry, so that the entry can be seen under it, or for a match
    // in its own title.
    const bool section_shown = needle.isEmpty() || any_entry || section->text(0).toLower().contains(needle);
    section->setHidden(!section_shown);
  }
}

// The default stands in when the stored value is missing or not a string. A stored empty or blank
// string is returned as empty text, which _open_support_page refuses, so it does not bring the
// default back.
QString BacktestHelpTab::support_page_url() {
  const Json stored = kv().get(SUPPORT_URL_KEY, nullptr);
  if (stored.is_string()) return to_qstring(stored.get<std::string>()).trimmed();
  return DEFAULT_SUPPORT_URL;
}

void BacktestHelpTab::_open_support_page() {
  const QString address = support_page_url();
  const QUrl url(address, QUrl::StrictMode);
  // Only a web page: a stored file: or custom-scheme address could start
  // anything the desktop associates with it.
  if (address.isEmpty() || !url.isValid() || url.scheme() != "https" || url.host().isEmpty()) {
    help_log().warning("[BacktestHelpTab._open_support_page] Refused support page address '{}'", to_std(address));
    information(this, "Report Issue", "No valid support page address is set.");
    return;
  }
  // A false result from the opener is logged and nothing is shown to the user; an empty opener is
  // skipped.
  if (url_opener_ && !url_opener_(url))
    help_log().warning("[BacktestHelpTab._open_support_page] The browser did not open {}", to_std(address));
}

// Styles the splitter, the stack and the navigation panel; labels, cards and text boxes in the
// pages follow the theme by themselves. It may run before the build or after one that stopped
// halfway, so each widget is tested first.
void BacktestHelpTab::apply_theme(const QString&) {
  guarded_void(help_log(), "BacktestHelpTab.apply_theme", [&] {
    if (splitter)
      splitter->setStyleSheet(fill_active_tokens("QSplitter::handle { background-color: ${BORDER}; }"));
    if (content_stack) {
      content_stack->setStyleSheet(fill_active_tokens(
          "QStackedWidget { background-color: ${BG_PANEL}; border-left: ${SEPARATOR}px solid ${BORDER}; }"));
    }
    // The selector names the panel itself, so its background rule does not spread to the widgets
    // inside.
    if (auto* panel = findChild<QWidget*>("nav_panel"))
      panel->setStyleSheet(fill_active_tokens("QWidget#nav_panel { background-color: ${BG_PANEL}; }"));
    if (auto* header = findChild<QLabel*>("header")) {
      header->setStyleSheet(fill_active_tokens(
          "color: ${BLUE}; font-size: ${SIZE_BODY}pt; font-weight: bold; padding: ${PAD_MD}px; background: transparent;"));
    }
    if (auto* icon = findChild<QLabel*>("search_icon"))
      icon->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; background: transparent;"));
    if (nav_tree) {
      nav_tree->setStyleSheet(fill_active_tokens(
          "QTreeWidget { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER};"
          " border-radius: ${RADIUS_SM}px; color: ${TEXT_MAIN}; }"
          " QTreeWidget::item { padding: ${PAD_SM}px; border-bottom: 1px solid ${BORDER}; }"
          " QTreeWidget::item:selected { background-color: ${BG_SELECTED}; color: ${BLUE}; }"));
    }
    if (auto* links = findChild<QFrame*>("quick_links")) {
      links->setStyleSheet(fill_active_tokens(
          "QFrame#quick_links { border-top: ${SEPARATOR}px solid ${BORDER}; margin-top: ${PAD_MD}px; }"));
    }
    help_log().debug("[BacktestHelpTab.apply_theme] Applied theme");
  });
}

// The tab has no settings to restore, so the given values are ignored.
void BacktestHelpTab::load(const Json&) {}

// Gives an empty object, not null, to match load: there is nothing here to save.
Json BacktestHelpTab::collect() const { return Json::object(); }

}  // namespace kestrelvane
