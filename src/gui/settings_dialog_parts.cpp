/*
 * Builds style sheet strings and small widgets from the theme as it stands at the call. The sheets
 * come back as finished text with the token values already filled in, so a widget keeps its old
 * colours after a theme change until its sheet is built and set again. The status line takes its
 * colour through the contrast helpers, which look up tokens in the palette and shade the text
 * against its ground.
 */
#include "gui/settings_dialog_parts.h"

#include <QColor>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>

#include "gui/contrast.h"
#include "gui/dialog_base.h"
#include "gui/theme_manager.h"
#include "gui/token_template.h"

namespace kestrelvane {

// The content's rule is tied to its object name, so its children don't inherit the transparent
// background; any name the content had before is replaced. The scroll area takes ownership of the
// content and stretches it to its own width. With no horizontal bar, content whose minimum width
// is larger gets cut off.
QScrollArea* transparent_scroll(QWidget* content) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  content->setObjectName("tabContent");
  content->setStyleSheet("QWidget#tabContent { background: transparent; }");
  area->setWidget(content);
  return area;
}

QString settings_tab_style() {
  return fill_active_tokens(
      "QTabWidget::pane { border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_MD}px; "
      "background-color: ${BG_PANEL}; margin-top: ${PAD_SM}px; }"
      "QTabBar::tab { background-color: ${BG_HOVER}; color: ${TEXT_DIM}; padding: ${PAD_SM}px ${PAD_XL}px; "
      "min-width: 130px; border: ${SEPARATOR}px solid ${BORDER}; border-bottom: none; "
      "border-top-left-radius: ${RADIUS_SM}px; border-top-right-radius: ${RADIUS_SM}px; "
      "font-size: ${SIZE_BODY}pt; margin-right: ${PAD_XS}px; }"
      "QTabBar::tab:selected { background-color: ${BG_PANEL}; color: ${TEXT_MAIN}; font-weight: ${WEIGHT_BOLD}; "
      "border-bottom: ${PAD_XS}px solid ${BLUE}; }"
      "QTabBar::tab:hover:!selected { background-color: ${BORDER}; color: ${TEXT_MAIN}; }");
}

// name() gives "#rrggbb", so an alpha value in the colour is lost.
std::string readable_on_token(const QColor& text, const char* ground_token) {
  const auto palette = theme_manager().palette();
  return readable_on(text, QColor(QString::fromStdString((*palette)[ground_token]))).name().toStdString();
}

std::string readable_on_token(const char* text_token, const char* ground_token) {
  return readable_on_token(QColor(QString::fromStdString((*theme_manager().palette())[text_token])), ground_token);
}

// "RED" gives bold text in RED, shaded against BG_HOVER; null gives TEXT_DIM and leaves the weight
// out.
QString status_line_style(const char* colour_token) {
  return fill_active_tokens(
      "QLabel { color: ${C}; font-size: ${SIZE_SM}pt; padding: ${PAD_SM}px; background-color: ${BG_HOVER}; "
      "border-radius: ${RADIUS_MD}px; ${W} }",
      // The outcome's colour, shaded where it must be to read on the line's fill.
      {{"C", readable_on_token(colour_token ? colour_token : "TEXT_DIM", "BG_HOVER")},
       {"W", colour_token ? fill_active_tokens("font-weight: ${WEIGHT_BOLD};").toStdString() : std::string()}});
}

// The card has no parent yet, so the caller must place it in a layout or delete it. Plain text
// format shows any markup in the body literally.
QWidget* info_card(const QString& title, const QString& body) {
  auto* card = new ModernCard(nullptr, false);
  auto* layout = new QVBoxLayout(card);
  layout->setSpacing((*theme_manager().spacing())["GAP_SM"]);
  auto* t = new QLabel(title);
  t->setStyleSheet(fill_active_tokens("color: ${TEXT_MAIN}; font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_BOLD};"));
  auto* b = new QLabel(body);
  b->setWordWrap(true);
  b->setTextFormat(Qt::PlainText);
  b->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt;"));
  layout->addWidget(t);
  layout->addWidget(b);
  return card;
}

}  // namespace kestrelvane
