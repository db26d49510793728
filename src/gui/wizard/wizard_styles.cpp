/*
 * Builds the wizard's Qt style sheets as strings: the public functions hold templates with ${...}
 * placeholders and fill them through fill_active_tokens, adding values of their own where a colour
 * or size must be worked out first. Text on a coloured fill goes through tinted_look, by way of
 * wizard_solid or wizard_note_look, and comes back as a pair of fill and text that wizard_hex
 * turns into strings. Nothing is kept between calls, so a sheet already set on a widget holds the
 * old colours until its function is called again and the result is set anew.
 */
#include "gui/wizard/wizard_styles.h"

#include <string>
#include <utility>

#include <QColor>

#include "gui/contrast.h"
#include "gui/theme_manager.h"
#include "gui/token_template.h"

namespace kestrelvane::wizard_styles {
namespace {

std::string wizard_colour(const char* token) { return (*theme_manager().palette())[token]; }
QColor wizard_qcolour(const char* token) { return QColor(QString::fromStdString(wizard_colour(token))); }
// name() gives #rrggbb without the alpha, so any transparency left in the colour is lost here.
std::string wizard_hex(const QColor& colour) { return colour.name().toStdString(); }

// A solid button's fill and a text that reads on it.
TintedLook wizard_solid(const char* fill, const char* text) {
  // 0xff makes the fill fully opaque, unlike the faint tints of wizard_note_look.
  return tinted_look(wizard_qcolour(fill), 0xff, wizard_qcolour("BG_MAIN"), 0xff, wizard_qcolour(text));
}

// A note tinted with `tint` over the group box it stands in, its text `text` shaded to read.
TintedLook wizard_note_look(const char* tint, int alpha, const char* text) {
  return tinted_look(wizard_qcolour(tint), alpha, wizard_qcolour("BG_PANEL"), 0x44, wizard_qcolour(text));
}

}  // namespace

// The plain QPushButton rules give every button its size, padding and go colours; the
// #cancelButton and #backButton rules outrank them by object name and replace only the colours. A
// button without one of those names therefore looks like a go button.
QString wizard() {
  // Each button's text, at rest and on hover, is shaded to read on its fill.
  const TintedLook go = wizard_solid("GREEN", "TEXT_INVERSE"), go_hover = wizard_solid("GREEN_BRIGHT", "TEXT_INVERSE");
  const TintedLook cancel = wizard_solid("RED", "TEXT_INVERSE"), cancel_hover = wizard_solid("RED_BRIGHT", "TEXT_INVERSE");
  const TintedLook back = wizard_solid("BG_HOVER", "TEXT_INVERSE"), back_hover = wizard_solid("BORDER", "TEXT_INVERSE");
  // Names such as GO_BG are placeholders of this sheet alone; their values come from the list
  // after the template, and each one used above needs its entry there.
  return fill_active_tokens(
      "QWizard, QWizardPage { background-color: ${BG_MAIN}; }"
      "QLabel { color: ${TEXT_MAIN}; }"
      "QLabel#subTitleLabel { color: ${TEXT_DIM}; }"
      "QPushButton { background-color: ${GO_BG}; color: ${GO_FG}; border: none; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_LG}px; font-weight: ${WEIGHT_BOLD}; "
      "font-size: ${SIZE_BODY}pt; min-width: 90px; min-height: ${BTN_HEIGHT_MD}px; }"
      "QPushButton:hover { background-color: ${GO_HOVER_BG}; color: ${GO_HOVER_FG}; }"
      "QPushButton:disabled { background-color: ${BG_HOVER}; color: ${TEXT_DISABLED}; }"
      "QPushButton#cancelButton { background-color: ${CANCEL_BG}; color: ${CANCEL_FG}; }"
      "QPushButton#cancelButton:hover { background-color: ${CANCEL_HOVER_BG}; color: ${CANCEL_HOVER_FG}; }"
      "QPushButton#backButton { background-color: ${BACK_BG}; color: ${BACK_FG}; }"
      "QPushButton#backButton:hover { background-color: ${BACK_HOVER_BG}; color: ${BACK_HOVER_FG}; }"
      "QFrame { border: none; }",
      {{"GO_BG", wizard_hex(go.fill)}, {"GO_FG", wizard_hex(go.text)},
       {"GO_HOVER_BG", wizard_hex(go_hover.fill)}, {"GO_HOVER_FG", wizard_hex(go_hover.text)},
       {"CANCEL_BG", wizard_hex(cancel.fill)}, {"CANCEL_FG", wizard_hex(cancel.text)},
       {"CANCEL_HOVER_BG", wizard_hex(cancel_hover.fill)}, {"CANCEL_HOVER_FG", wizard_hex(cancel_hover.text)},
       {"BACK_BG", wizard_hex(back.fill)}, {"BACK_FG", wizard_hex(back.text)},
       {"BACK_HOVER_BG", wizard_hex(back_hover.fill)}, {"BACK_HOVER_FG", wizard_hex(back_hover.text)}});
}

// The title is placed in the margin (subcontrol-origin: margin), so margin-top is what makes room
// for it above the border; without it the title would run into the frame.
QString group_box() {
  return fill_active_tokens(
      "QGroupBox { color: ${TEXT_MAIN}; border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_LG}px; "
      "margin-top: ${PAD_LG}px; font-weight: ${WEIGHT_BOLD}; font-size: ${SIZE_LG}pt; "
      "background-color: ${BG_PANEL}; padding-top: ${PAD_SM}px; }"
      "QGroupBox::title { subcontrol-origin: margin; left: ${PAD_LG}px; padding: 0 ${PAD_MD}px; color: ${BLUE}; }");
}

// Bare declarations without a selector, meant to be set on the label itself. Labels given the same
// `min_width` start their fields at the same x in a form.
QString form_label(int min_width) {
  return fill_active_tokens(
      "color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; font-weight: ${WEIGHT_BOLD}; padding-right: ${PAD_MD}px; "
      "min-width: ${W}px; background: transparent;",
      {{"W", std::to_string(min_width)}});
}

QString input(bool hover_focus) {
  QString css = fill_active_tokens(
      "QLineEdit, QSpinBox, QDoubleSpinBox, QComboBox { background-color: ${BG_HOVER}; color: ${TEXT_MAIN}; "
      "border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; "
      "font-size: ${SIZE_BODY}pt; min-height: ${INPUT_HEIGHT}px; }"
      "QLineEdit:disabled, QSpinBox:disabled, QComboBox:disabled { background-color: ${BG_PANEL}; "
      "color: ${TEXT_DISABLED}; }"
      "QComboBox QAbstractItemView { background-color: ${BG_HOVER}; color: ${TEXT_MAIN}; "
      "selection-background-color: ${BG_SELECTED}; }");
  // Changes the border's colour but not its width, so the list does not shift under the mouse.
  if (hover_focus) css += fill_active_tokens("QComboBox:hover { border-color: ${BORDER_FOCUS}; }");
  return css;
}

// The minimum height is INPUT_HEIGHT less 8, held at 0 or more: 32 gives 24px, while 6 gives 0px
// and not a negative length.
QString credential_edit() {
  return fill_active_tokens(
      "QLineEdit { background-color: ${BG_HOVER}; color: ${TEXT_MAIN}; border: ${SEPARATOR}px solid ${BORDER}; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; font-size: ${SIZE_BODY}pt; "
      "min-height: ${H}px; selection-background-color: ${BG_SELECTED}; }"
      "QLineEdit:hover { border-color: ${BORDER_FOCUS}; }"
      "QLineEdit:focus { border-color: ${BORDER_FOCUS}; background-color: ${BG_HOVER}; }"
      "QLineEdit:disabled { background-color: ${BG_PANEL}; color: ${TEXT_DISABLED}; }",
      {{"H", std::to_string(std::max(0, (*theme_manager().spacing())["INPUT_HEIGHT"] - 8))}});
}

// Once the drop-down is styled, Qt no longer draws its native arrow, so the sheet names an image
// of its own. The arrow needs 12px plus a 10px margin, 22px in all, and the drop-down is twice
// ICON_LG wide: an ICON_LG of 16 gives 32px.
QString broker_list() {
  return fill_active_tokens(
      "QComboBox { background-color: ${BG_HOVER}; color: ${TEXT_MAIN}; border: ${SEPARATOR}px solid ${BORDER}; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; font-size: ${SIZE_BODY}pt; "
      "min-height: ${INPUT_HEIGHT}px; }"
      "QComboBox:hover { border-color: ${BORDER_FOCUS}; }"
      "QComboBox::drop-down { border: none; width: ${W}px; }"
      "QComboBox::down-arrow { image: url(:/theme/arrow-down-on.png); width: 12px; height: 12px; "
      "margin-right: 10px; }"
      "QComboBox QAbstractItemView { background-color: ${BG_HOVER}; color: ${TEXT_MAIN}; "
      "border: ${SEPARATOR}px solid ${BORDER}; selection-background-color: ${BG_SELECTED}; "
      "selection-color: ${TEXT_MAIN}; padding: ${PAD_SM}px 0; }"
      "QComboBox QAbstractItemView::item { padding: ${PAD_SM}px ${PAD_MD}px; min-height: ${ROW_HEIGHT}px; }",
      {{"W", std::to_string(2 * (*theme_manager().spacing())["ICON_LG"])}});
}

namespace {

// Shared by check boxes and radio buttons, which differ only in widget name and corner radius.
// `radius` must bring its unit, as the template adds none after ${R}. The hover rule stands after
// the checked one and is equally specific, so a ticked box under the mouse keeps its green fill
// but takes the focus border.
QString indicator_css(const char* widget, const QString& radius) {
  return fill_active_tokens(
      std::string(widget) +
          " { color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; spacing: ${GAP_MD}px; background: transparent; }" +
          widget + "::indicator { width: ${ICON_LG}px; height: ${ICON_LG}px; border: ${SEPARATOR}px solid ${BORDER}; "
          "background-color: ${BG_HOVER}; border-radius: ${R}; }" +
          widget + "::indicator:checked { background-color: ${GREEN}; border: ${SEPARATOR}px solid ${GREEN_BRIGHT}; }" +
          widget + "::indicator:hover { border-color: ${BORDER_FOCUS}; }",
      {{"R", radius.toStdString()}});
}

}  // namespace

// The radius token is filled in first, so that indicator_css receives a finished length.
QString check_box() { return indicator_css("QCheckBox", fill_active_tokens("${RADIUS_SM}px")); }

// Half the indicator's width as radius rounds the square into a disc; the division is in whole
// pixels, so 16 gives 8px and 15 gives 7px.
QString radio_button() {
  return indicator_css("QRadioButton", QString::number((*theme_manager().spacing())["ICON_LG"] / 2) + "px");
}

// `background_token` is a palette key, not a colour. The rule matches only a frame whose object
// name is framedStrip, which keeps it off frames nested inside.
QString framed_strip(const char* background_token) {
  return fill_active_tokens(
      "QFrame#framedStrip { border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_LG}px; "
      "background-color: ${BG}; }",
      {{"BG", wizard_colour(background_token)}});
}

QString note(bool italic) {
  return fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt; background: transparent; ${I}",
                            {{"I", italic ? "font-style: italic;" : ""}});
}

// Both arguments are keys into the spacing table, not pixel values, despite the first one's name.
// The left bar uses BLUE as it is, while the text uses the shade worked out for BG_ROW_B.
QString info_note(const char* border_token_px, const char* radius_token) {
  const TintedLook look = wizard_solid("BG_ROW_B", "BLUE");
  return fill_active_tokens(
      "color: ${FG}; font-size: ${SIZE_SM}pt; background-color: ${BG}; border-radius: ${R}px; "
      "padding: ${PAD_MD}px; margin-top: ${PAD_XS}px; border-left: ${B}px solid ${BLUE};",
      {{"R", std::to_string((*theme_manager().spacing())[radius_token])},
       {"B", std::to_string((*theme_manager().spacing())[border_token_px])},
       {"FG", wizard_hex(look.text)},
       {"BG", wizard_hex(look.fill)}});
}

QString live_warning() {
  // An alpha of 0x1a is 26 of 255, about a tenth, so the panel colour dominates and RED only tints
  // it. The bar keeps the unshaded RED_BRIGHT.
  const TintedLook look = wizard_note_look("RED", 0x1a, "RED_BRIGHT");
  return fill_active_tokens(
      "color: ${FG}; font-size: ${SIZE_SM}pt; font-weight: bold; padding: ${PAD_MD}px; "
      "background-color: ${T}; border-radius: ${RADIUS_MD}px; border-left: ${PAD_SM}px solid ${RED_BRIGHT};",
      {{"T", wizard_hex(look.fill)}, {"FG", wizard_hex(look.text)}});
}

// Built like live_warning() but in yellow and at normal weight, so the two notes keep the same
// shape.
QString yellow_note() {
  const TintedLook look = wizard_note_look("YELLOW", 0x1a, "YELLOW_BRIGHT");
  return fill_active_tokens(
      "color: ${FG}; font-size: ${SIZE_SM}pt; padding: ${PAD_MD}px; background-color: ${T}; "
      "border-radius: ${RADIUS_MD}px; border-left: ${PAD_SM}px solid ${YELLOW_BRIGHT};",
      {{"T", wizard_hex(look.fill)}, {"FG", wizard_hex(look.text)}});
}

// The 60px radius is fixed and does not follow the density: it makes a circle only on a frame of
// 120 by 120 pixels.
QString icon_circle() {
  return fill_active_tokens(
      "QFrame#iconContainer { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 ${GREEN}, "
      "stop:1 ${GREEN_BRIGHT}); border-radius: 60px; }"
      "QLabel { color: ${TEXT_INVERSE}; font-size: 60px; background: transparent; }");
}

QString info_card() {
  return fill_active_tokens(
      "QFrame#infoCard { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER}; "
      "border-radius: ${RADIUS_LG}px; }");
}

}  // namespace kestrelvane::wizard_styles
