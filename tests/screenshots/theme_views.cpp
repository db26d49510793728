// Views of the theme and the dialog base.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/dialog_base.h"
#include "gui/theme_manager.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Sets the theme's own parts, such as cards, section headers, buttons and tab style, into small
// sample pages and registers each page for a picture. The functions make a bare page and hang
// everything else on it as Qt children, so the returned pointer owns the whole tree. SampleDialog
// does the same on top of the dialog base. The pages are registered with a size, while the dialog
// and the two message boxes pass an empty one.
class SampleDialog : public ThemedDialog {
 public:
  // Builds the dialog from the outside in: a margin, the card, then the title bar, a section
  // header, the form and the row of buttons inside the card.
  SampleDialog() : ThemedDialog(nullptr, "RE-ENTRY SETTINGS", "RE", QSize(460, 300), false) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    card_ = new ModernCard(this, true);
    outer->addWidget(card_);
    auto* inner = new QVBoxLayout(card_);
    // No margin at the sides, so the title bar and the section header reach the card's edges. The
    // form and the button row bring their own 14 px instead.
    inner->setContentsMargins(0, 0, 0, 12);
    // The last argument is a callable that does nothing, as no one operates this dialog.
    inner->addWidget(build_title_bar({}, {}, {}, [] {}));
    inner->addWidget(create_section_header("WAIT BETWEEN TRADES", card_));
    auto* form = new QGridLayout();
    form->setContentsMargins(14, 8, 14, 8);
    form->addWidget(new QLabel("Minutes after an exit", card_), 0, 0);
    form->addWidget(new QLineEdit("5", card_), 0, 1);
    form->addWidget(new QLabel("Same direction only", card_), 1, 0);
    form->addWidget(new QLineEdit("Yes", card_), 1, 1);
    inner->addLayout(form);
    // Takes the spare height between the form and the buttons, which keeps the buttons at the
    // bottom of the card.
    inner->addStretch();
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(14, 0, 14, 0);
    // Placed ahead of the buttons, so that both are pushed to the right.
    buttons->addStretch();
    buttons->addWidget(create_modern_button("Cancel", false, {}, card_));
    buttons->addWidget(create_modern_button("Save", true, {}, card_));
    inner->addLayout(buttons);
    // Comes after the card and its contents exist, so that the styling finds them.
    apply_theme();
  }

 private:
  // Not an owning pointer: the card is created with the dialog as its Qt parent, which deletes it.
  ModernCard* card_ = nullptr;
};

std::unique_ptr<QWidget> theme_cards() {
  auto page = std::make_unique<QWidget>();
  auto* row = new QHBoxLayout(page.get());
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(16);
  // The elevated card is made first and so stands on the left, with the flat one beside it for
  // comparison.
  for (bool elevated : {true, false}) {
    auto* card = new ModernCard(page.get(), elevated);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(16, 16, 16, 16);
    col->addWidget(new QLabel(elevated ? "Elevated card" : "Flat card", card));
    col->addWidget(new QLabel("Cards restyle themselves on a theme change.", card));
    col->addStretch();
    row->addWidget(card);
  }
  return page;
}

std::unique_ptr<QWidget> section_header() {
  auto page = std::make_unique<QWidget>();
  auto* col = new QVBoxLayout(page.get());
  // The side margins are zero so that the headers run the full width of the page; the label below
  // is indented by two spaces in its text instead.
  col->setContentsMargins(0, 16, 0, 16);
  col->addWidget(create_section_header("BROKER CONNECTION", page.get()));
  col->addWidget(new QLabel("  Content under the header", page.get()));
  col->addWidget(make_separator(page.get()));
  col->addWidget(create_section_header("RISK LIMITS", page.get()));
  col->addStretch();
  return page;
}

std::unique_ptr<QWidget> buttons() {
  auto page = std::make_unique<QWidget>();
  auto* grid = new QGridLayout(page.get());
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setSpacing(12);
  // One look per column. At most one of the three flags is set in a row of the table, and "Ghost"
  // is the look with none of them.
  struct Look {
    const char* name;
    bool primary, danger, accent;
  };
  const Look looks[] = {{"Accent", false, false, true},
                        {"Danger", false, true, false},
                        {"Primary", true, false, false},
                        {"Ghost", false, false, false}};
  int col = 0;
  for (const auto& look : looks) {
    for (int row = 0; row < 2; ++row) {
      // The flags do not go in the order of the struct: primary comes second, danger and accent
      // only after the icon and the parent. Only the accent button gets an icon.
      auto* button = create_modern_button(look.name, look.primary, look.accent ? "⚡" : "", page.get(),
                                          look.danger, look.accent);
      // The upper row shows each look enabled, the lower row the same look disabled.
      button->setEnabled(row == 0);
      grid->addWidget(button, row, col);
    }
    ++col;
  }
  return page;
}

std::unique_ptr<QWidget> tabs() {
  auto page = std::make_unique<QWidget>();
  auto* col = new QVBoxLayout(page.get());
  col->setContentsMargins(12, 12, 12, 12);
  auto* tabs = new QTabWidget(page.get());
  for (const char* name : {"Overview", "Trades", "Analysis"}) {
    auto* body = new QWidget(tabs);
    auto* inner = new QVBoxLayout(body);
    inner->addWidget(new QLabel(QString("%1 content").arg(name), body));
    inner->addStretch();
    tabs->addTab(body, name);
  }
  // Called once all three tabs are in place, so the style is applied to the finished tab widget.
  apply_tab_style(tabs);
  col->addWidget(tabs);
  return page;
}

// The empty size leaves the dialog to the size it gives itself in its constructor.
const ViewRegistration dialog_view({"themed-dialog", [] { return std::make_unique<SampleDialog>(); }, {}});
// The page functions already return a QWidget pointer and take no arguments, so they are
// registered without a lambda.
const ViewRegistration cards_view({"modern-cards", theme_cards, QSize(560, 180)});
const ViewRegistration header_view({"section-header", section_header, QSize(480, 150)});
const ViewRegistration buttons_view({"modern-buttons", buttons, QSize(560, 120)});
const ViewRegistration tabs_view({"tab-style", tabs, QSize(480, 220)});
const ViewRegistration ok_box({"message-box-ok", [] {
                                 // With no parent to delete it, the box is owned by the unique_ptr
                                 // alone.
                                 return std::unique_ptr<QWidget>(make_themed_message_box(
                                     nullptr, "Settings", "Settings saved.", QMessageBox::Ok,
                                     QMessageBox::Information));
                               }, {}});
const ViewRegistration yes_no_box({"message-box-yes-no", [] {
                                     // The two buttons are combined as flags in one argument. The
                                     // line break in the text shows how the box sets a message of
                                     // two lines.
                                     return std::unique_ptr<QWidget>(make_themed_message_box(
                                         nullptr, "Market Closed",
                                         "The market is closed.\nStart the engine anyway?",
                                         QMessageBox::Yes | QMessageBox::No, QMessageBox::Question));
                                   }, {}});

}  // namespace
}  // namespace kestrelvane::shots
