// The application style sheet, built from the three active bags. Font sizes
// are points, every other length pixels; a border named by SEPARATOR is that
// token's width.
#include "gui/contrast.h"
#include "gui/theme_manager.h"
#include "gui/token_template.h"

namespace kestrelvane {
namespace {

// Each ${NAME} is replaced by a bag's token or by one of the extra values listed in
// _build_app_stylesheet; single braces are plain style-sheet syntax. With normal spacing,
// "padding: ${PAD_SM}px ${PAD_MD}px" becomes "padding: 4px 8px". Rule order matters where
// selectors weigh the same: the shared :disabled rule for the named buttons must follow their
// :hover rules to win over them, and it has to exist because an object-name rule outweighs the
// general QPushButton:disabled. Notes inside the literal must be in the style sheet's own comment
// form, since they are part of the text.
constexpr std::string_view APP_STYLESHEET = R"QSS(
QMainWindow, QWidget, QDialog {
    background-color: ${BG_MAIN};
    color: ${TEXT_MAIN};
    font-family: "${FONT_UI}";
    font-size: ${SIZE_BODY}pt;
}

QMenuBar {
    background-color: ${BAR_BG};
    color: ${TEXT_MAIN};
    border-bottom: ${SEPARATOR}px solid ${BAR_BORDER};
    font-size: ${SIZE_BODY}pt;
    padding: ${PAD_XS}px 0px;
    font-weight: ${WEIGHT_MEDIUM};
}
QMenuBar::item {
    padding: ${PAD_SM}px ${PAD_MD}px;
    background: transparent;
    border-radius: ${RADIUS_SM}px;
    margin: 0px 2px;
}
QMenuBar::item:selected {
    background-color: ${BG_HOVER};
    color: ${TEXT_BRIGHT};
}

QMenu {
    background-color: ${BG_CARD};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_LG}px;
    font-size: ${SIZE_BODY}pt;
    padding: ${PAD_SM}px 0px;
}
QMenu::item {
    padding: ${PAD_SM}px ${PAD_XL}px;
    border-radius: ${RADIUS_SM}px;
    margin: 1px ${PAD_XS}px;
}
QMenu::item:selected {
    background-color: ${BG_HOVER};
    color: ${TEXT_BRIGHT};
}
QMenu::separator {
    height: ${SEPARATOR}px;
    background-color: ${BORDER_DIM};
    margin: ${PAD_SM}px ${PAD_MD}px;
}

QStatusBar {
    background-color: ${BAR_BG};
    color: ${TEXT_DIM};
    border-top: ${SEPARATOR}px solid ${BAR_BORDER};
    font-size: ${SIZE_SM}pt;
    min-height: ${STATUS_BAR_H}px;
}

QToolTip {
    background-color: ${BG_ELEVATED};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    padding: ${PAD_SM}px ${PAD_MD}px;
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_SM}pt;
    font-family: "${FONT_UI}";
}

QScrollBar:vertical {
    background: ${BG_MAIN};
    width: 8px;
    border-radius: 4px;
    border: none;
    margin: 2px 0px 2px 0px;
}
QScrollBar:horizontal {
    background: ${BG_MAIN};
    height: 8px;
    border-radius: 4px;
    border: none;
    margin: 0px 2px 0px 2px;
}
QScrollBar::handle:vertical {
    background: ${BORDER};
    border-radius: 4px;
    min-height: ${BTN_HEIGHT_SM}px;
}
QScrollBar::handle:horizontal {
    background: ${BORDER};
    border-radius: 4px;
    min-width: ${BTN_HEIGHT_SM}px;
}
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover {
    background: ${BORDER_STRONG};
}
QScrollBar::handle:vertical:pressed, QScrollBar::handle:horizontal:pressed {
    background: ${BLUE};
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

QTabWidget::pane {
    border: ${SEPARATOR}px solid ${BORDER};
    border-top-left-radius: 0px;
    border-top-right-radius: 0px;
    border-bottom-left-radius: ${RADIUS_MD}px;
    border-bottom-right-radius: ${RADIUS_MD}px;
    background-color: ${BG_MAIN};
    top: -1px;
}
/* Qt sizes a tab in its bar's font: the bar carries the bold of the selected tab. */
QTabBar {
    border: none;
    background: transparent;
    font-size: ${SIZE_SM}pt;
    font-weight: ${WEIGHT_BOLD};
}
QTabBar::tab {
    background-color: ${BG_PANEL};
    color: ${TEXT_DIM};
    padding: ${PAD_SM}px ${PAD_LG}px;
    border: ${SEPARATOR}px solid ${BORDER};
    border-bottom: none;
    border-top-left-radius: ${RADIUS_MD}px;
    border-top-right-radius: ${RADIUS_MD}px;
    min-width: 90px;
    font-size: ${SIZE_SM}pt;
    font-weight: ${WEIGHT_SEMIBOLD};
    min-height: ${TAB_H}px;
    margin-right: 2px;
}
QTabBar::tab:selected {
    background-color: ${BG_MAIN};
    color: ${TEXT_BRIGHT};
    border: ${SEPARATOR}px solid ${BORDER};
    border-bottom: 2px solid ${BLUE};
    font-weight: ${WEIGHT_BOLD};
}
QTabBar::tab:hover:!selected {
    background-color: ${BG_HOVER};
    color: ${TEXT_MAIN};
}
/* A styled tool button draws no arrow of its own: the scroll buttons of a
   crowded tab bar take theirs from the resources. */
QTabBar::scroller {
    width: ${TAB_SCROLLER_W}px;
}
QTabBar QToolButton {
    background-color: ${BG_CARD};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_SM}px;
    padding: 0px;
    margin: 0px;
    min-height: 0px;
}
QTabBar QToolButton:hover {
    background-color: ${BG_HOVER};
    border: ${SEPARATOR}px solid ${BORDER_STRONG};
}
QTabBar QToolButton::left-arrow {
    image: url(:/theme/arrow-left-on.png);
    width: 10px;
    height: 10px;
}
QTabBar QToolButton::right-arrow {
    image: url(:/theme/arrow-right-on.png);
    width: 10px;
    height: 10px;
}
QTabBar QToolButton::left-arrow:disabled {
    image: url(:/theme/arrow-left-off.png);
}
QTabBar QToolButton::right-arrow:disabled {
    image: url(:/theme/arrow-right-off.png);
}

QTableWidget, QTableView {
    background-color: ${BG_PANEL};
    alternate-background-color: ${BG_ROW_B};
    gridline-color: ${BORDER_DIM};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_SM}pt;
    selection-background-color: ${BG_SELECTED};
    outline: none;
}
QTableWidget::item, QTableView::item {
    padding: ${PAD_SM}px ${PAD_MD}px;
    min-height: ${ROW_HEIGHT}px;
    border: none;
}
QTableWidget::item:selected, QTableView::item:selected {
    background-color: ${BG_SELECTED};
    color: ${TEXT_BRIGHT};
}
QTableWidget::item:hover, QTableView::item:hover {
    background-color: ${BG_HOVER};
}

QHeaderView {
    border: none;
    background: transparent;
}
QHeaderView::section {
    background-color: ${BG_CARD};
    color: ${TEXT_DIM};
    border: none;
    border-right: ${SEPARATOR}px solid ${BORDER_DIM};
    border-bottom: ${SEPARATOR}px solid ${BORDER};
    padding: ${PAD_SM}px ${PAD_MD}px;
    font-size: ${SIZE_XS}pt;
    font-weight: ${WEIGHT_BOLD};
    letter-spacing: ${LETTER_CAPS};
    text-transform: uppercase;
    min-height: ${HEADER_H}px;
}
QHeaderView::section:first {
    border-top-left-radius: ${RADIUS_MD}px;
}
QHeaderView::section:last {
    border-right: none;
    border-top-right-radius: ${RADIUS_MD}px;
}

QLineEdit, QSpinBox, QDoubleSpinBox {
    background-color: ${BG_INPUT};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_MD}px;
    font-size: ${SIZE_BODY}pt;
    min-height: ${INPUT_HEIGHT}px;
    selection-background-color: ${BG_SELECTED};
}
QLineEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus {
    border: ${SEPARATOR}px solid ${BORDER_FOCUS};
    background-color: ${BG_INPUT};
}
QLineEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled {
    color: ${TEXT_DISABLED};
    background-color: ${BG_PANEL};
    border: ${SEPARATOR}px solid ${BORDER_DIM};
}
QSpinBox::up-button, QSpinBox::down-button,
QDoubleSpinBox::up-button, QDoubleSpinBox::down-button {
    border: none;
    width: ${ICON_LG}px;
    background-color: ${BG_HOVER};
    border-radius: ${RADIUS_SM}px;
}
QSpinBox::up-button:hover, QSpinBox::down-button:hover,
QDoubleSpinBox::up-button:hover, QDoubleSpinBox::down-button:hover {
    background-color: ${BORDER};
}
/* Styled buttons lose the platform's arrows: ours come from the resources. */
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow {
    image: url(:/theme/arrow-up-on.png);
    width: 10px;
    height: 10px;
}
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow {
    image: url(:/theme/arrow-down-on.png);
    width: 10px;
    height: 10px;
}
QSpinBox::up-arrow:disabled, QDoubleSpinBox::up-arrow:disabled,
QSpinBox::up-arrow:off, QDoubleSpinBox::up-arrow:off {
    image: url(:/theme/arrow-up-off.png);
}
QSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:disabled,
QSpinBox::down-arrow:off, QDoubleSpinBox::down-arrow:off {
    image: url(:/theme/arrow-down-off.png);
}

QComboBox {
    background-color: ${BG_INPUT};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_MD}px;
    font-size: ${SIZE_BODY}pt;
    min-height: ${INPUT_HEIGHT}px;
    selection-background-color: ${BG_SELECTED};
}
QComboBox:focus {
    border: ${SEPARATOR}px solid ${BORDER_FOCUS};
}
QComboBox:disabled {
    color: ${TEXT_DISABLED};
    background-color: ${BG_PANEL};
}
QComboBox::drop-down {
    border: none;
    width: ${ICON_LG}px;
    subcontrol-origin: padding;
    subcontrol-position: center right;
}
QComboBox::down-arrow {
    image: url(:/theme/arrow-down-on.png);
    width: 10px;
    height: 10px;
}
QComboBox::down-arrow:disabled {
    image: url(:/theme/arrow-down-off.png);
}
QComboBox QAbstractItemView {
    background-color: ${BG_CARD};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    selection-background-color: ${BG_HOVER};
    padding: ${PAD_XS}px;
    outline: none;
}
QComboBox QAbstractItemView::item {
    padding: ${PAD_SM}px ${PAD_MD}px;
    border-radius: ${RADIUS_SM}px;
    margin: 1px 2px;
}
QComboBox QAbstractItemView::item:selected {
    background-color: ${BG_HOVER};
}

QTextEdit, QPlainTextEdit {
    background-color: ${BG_INPUT};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_MD}px;
    font-size: ${SIZE_BODY}pt;
    selection-background-color: ${BG_SELECTED};
}
QTextEdit:focus, QPlainTextEdit:focus {
    border: ${SEPARATOR}px solid ${BORDER_FOCUS};
}

QGroupBox {
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_LG}px;
    margin-top: ${PAD_LG}px;
    padding-top: ${PAD_MD}px;
    font-weight: ${WEIGHT_BOLD};
    font-size: ${SIZE_SM}pt;
    color: ${TEXT_MAIN};
    background-color: ${BG_PANEL};
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: ${PAD_MD}px;
    padding: 0px ${PAD_SM}px;
    color: ${BLUE};
    font-size: ${SIZE_SM}pt;
    font-weight: ${WEIGHT_SEMIBOLD};
    background-color: ${BG_MAIN};
}

QPushButton {
    background-color: ${BG_CARD};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_LG}px;
    font-weight: ${WEIGHT_SEMIBOLD};
    font-size: ${SIZE_BODY}pt;
    min-height: ${BTN_HEIGHT_MD}px;
}
QPushButton:hover {
    background-color: ${BG_HOVER};
    border: ${SEPARATOR}px solid ${BORDER_STRONG};
    color: ${TEXT_BRIGHT};
}
QPushButton:pressed {
    background-color: ${BG_MAIN};
    border: ${SEPARATOR}px solid ${BLUE};
}
QPushButton:disabled {
    background-color: ${BG_PANEL};
    color: ${TEXT_DISABLED};
    border: ${SEPARATOR}px solid ${BORDER_DIM};
}

QPushButton#startBtn {
    background-color: ${GREEN};
    color: ${ON_GREEN};
    border: none;
    font-weight: ${WEIGHT_BOLD};
}
QPushButton#startBtn:hover { background-color: ${GREEN_BRIGHT}; color: ${ON_GREEN_BRIGHT}; }
QPushButton#startBtn:pressed { background-color: ${GREEN}; border: 1px solid ${GREEN_BRIGHT}; color: ${ON_GREEN}; }

QPushButton#stopBtn {
    background-color: ${RED};
    color: ${ON_RED};
    border: none;
    font-weight: ${WEIGHT_BOLD};
}
QPushButton#stopBtn:hover { background-color: ${RED_BRIGHT}; color: ${ON_RED_BRIGHT}; }
QPushButton#stopBtn:pressed { background-color: ${RED}; border: 1px solid ${RED_BRIGHT}; color: ${ON_RED}; }

QPushButton#strategyBtn {
    background-color: ${BLUE_DARK};
    color: ${ON_BLUE_DARK};
    border: none;
    font-weight: ${WEIGHT_BOLD};
}
QPushButton#strategyBtn:hover { background-color: ${BLUE}; color: ${ON_BLUE}; }
QPushButton#strategyBtn:pressed { background-color: ${BLUE_DARK}; border: 1px solid ${BLUE}; color: ${ON_BLUE_DARK}; }

QPushButton#callBtn {
    background-color: ${BLUE_DARK};
    color: ${ON_BLUE_DARK};
    border: none;
    font-weight: ${WEIGHT_BOLD};
}
QPushButton#callBtn:hover { background-color: ${BLUE}; color: ${ON_BLUE}; }

QPushButton#putBtn {
    background-color: ${PURPLE_DARK};
    color: ${ON_PURPLE_DARK};
    border: none;
    font-weight: ${WEIGHT_BOLD};
}
QPushButton#putBtn:hover:enabled { background-color: ${PURPLE}; color: ${ON_PURPLE}; }

QPushButton#exitBtn {
    background-color: ${YELLOW};
    color: ${ON_YELLOW};
    border: none;
    font-weight: ${WEIGHT_BOLD};
}
QPushButton#exitBtn:hover:enabled { background-color: ${YELLOW_BRIGHT}; color: ${ON_YELLOW_BRIGHT}; }

QPushButton#connectionBtn {
    background-color: ${BG_CARD};
    color: ${TEXT_DIM};
    border: ${SEPARATOR}px solid ${BORDER};
    font-weight: ${WEIGHT_MEDIUM};
}
QPushButton#connectionBtnConnected {
    background-color: ${CONNECTED_FILL};
    color: ${CONNECTED_TEXT};
    border: 1px solid ${CONNECTED_EDGE};
    font-weight: ${WEIGHT_SEMIBOLD};
}
QPushButton#connectionBtnDisconnected {
    background-color: ${DISCONNECTED_FILL};
    color: ${DISCONNECTED_TEXT};
    border: 1px solid ${DISCONNECTED_EDGE};
    font-weight: ${WEIGHT_SEMIBOLD};
}

QPushButton#startBtn:disabled, QPushButton#stopBtn:disabled, QPushButton#strategyBtn:disabled,
QPushButton#callBtn:disabled, QPushButton#putBtn:disabled, QPushButton#exitBtn:disabled,
QPushButton#connectionBtn:disabled, QPushButton#connectionBtnConnected:disabled,
QPushButton#connectionBtnDisconnected:disabled {
    background-color: ${BG_CARD};
    color: ${TEXT_DISABLED};
    border: 1px solid ${BORDER_DIM};
}

QProgressBar {
    border: ${SEPARATOR}px solid ${BORDER_DIM};
    border-radius: ${RADIUS_MD}px;
    background-color: ${BG_CARD};
    text-align: center;
    color: ${TEXT_MAIN};
    font-size: ${SIZE_XS}pt;
    font-weight: ${WEIGHT_SEMIBOLD};
    min-height: ${PROGRESS_MD}px;
    max-height: ${PROGRESS_LG}px;
}
QProgressBar::chunk {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 ${BLUE_DARK}, stop:1 ${BLUE});
    border-radius: ${RADIUS_MD}px;
}

QLabel {
    color: ${TEXT_MAIN};
    font-size: ${SIZE_BODY}pt;
    background: transparent;
}

QSplitter::handle {
    background-color: ${BORDER_DIM};
}
QSplitter::handle:horizontal {
    width: ${SPLITTER}px;
}
QSplitter::handle:vertical {
    height: ${SPLITTER}px;
}
QSplitter::handle:hover {
    background-color: ${BLUE};
}

QCheckBox, QRadioButton {
    color: ${TEXT_MAIN};
    font-size: ${SIZE_BODY}pt;
    spacing: ${GAP_SM}px;
    background: transparent;
}
QCheckBox:disabled, QRadioButton:disabled {
    color: ${TEXT_DISABLED};
}
QCheckBox::indicator, QRadioButton::indicator {
    width: ${ICON_MD}px;
    height: ${ICON_MD}px;
    border: ${SEPARATOR}px solid ${BORDER};
    background-color: ${BG_INPUT};
}
QCheckBox::indicator {
    border-radius: ${RADIUS_SM}px;
}
QRadioButton::indicator {
    border-radius: ${RADIO_RADIUS}px;
}
QCheckBox::indicator:checked, QRadioButton::indicator:checked {
    background-color: ${BLUE_DARK};
    border: ${SEPARATOR}px solid ${BLUE_DARK};
}
QCheckBox::indicator:hover, QRadioButton::indicator:hover {
    border: ${SEPARATOR}px solid ${BORDER_FOCUS};
}

QFrame[frameShape="4"], QFrame[frameShape="5"] {
    color: ${BORDER};
    background-color: ${BORDER};
}

QListWidget, QListView {
    background-color: ${BG_PANEL};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_BODY}pt;
    outline: none;
}
QListWidget::item, QListView::item {
    padding: ${PAD_SM}px ${PAD_MD}px;
    border-radius: ${RADIUS_SM}px;
    margin: 1px 2px;
}
QListWidget::item:selected, QListView::item:selected {
    background-color: ${BG_SELECTED};
    color: ${TEXT_BRIGHT};
}
QListWidget::item:hover, QListView::item:hover {
    background-color: ${BG_HOVER};
}

QTreeWidget, QTreeView {
    background-color: ${BG_PANEL};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_BODY}pt;
    outline: none;
}
QTreeWidget::item, QTreeView::item {
    padding: ${PAD_XS}px ${PAD_SM}px;
    margin: 0px;
}
QTreeWidget::item:selected, QTreeView::item:selected {
    background-color: ${BG_SELECTED};
    color: ${TEXT_BRIGHT};
}
QTreeWidget::item:hover, QTreeView::item:hover {
    background-color: ${BG_HOVER};
}

QDialog {
    background-color: ${BG_MAIN};
    border-radius: ${RADIUS_LG}px;
}

QDockWidget {
    color: ${TEXT_MAIN};
    font-size: ${SIZE_SM}pt;
    font-weight: ${WEIGHT_SEMIBOLD};
}
QDockWidget::title {
    background-color: ${BG_CARD};
    border-bottom: ${SEPARATOR}px solid ${BORDER};
    padding: ${PAD_SM}px ${PAD_MD}px;
}

QToolButton {
    background-color: ${BG_CARD};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_MD}px;
    font-size: ${SIZE_BODY}pt;
    min-height: ${BTN_HEIGHT_SM}px;
}
QToolButton:hover {
    background-color: ${BG_HOVER};
    border: ${SEPARATOR}px solid ${BORDER_STRONG};
}
QToolButton:pressed {
    background-color: ${BG_MAIN};
}

QWizard, QWizardPage {
    background-color: ${BG_MAIN};
}

QMessageBox {
    background-color: ${BG_MAIN};
}
QMessageBox QLabel {
    color: ${TEXT_MAIN};
    font-size: ${SIZE_BODY}pt;
}
)QSS";

}  // namespace

// Only builds the text: nothing is installed or emitted here, and no manager state changes. The
// method takes the three active bags, works out the values that no bag holds (two lengths, two
// tinted looks and ten text colours), then fills the template in one pass. Nothing is cached, so a
// sheet built before a theme or density change keeps the old values and has to be built again. The
// Spacing lookups below throw TokenNotFoundError on a missing name, so a renamed ICON_MD or
// ICON_LG stops the build instead of giving a sheet with a wrong size.
QString ThemeManager::_build_app_stylesheet() const {
  // The accessor returns a shared pointer, and holding it in a local keeps this palette alive to
  // the end of the build even if the manager moves on to another one. The three bags are fetched
  // by three separate calls, so they belong together only if no theme or density change runs
  // between them; building on the GUI thread, where changes are made, gives that. Take each bag
  // once and use the local throughout: asking the manager again further down could mix colours of
  // two themes in one sheet.
  const auto c = palette();
  // No value is derived from the typography bag; it is fetched only to feed the template. Its
  // entries differ in whether they bring their unit, and the template follows that: sizes are bare
  // whole numbers, so the sheet writes "${SIZE_BODY}pt" and gets 10pt at normal density, while
  // LETTER_CAPS is already "0.8px" and the weights are complete words or numbers, so they stand
  // alone. FONT_UI sits inside quotes in the sheet and must therefore stay a single family name; a
  // comma-separated list such as FONT_MONO would be read as one long name.
  const auto ty = typography();
  // Spacing values are whole pixels, so the two lengths derived from them use integer arithmetic.
  // ICON_MD is 14, 16 or 18 for compact, normal and relaxed, which gives a radio radius of 7, 8 or
  // 9; an odd size such as 15 would give 7, never more than half the indicator. ICON_LG is 16, 20
  // or 24, which gives a scroller width of 40, 48 or 56 for the pair of buttons. Both results are
  // bare numbers because the template adds the px itself, so a unit added here would appear twice.
  const auto sp = spacing();
  // Radio indicators are round: half the indicator, rounded down.
  const std::string radio_radius = std::to_string((*sp)["ICON_MD"] / 2);
  // The two scroll buttons of a tab bar, each a large icon with a little room.
  const std::string tab_scroller = std::to_string(2 * ((*sp)["ICON_LG"] + 4));
  // The connection button is a tint of green or red over the card colour of
  // its neighbours, its text a shade that reads on it.
  const QColor ground(QString::fromStdString((*c)["BG_CARD"]));
  // The result supplies three colours, fill, text and edge, which become the CONNECTED_ names of
  // the sheet. The strength 0x22 is 34 where the solid fills below pass 0xff, or 255, so about
  // 0.13 of full. QColor reads the "#rrggbb" notation but not the "rgba(...)" text that the glow
  // tokens use, so the token named here must be a plain hex colour: GREEN works, while GREEN_GLOW
  // would give an invalid colour. The same holds for BG_CARD, from which the ground is made.
  const TintedLook on = tinted_look(QColor(QString::fromStdString((*c)["GREEN"])), 0x22, ground);
  // The same strength and ground as for the connected look, so that the two states differ in the
  // base colour alone; change either argument in both calls or the two buttons stop matching. The
  // sheet tells the states apart by object name: connectionBtnConnected and
  // connectionBtnDisconnected take these tinted colours, while plain connectionBtn uses the
  // ordinary card, dim text and border tokens and needs nothing from here. When any of the three
  // is disabled, the shared :disabled rule replaces its fill, text and border, so the tints show
  // on enabled buttons only.
  const TintedLook off = tinted_look(QColor(QString::fromStdString((*c)["RED"])), 0x22, ground);
  // QColor::name() without an argument writes "#rrggbb" and leaves the alpha channel out, so green
  // from the dark palette comes back as "#10b981". That suits these looks only as long as their
  // colours are already mixed with the ground: a colour that still relied on its alpha would come
  // out at full strength in the sheet. The text is turned into a std::string because the bags and
  // the extra values handed to fill_tokens are standard strings, and Qt's own string type returns
  // only with the finished sheet.
  const auto hex = [](const QColor& colour) { return colour.name().toStdString(); };
  // The action buttons are solid fills: their text, at rest and on hover, is
  // the inverse text shaded to read on the fill, named after the fill.
  const auto inverse_on = [&c, &ground](const char* fill) {
    // Full strength, 0xff, makes the fill the token's own colour, so the text is judged against
    // what the button really shows. The search starts from TEXT_INVERSE, which is "#0a0e1a" in the
    // dark theme and "#ffffff" in the light one; for GREEN that means near-black on "#10b981" or
    // white on "#059669", shaded where needed. Only the text colour is kept, since the sheet takes
    // the fill straight from its token. The lambda holds the palette pointer and the ground by
    // reference, so it must not outlive this function.
    return tinted_look(QColor(QString::fromStdString((*c)[fill])), 0xff, ground, 0xff,
                       QColor(QString::fromStdString((*c)["TEXT_INVERSE"])))
        .text.name()
        .toStdString();
  };
  // The bags are passed by dereferencing the three locals, which keep them alive until the call
  // returns. The list after them adds eighteen names that no bag defines, and each must match its
  // placeholder in the template letter for letter. An ON_ name is the fill's token with that
  // prefix, so a button that gets a new fill needs both a new entry here and the matching colour
  // line in its rule. Pressed rules go back to the resting fill and so reuse the resting text:
  // startBtn uses ON_GREEN at rest and pressed, and ON_GREEN_BRIGHT on hover.
  return fill_tokens(APP_STYLESHEET, TokenSources{*c, *ty, *sp},
                     {{"RADIO_RADIUS", radio_radius},
                      {"TAB_SCROLLER_W", tab_scroller},
                      {"ON_GREEN", inverse_on("GREEN")},
                      {"ON_GREEN_BRIGHT", inverse_on("GREEN_BRIGHT")},
                      {"ON_RED", inverse_on("RED")},
                      {"ON_RED_BRIGHT", inverse_on("RED_BRIGHT")},
                      {"ON_BLUE_DARK", inverse_on("BLUE_DARK")},
                      {"ON_BLUE", inverse_on("BLUE")},
                      {"ON_PURPLE_DARK", inverse_on("PURPLE_DARK")},
                      {"ON_PURPLE", inverse_on("PURPLE")},
                      {"ON_YELLOW", inverse_on("YELLOW")},
                      {"ON_YELLOW_BRIGHT", inverse_on("YELLOW_BRIGHT")},
                      {"CONNECTED_FILL", hex(on.fill)},
                      {"CONNECTED_TEXT", hex(on.text)},
                      {"CONNECTED_EDGE", hex(on.edge)},
                      {"DISCONNECTED_FILL", hex(off.fill)},
                      {"DISCONNECTED_TEXT", hex(off.text)},
                      {"DISCONNECTED_EDGE", hex(off.edge)}});
}

}  // namespace kestrelvane
