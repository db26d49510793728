/*
 * Supplies the frameless dialog base, the card frame and the small widgets shared by the dialogs:
 * title bar, section header, buttons, tab looks, scrollbar sheet and separator. Looks are text
 * templates whose ${TOKEN} marks are filled from the active palette; widgets built here hand
 * follow_sheet a builder instead of a finished string, so colours must be looked up inside that
 * builder. A dialog subscribes to the theme in its constructor, grows its minimum size to its
 * layout when shown, and grows it again on later layout requests. Title bar mouse events go
 * through an event filter to one drag rule, whose only state is the offset stored at the press.
 */
#include "gui/dialog_base.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QTabWidget>

#include "gui/contrast.h"
#include "gui/gui_logging.h"
#include "gui/card_looks.h"
#include "gui/qt_convert.h"
#include "gui/screen_fit.h"
#include "gui/token_template.h"
#include "gui/theme_follow.h"
#include "gui/widget_sheet.h"
#include "gui/wheel_guard.h"

namespace kestrelvane {
namespace {

// The logger is a function-local static, built on first use, so a call made during the start-up of
// another source file still finds it ready.
const Logger& dialog_base_log() {
  static const Logger logger = get_logger("gui.dialog_base");
  return logger;
}

// The accent token's colour; a name the palette lacks gives YELLOW_BRIGHT.
std::string accent_of(const QString& token) {
  // One palette() result serves both the contains test and the lookup. Callers keep the token name
  // and come back here in their sheet builders, so the accent is resolved anew at each build.
  const auto c = theme_manager().palette();
  const auto name = to_std(token);
  return c->contains(name) ? (*c)[name] : (*c)["YELLOW_BRIGHT"];
}

// Reads the palette at the moment of the call. A colour fetched outside a sheet builder and
// captured by it would stay that of the theme it was fetched under.
QColor dialog_colour(std::string_view token) { return QColor(to_qstring((*theme_manager().palette())[token])); }
// QColor::name() writes "#rrggbb" without alpha, so a colour that goes into a template this way is
// opaque; a tint has to be blended with its ground beforehand.
std::string dialog_hex(const QColor& colour) { return to_std(colour.name()); }

// A solid fill and `text` shaded to read on it.
TintedLook dialog_solid(const QColor& fill, const QColor& text) { return tinted_look(fill, 0xff, fill, 0xff, text); }

// The drag rule shared by ThemedDialog's handlers and the title bar.
void drag_press(QWidget* window, std::optional<QPoint>& offset, QMouseEvent* event) {
  // The offset is the cursor's distance from the frame's top-left corner, in screen coordinates.
  // With the window at (400, 300), a press at (500, 320) stores (100, 20). Other buttons leave a
  // stored offset as it was.
  if (event->button() != Qt::LeftButton) return;
  offset = event->globalPos() - window->frameGeometry().topLeft();
}

void drag_move(QWidget* window, const std::optional<QPoint>& offset, QMouseEvent* event) {
  // A move event carries no single button, hence buttons(), which must be exactly the left one:
  // with a second button held the window stays put. Continuing the press at (500, 320), a cursor
  // at (530, 350) less (100, 20) puts the window at (430, 330).
  if (event->buttons() != Qt::LeftButton || !offset) return;
  window->move(event->globalPos() - *offset);
}

// Routes the title bar's mouse events to the dialog's drag: a ThemedDialog
// keeps the offset itself, any other window in a dynamic property.
class TitleBarDrag : public QObject {
 public:
  // The bar owns the filter and is itself created as a child of the window, so the plain window
  // pointer is not expected to outlive its target. The window must not be null.
  TitleBarDrag(QWidget* bar, QWidget* window) : QObject(bar), window_(window) {}

  // Presses on the title and badge arrive here as well, because labels ignore mouse events and Qt
  // passes those on to the parent. The buttons accept their left clicks, so clicking one starts no
  // drag.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    // Must come before the cast below, which is valid for these three event types only.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) {
      return QObject::eventFilter(watched, event);
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (auto* dialog = qobject_cast<ThemedDialog*>(window_)) {
      if (type == QEvent::MouseButtonPress) dialog->_on_drag_press(mouse);
      if (type == QEvent::MouseMove) dialog->_on_drag_move(mouse);
      if (type == QEvent::MouseButtonRelease) dialog->_on_drag_release(mouse);
      // False lets the event go on to the bar: the filter watches the mouse but consumes nothing.
      return false;
    }
    // For a plain window the offset is rebuilt from the property on each event and written back at
    // the end. An absent property reads as an invalid QVariant and leaves the optional empty,
    // which drag_move takes as "no drag".
    std::optional<QPoint> offset;
    if (const auto stored = window_->property("_drag_pos"); stored.isValid()) offset = stored.toPoint();
    if (type == QEvent::MouseButtonPress) drag_press(window_, offset, mouse);
    if (type == QEvent::MouseMove) drag_move(window_, offset, mouse);
    if (type == QEvent::MouseButtonRelease) offset.reset();
    // Storing an invalid QVariant removes the dynamic property, so after a release the next move
    // finds no offset.
    window_->setProperty("_drag_pos", offset ? QVariant(*offset) : QVariant());
    return false;
  }

 private:
  QWidget* window_;
};

// The fixed 28 by 28 size and the sheet's 14px radius belong together: half the side as radius
// makes the hover fill a circle. Change one and the other has to follow.
QPushButton* ghost_button(const QString& text, const QString& tooltip, bool danger, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFixedSize(28, 28);
  button->setCursor(Qt::PointingHandCursor);
  button->setToolTip(tooltip);
  constexpr std::string_view look = R"(QPushButton {
    background: transparent;
    color: ${TEXT_DIM};
    border: none;
    border-radius: 14px;
    font-size: ${SIZE_BODY}pt;
    font-weight: bold;
    padding: 0px;
    min-height: 0px;
}
QPushButton:hover {
    background-color: ${HOVER_BG};
    color: ${HOVER_TEXT};
}
QPushButton:pressed {
    background-color: ${PRESSED_BG};
    color: ${PRESSED_TEXT};
}
)";
  // The view is copied into the builder, which may run long after this function returns; that
  // works because the view points at a string literal, which lasts for the whole program.
  follow_sheet(button, [danger, look] {
    // The danger look keeps its reds in both themes: a red tint over the bar
    // on hover, the red itself when pressed; each text shaded to read on its fill.
    const TintedLook hover = danger ? tinted_look(QColor("#ef4444"), 0x33, dialog_colour("BG_PANEL"), 0x44,
                                                  QColor("#f87171"))
                                    : dialog_solid(dialog_colour("BG_HOVER"), dialog_colour("TEXT_MAIN"));
    const TintedLook pressed = dialog_solid(danger ? QColor("#ef4444") : dialog_colour("BG_MAIN"), QColor(Qt::white));
    // These four names exist for this template alone and are passed beside it; its other marks,
    // such as TEXT_DIM, come from the palette.
    return fill_active_tokens(look, {{"HOVER_BG", dialog_hex(hover.fill)},
                                     {"HOVER_TEXT", dialog_hex(hover.text)},
                                     {"PRESSED_BG", dialog_hex(pressed.fill)},
                                     {"PRESSED_TEXT", dialog_hex(pressed.text)}});
  });
  return button;
}

}  // namespace

ThemedDialog::ThemedDialog(QWidget* parent, const QString& title, const QString& icon, QSize size, bool modal,
                           const QString& accent_color)
    : QDialog(parent), _dialog_title(title), _dialog_icon(icon), _accent_color(accent_color) {
  setModal(modal);
  // Without a system frame there is nothing to move or close the window by, which is why the title
  // bar carries its own drag and close button. The translucent background leaves the dialog
  // see-through wherever its children paint nothing.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // The given size is both the starting size and the smallest one. A size with a side of zero or
  // less, such as a default QSize, sets neither and leaves the dialog to its layout.
  if (size.isValid() && !size.isEmpty()) {
    setMinimumSize(size);
    resize(size);
  }
  keep_on_screen(this);
  guard_wheel(this);
  follow_theme(this, [this](const QString& name) { apply_theme(name); });
}

// Does nothing here: the constructor's theme callback ends in this body for a dialog that does not
// override it.
void ThemedDialog::apply_theme(const QString&) {}

namespace {

// Only ever raises the minimum, side by side: a minimum of 600 by 400 and a layout needing 640 by
// 380 give 640 by 400. Does nothing for a dialog without a layout.
void grow_minimum_to_layout(QWidget* dialog) {
  QLayout* l = dialog->layout();
  if (!l) return;
  const QRect area = available_area(dialog);
  QSize need = l->totalMinimumSize();
  // The layout's wish is capped to the room on the screen, so a tall layout cannot force the
  // window beyond it. An empty area gives nothing to cap to. A minimum already set larger is not
  // reduced.
  if (!area.isEmpty()) need = need.boundedTo(room_in(area));
  const QSize grown = dialog->minimumSize().expandedTo(need);
  // Layout requests that need no more room end here, so they neither resize nor shift a window the
  // user has placed.
  if (grown == dialog->minimumSize()) return;
  dialog->setMinimumSize(grown);
  // Grown while open, it may now reach past the screen's edge.
  if (dialog->isVisible()) fit_to_screen(dialog);
}

// Found again by its name: without a meta-object of its own, findChild by
// type would take any child for it.
constexpr const char* kLayoutWatchName = "kv_layoutWatch";

class LayoutWatch : public QObject {
 public:
  explicit LayoutWatch(QObject* parent) : QObject(parent) { setObjectName(kLayoutWatchName); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The watch is installed on its own parent, the dialog; this test is what makes the cast of
    // parent() to QWidget below valid.
    if (event->type() == QEvent::LayoutRequest && watched == parent()) {
      // After the layout has taken the request, so that it reports its new minimum.
      QMetaObject::invokeMethod(this, [this] { grow_minimum_to_layout(static_cast<QWidget*>(parent())); },
                                Qt::QueuedConnection);
    }
    return false;
  }
};

}  // namespace

// Empty title, icon or accent fall back to the constructor's values. The namespace prefix is
// needed because this member hides the free function of the same name.
QWidget* ThemedDialog::build_title_bar(const QString& title, const QString& icon, std::function<void()> on_close,
                                       std::function<void()> on_refresh, const QString& accent_color, int height) {
  return kestrelvane::build_title_bar(this, title.isEmpty() ? _dialog_title : title,
                                      icon.isEmpty() ? _dialog_icon : icon, std::move(on_close),
                                      std::move(on_refresh), accent_color.isEmpty() ? _accent_color : accent_color,
                                      height);
}

void ThemedDialog::showEvent(QShowEvent* event) {
  // Done at show time since the constructor sets no layout: whatever builds one runs after it, and
  // before that there is nothing to measure.
  grow_minimum_to_layout(this);
  // Texts set after the dialog opened (loaded figures) may need more room:
  // each later layout request grows it again.
  if (!findChild<QObject*>(kLayoutWatchName, Qt::FindDirectChildrenOnly)) installEventFilter(new LayoutWatch(this));
  QDialog::showEvent(event);
}

void ThemedDialog::_on_drag_press(QMouseEvent* event) { drag_press(this, _drag_pos, event); }

void ThemedDialog::_on_drag_move(QMouseEvent* event) { drag_move(this, _drag_pos, event); }

// The release of any button ends the drag, even if the left one is still down; moving again takes
// a new left press.
void ThemedDialog::_on_drag_release(QMouseEvent*) { _drag_pos.reset(); }

ModernCard::ModernCard(QWidget* parent, bool elevated) : QFrame(parent), _elevated(elevated) {
  // The sheet selects by this name. That also keeps the card's fill and border off frames inside
  // it: a QLabel is a QFrame too and would match a bare QFrame rule.
  setObjectName("modernCard");
  _apply_style();
  follow_theme(this, [this] { _apply_style(); });
}

namespace {

// Shared by three places that must agree: the property set on a handed-over card, the attribute
// selectors in window_card_rule, and the early return in ModernCard::_apply_style.
constexpr char kWindowCard[] = "windowCard";

// The elevated card's looks for the cards `selector` picks.
QString elevated_card_rule(const QString& selector) {
  return selector + fill_active_tokens(R"( {
    background-color: ${BG_MAIN};
    border: 1px solid ${BORDER_STRONG};
    border-top: 2px solid ${YELLOW_BRIGHT};
    border-radius: 8px;
}
)");
}

// The flat card's looks for the cards `selector` picks.
QString flat_card_rule(const QString& selector) {
  // The selector is needed twice, so it goes in as a token: "QFrame#modernCard" also yields
  // "QFrame#modernCard:hover".
  return fill_active_tokens(R"(${SELECTOR} {
    background-color: ${BG_PANEL};
    border: 1px solid ${BORDER};
    border-radius: ${RADIUS_LG}px;
}
${SELECTOR}:hover {
    border: 1px solid ${BORDER_STRONG};
}
)",
                            {{"SELECTOR", to_std(selector)}});
}

}  // namespace

// Takes a card's own sheet away for good: with the property set, later theme changes no longer
// give it one. The window's sheet must then include window_card_rule(), or the card is left
// without its looks. A widget that is not a ModernCard is marked like an elevated one.
void hand_card_looks_to_window(QWidget* card) {
  // The value tells the window's rules an elevated card from a flat one.
  const auto* modern = qobject_cast<const ModernCard*>(card);
  card->setProperty(kWindowCard, QString(modern && !modern->elevated() ? "flat" : "true"));
  card->setStyleSheet(QString());
}

// The result holds the colours of the palette active at the call, so the window has to build it
// again after a theme change.
QString window_card_rule() {
  return elevated_card_rule(QStringLiteral("QFrame#modernCard[%1=\"true\"]").arg(kWindowCard)) +
         flat_card_rule(QStringLiteral("QFrame#modernCard[%1=\"flat\"]").arg(kWindowCard));
}

void ModernCard::_apply_style(const QString&) {
  if (property(kWindowCard).isValid()) return;  // its window's sheet carries its looks
  // If filling the template throws, the card keeps the sheet it had and the dialog carries on; the
  // reason shows only in the debug log.
  try {
    // Unchanged, a sheet set again would still restyle everything in the card.
    set_sheet(this, _elevated ? elevated_card_rule("QFrame#modernCard") : flat_card_rule("QFrame#modernCard"));
  } catch (const std::exception& e) {
    dialog_base_log().debug("[ModernCard._apply_style] {}", e.what());
  }
}

QWidget* build_title_bar(QWidget* dialog, const QString& title, const QString& icon, std::function<void()> on_close,
                         std::function<void()> on_refresh, const QString& accent_color, int height) {
  auto* bar = new QWidget(dialog);
  bar->setObjectName("titleBar");
  bar->setFixedHeight(height);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(14, 0, 10, 0);
  row->setSpacing(10);

  if (!icon.isEmpty()) {
    auto* badge = new QLabel(icon, bar);
    badge->setObjectName("titleBadge");
    badge->setFixedSize(28, 26);
    badge->setAlignment(Qt::AlignCenter);
    // Captures the accent's token name, not its colour, so accent_of picks the colour each time
    // the sheet is built.
    follow_sheet(badge, [accent_color] {
      const TintedLook look = dialog_solid(QColor(to_qstring(accent_of(accent_color))), dialog_colour("TEXT_INVERSE"));
      return fill_active_tokens(
          "color: ${FG}; background-color: ${ACCENT}; border-radius: 4px; font-size: ${SIZE_XS}pt; "
          "font-weight: 900; font-family: Consolas, monospace; letter-spacing: 0.5px;",
          {{"ACCENT", dialog_hex(look.fill)}, {"FG", dialog_hex(look.text)}});
    });
    row->addWidget(badge);
  }

  auto* label = new QLabel(title, bar);
  label->setObjectName("titleLabel");
  follow_sheet(label, [] {
    return fill_active_tokens(
        "color: ${TEXT_MAIN}; font-size: ${SIZE_SM}pt; font-weight: bold; letter-spacing: 1.8px; "
        "background: transparent;");
  });
  row->addWidget(label);
  row->addStretch();

  // An empty callback means no refresh button at all, while the close button is always added
  // because it has a fallback.
  if (on_refresh) {
    auto* refresh = ghost_button(QStringLiteral("↺"), "Refresh", false, bar);
    refresh->setObjectName("titleRefreshBtn");
    QObject::connect(refresh, &QPushButton::clicked, bar, [on_refresh = std::move(on_refresh)] { on_refresh(); });
    row->addWidget(refresh);
  }

  auto* close = ghost_button(QStringLiteral("✕"), "Close", true, bar);
  close->setObjectName("titleCloseBtn");
  // A QPointer turns null when the dialog is destroyed, so a click handled after that does nothing
  // instead of using a dead pointer.
  QPointer<QWidget> target(dialog);
  QObject::connect(close, &QPushButton::clicked, bar, [on_close = std::move(on_close), target] {
    // A given on_close replaces the default entirely and has to close the dialog itself. Without
    // one, a QDialog is rejected, so a modal exec() returns Rejected, and any other widget is just
    // closed.
    if (on_close) {
      on_close();
    } else if (auto* d = qobject_cast<QDialog*>(target.data())) {
      d->reject();
    } else if (target) {
      target->close();
    }
  });
  row->addWidget(close);

  if (dialog) bar->installEventFilter(new TitleBarDrag(bar, dialog));
  return bar;
}

QWidget* create_section_header(const QString& text, QWidget* parent) {
  auto* header = new QWidget(parent);
  header->setObjectName("sectionHdr");
  header->setFixedHeight(30);
  header->setAttribute(Qt::WA_StyledBackground);
  // The id selector confines the two border lines to the header; bare declarations would be
  // inherited by the dot and label inside it.
  follow_sheet(header, [] {
    return fill_active_tokens(
        "QWidget#sectionHdr { background-color: ${BG_PANEL}; border-top: 1px solid ${BORDER}; "
        "border-bottom: 1px solid ${BORDER}; }");
  });
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(8);
  auto* dot = new QLabel(header);
  dot->setFixedSize(5, 5);
  follow_sheet(
      dot, [] { return fill_active_tokens("background-color: ${YELLOW_BRIGHT}; border-radius: 3px; border: none;"); });
  row->addWidget(dot);
  auto* label = new QLabel(text, header);
  follow_sheet(label, [] {
    return fill_active_tokens(
        "color: ${TEXT_DISABLED}; font-size: ${SIZE_XS}pt; font-weight: bold; letter-spacing: 1.0px; "
        "background: transparent;");
  });
  row->addWidget(label);
  row->addStretch();
  return header;
}

// When several flags are set, accent wins over danger and danger over primary; with none set the
// button gets the ghost look. The "look" property records the branch taken.
QPushButton* create_modern_button(const QString& text, bool primary, const QString& icon, QWidget* parent,
                                  bool danger, bool accent) {
  auto* button = new QPushButton(icon.isEmpty() ? text : icon + "  " + text, parent);
  button->setCursor(Qt::PointingHandCursor);
  button->setFixedHeight(34);
  std::string_view look;
  if (accent) {
    button->setProperty("look", "accent");
    look = R"(QPushButton {
    background-color: ${YELLOW_BRIGHT};
    color: ${ACCENT_TEXT};
    border: none;
    padding: 0px 18px;
    letter-spacing: 0.3px;
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_SM}pt;
    font-weight: bold;
}
QPushButton:hover { background-color: ${ORANGE}; color: ${ACCENT_HOVER_TEXT}; }
QPushButton:pressed { background-color: ${YELLOW}; color: ${ACCENT_PRESSED_TEXT}; }
QPushButton:disabled { background-color: ${BG_HOVER}; color: ${TEXT_DISABLED}; }
)";
  } else if (danger) {
    button->setProperty("look", "danger");
    look = R"(QPushButton {
    background-color: ${DANGER_FILL};
    color: ${DANGER_TEXT};
    border: 1px solid ${DANGER_EDGE};
    padding: 0px 14px;
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_SM}pt;
    font-weight: bold;
}
QPushButton:hover { background-color: ${RED_BRIGHT}; color: ${DANGER_HOVER_TEXT}; }
QPushButton:pressed { background-color: ${RED}; color: ${DANGER_PRESSED_TEXT}; }
QPushButton:disabled { background-color: ${BG_CARD}; color: ${TEXT_DISABLED}; border: 1px solid ${BORDER_DIM}; }
)";
  } else if (primary) {
    button->setProperty("look", "primary");
    look = R"(QPushButton {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 ${BLUE}, stop:1 ${BLUE_DARK});
    color: ${PRIMARY_TEXT};
    border: none;
    padding: 0px 18px;
    min-width: 120px;
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_SM}pt;
    font-weight: bold;
}
QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 ${BLUE_BRIGHT}, stop:1 ${BLUE});
    color: ${PRIMARY_HOVER_TEXT}; }
QPushButton:pressed { background: ${BLUE_DARK}; color: ${PRIMARY_PRESSED_TEXT}; }
QPushButton:disabled { background: ${BG_CARD}; color: ${TEXT_DISABLED}; }
)";
  } else {
    button->setProperty("look", "ghost");
    look = R"(QPushButton {
    background: transparent;
    color: ${TEXT_DIM};
    border: 1px solid ${BORDER};
    padding: 0px 14px;
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_SM}pt;
    font-weight: bold;
}
QPushButton:hover { border: 1px solid ${YELLOW_BRIGHT}; color: ${GHOST_HOVER_TEXT}; }
QPushButton:pressed { background-color: ${BG_HOVER}; color: ${GHOST_PRESSED_TEXT}; }
QPushButton:disabled { color: ${TEXT_DISABLED}; border: 1px solid ${BORDER_DIM}; }
)";
  }
  // Fills in the values for all four looks on each build, although a template uses only its own. A
  // new mark in one of the templates above needs an entry here, unless it is a palette token.
  follow_sheet(button, [look] {
    // Every look's text, at rest, on hover and pressed, is shaded to read on
    // its fill; the danger look is a tint of red
    // over the dialog, through the one tinted look.
    const auto c = dialog_colour;
    const QColor ground = c("BG_MAIN");
    const TintedLook red = tinted_look(c("RED_BRIGHT"), 0x22, ground, 0x66);
    // Returns only the text colour; the fill itself stands in the template. The two must name the
    // same token: the accent's hover rule fills with ORANGE, so ACCENT_HOVER_TEXT is shaded
    // against ORANGE. Changing one alone could make the text unreadable.
    const auto on = [](const QColor& fill, const QColor& text) { return dialog_hex(dialog_solid(fill, text).text); };
    // A gradient's text crosses every shade of it: it reads on both ends.
    const auto on_both = [](const QColor& top, const QColor& bottom, const QColor& text) {
      return dialog_hex(readable_on_all(text, {top, bottom}));
    };
    const QColor inverse = c("TEXT_INVERSE"), white(Qt::white);
    // The ghost button has no fill on hover, so its yellow text is shaded against the bare
    // BG_MAIN, as a tint of strength zero.
    return fill_active_tokens(
        look, {{"DANGER_FILL", dialog_hex(red.fill)},
               {"DANGER_TEXT", dialog_hex(red.text)},
               {"DANGER_EDGE", dialog_hex(red.edge)},
               {"DANGER_HOVER_TEXT", on(c("RED_BRIGHT"), white)},
               {"DANGER_PRESSED_TEXT", on(c("RED"), white)},
               {"ACCENT_TEXT", on(c("YELLOW_BRIGHT"), ground)},
               {"ACCENT_HOVER_TEXT", on(c("ORANGE"), ground)},
               {"ACCENT_PRESSED_TEXT", on(c("YELLOW"), ground)},
               {"PRIMARY_TEXT", on_both(c("BLUE"), c("BLUE_DARK"), inverse)},
               {"PRIMARY_HOVER_TEXT", on_both(c("BLUE_BRIGHT"), c("BLUE"), inverse)},
               {"PRIMARY_PRESSED_TEXT", on(c("BLUE_DARK"), inverse)},
               {"GHOST_HOVER_TEXT", dialog_hex(tinted_look(c("YELLOW_BRIGHT"), 0, ground).text)},
               {"GHOST_PRESSED_TEXT", on(c("BG_HOVER"), c("TEXT_DIM"))}});
  });
  return button;
}

void apply_tab_style(QTabWidget* tabs, const QString& accent_color) {
  if (!tabs) return;
  follow_sheet(tabs, [accent_color] {
    // The hover rule excludes the selected tab, which would otherwise lose its accent text and
    // background under the cursor.
    return fill_active_tokens(R"(QTabWidget::pane {
    border: none;
    border-top: 1px solid ${BORDER};
    background-color: ${BG_MAIN};
}
/* Qt sizes a tab in its bar's font: the bar carries the tabs' own. */
QTabBar {
    font-size: ${SIZE_SM}pt;
    font-weight: bold;
    letter-spacing: 0.3px;
}
QTabBar::tab {
    background-color: ${BG_PANEL};
    color: ${TEXT_DIM};
    border: none;
    border-right: 1px solid ${BORDER};
    padding: ${PAD_SM}px ${PAD_XL}px;
    min-width: 110px;
    min-height: ${TAB_H}px;
    font-size: ${SIZE_SM}pt;
    font-weight: bold;
    letter-spacing: 0.3px;
}
QTabBar::tab:selected {
    color: ${ACCENT};
    border-bottom: 2px solid ${ACCENT};
    background-color: ${BG_MAIN};
}
QTabBar::tab:hover:!selected {
    color: ${TEXT_MAIN};
    background-color: ${BG_HOVER};
}
)",
                              {{"ACCENT", accent_of(accent_color)}});
  });
}

// Returns a finished string rather than following the theme, so whoever sets it must fetch it
// again when the palette changes. Zero-sized line controls remove the arrow buttons, and the 24px
// minimum keeps the handle large enough to grab in very long content.
QString make_scrollbar_ss() {
  return fill_active_tokens(R"(
QScrollBar:vertical, QScrollBar:horizontal {
    background: ${BG_PANEL};
    border-radius: 3px;
    margin: 0px;
    border: none;
}
QScrollBar:vertical { width: 6px; }
QScrollBar:horizontal { height: 6px; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal {
    background: ${BORDER_STRONG};
    border-radius: 3px;
}
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover {
    background: ${TEXT_DISABLED};
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical,
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0px;
    height: 0px;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical,
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal {
    background: none;
}
)");
}

// The line is the sheet's background showing through a widget one pixel thick, with the frame's
// own border turned off. Only the thickness is fixed; the length is left to the layout.
QFrame* make_separator(QWidget* parent, bool vertical) {
  auto* line = new QFrame(parent);
  if (vertical) {
    line->setFrameShape(QFrame::VLine);
    line->setFixedWidth(1);
  } else {
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
  }
  follow_sheet(line, [] { return fill_active_tokens("background-color: ${BORDER}; border: none;"); });
  return line;
}

}  // namespace kestrelvane
