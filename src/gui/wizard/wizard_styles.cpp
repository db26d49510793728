#include "gui/wizard/wizard_styles.h"

#include <string>

#include "gui/popups/popup_kit.h"
#include "gui/theme_manager.h"
#include "gui/token_template.h"

namespace kestrelvane::wizard_styles {
namespace {

std::string wizard_colour(const char* token) { return (*theme_manager().palette())[token]; }

}  // namespace

QString wizard() {
  return fill_active_tokens(
      "QWizard, QWizardPage { background-color: ${BG_MAIN}; }"
      "QLabel { color: ${TEXT_MAIN}; }"
      "QLabel#subTitleLabel { color: ${TEXT_DIM}; }"
      "QPushButton { background-color: ${GREEN}; color: ${TEXT_INVERSE}; border: none; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_LG}px; font-weight: ${WEIGHT_BOLD}; "
      "font-size: ${SIZE_BODY}pt; min-width: 90px; min-height: ${BTN_HEIGHT_MD}px; }"
      "QPushButton:hover { background-color: ${GREEN_BRIGHT}; }"
      "QPushButton:disabled { background-color: ${BG_HOVER}; color: ${TEXT_DISABLED}; }"
      "QPushButton#cancelButton { background-color: ${RED}; }"
      "QPushButton#cancelButton:hover { background-color: ${RED_BRIGHT}; }"
      "QPushButton#backButton { background-color: ${BG_HOVER}; }"
      "QPushButton#backButton:hover { background-color: ${BORDER}; }"
      "QFrame { border: none; }");
}

QString group_box() {
  return fill_active_tokens(
      "QGroupBox { color: ${TEXT_MAIN}; border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_LG}px; "
      "margin-top: ${PAD_LG}px; font-weight: ${WEIGHT_BOLD}; font-size: ${SIZE_LG}pt; "
      "background-color: ${BG_PANEL}; padding-top: ${PAD_SM}px; }"
      "QGroupBox::title { subcontrol-origin: margin; left: ${PAD_LG}px; padding: 0 ${PAD_MD}px; color: ${BLUE}; }");
}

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
  if (hover_focus) css += fill_active_tokens("QComboBox:hover { border-color: ${BORDER_FOCUS}; }");
  return css;
}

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

QString check_box() { return indicator_css("QCheckBox", fill_active_tokens("${RADIUS_SM}px")); }

QString radio_button() {
  return indicator_css("QRadioButton", QString::number((*theme_manager().spacing())["ICON_LG"] / 2) + "px");
}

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

QString info_note(const char* border_token_px, const char* radius_token) {
  return fill_active_tokens(
      "color: ${BLUE}; font-size: ${SIZE_SM}pt; background-color: ${BG_ROW_B}; border-radius: ${R}px; "
      "padding: ${PAD_MD}px; margin-top: ${PAD_XS}px; border-left: ${B}px solid ${BLUE};",
      {{"R", std::to_string((*theme_manager().spacing())[radius_token])},
       {"B", std::to_string((*theme_manager().spacing())[border_token_px])}});
}

QString live_warning() {
  return fill_active_tokens(
      "color: ${RED_BRIGHT}; font-size: ${SIZE_SM}pt; font-weight: bold; padding: ${PAD_MD}px; "
      "background-color: ${T}; border-radius: ${RADIUS_MD}px; border-left: ${PAD_SM}px solid ${RED_BRIGHT};",
      {{"T", tint(wizard_colour("RED"), "1a").toStdString()}});
}

QString yellow_note() {
  return fill_active_tokens(
      "color: ${YELLOW_BRIGHT}; font-size: ${SIZE_SM}pt; padding: ${PAD_MD}px; background-color: ${T}; "
      "border-radius: ${RADIUS_MD}px; border-left: ${PAD_SM}px solid ${YELLOW_BRIGHT};",
      {{"T", tint(wizard_colour("YELLOW"), "1a").toStdString()}});
}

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
