/*
 * Builds a popup panel for picking the colour scheme, the UI density and a confidence threshold.
 * Scheme and density clicks go to the shared theme manager first; the buttons are then marked from
 * what the manager reports, and a signal tells listeners which key was clicked. Theme changes made
 * elsewhere re-mark the buttons through the same highlighting. The threshold lives in the slider
 * alone and is read with get_confidence().
 */
#include "strategy/gui/theme_manager_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "gui/contrast.h"
#include "gui/theme_follow.h"
#include "gui/theme_manager.h"
#include "strategy/gui/editor_kit.h"

namespace kestrelvane {

namespace se = strategy_editor;

namespace {

using se::font_size;
using se::space;

// Shared by the slider and the selected scheme button so that the two match. It is looked up on
// each call, so a restyle after a theme change picks up the new colour.
QString scheme_colour() { return se::color("ACCENT", "BLUE"); }

}  // namespace

ThemeManagerPanel::ThemeManagerPanel(QWidget* parent) : QFrame(parent, Qt::Popup) {
  setObjectName("themePanel");
  setFixedWidth(300);
  // Every look follows the theme: the panel is open while its own buttons
  // change it.
  follow_sheet(this, [] {
    return QString("QFrame#themePanel { background: %1; border: 1px solid %2; border-radius: %3px; }"
                   "QLabel { background: transparent; border: none; }")
        .arg(se::color("BG_PANEL"), se::color("BORDER_FOCUS"))
        .arg(space("RADIUS_LG", 8));
  });
  auto* col = new QVBoxLayout(this);
  const int margin = space("PAD_XL", 16);
  col->setContentsMargins(margin, margin, margin, margin);
  col->setSpacing(space("GAP_LG", 12));

  auto* header = new QLabel("⚙  Theme Manager", this);
  follow_sheet(header, [] {
    return QString("color: %1; font-size: %2pt; font-weight: bold; border-bottom: 1px solid %3; "
                   "padding-bottom: 6px;")
        .arg(se::color("TEXT_MAIN"))
        .arg(font_size("SIZE_LG", 13))
        .arg(se::color("BORDER"));
  });
  col->addWidget(header);

  // Fills one row and records each button under its key in the given vector, which highlight()
  // later walks. The reference captures are fine because the helper runs only inside this
  // constructor.
  auto button_row = [&](std::vector<Choice>& into, const std::vector<std::pair<QString, QString>>& items,
                        void (ThemeManagerPanel::*handler)(const QString&)) {
    auto* row = new QHBoxLayout();
    row->setSpacing(space("GAP_MD", 8));
    for (const auto& [key, text] : items) {
      auto* b = new QPushButton(text, this);
      b->setCheckable(true);
      b->setCursor(Qt::PointingHandCursor);
      b->setMinimumHeight(30);
      // The click handler outlives this loop, so it captures its own copy of the key.
      const QString k = key;
      connect(b, &QPushButton::clicked, this, [this, handler, k] { (this->*handler)(k); });
      row->addWidget(b);
      into.push_back({key, b});
    }
    col->addLayout(row);
  };

  col->addWidget(se::section_label("COLOR SCHEME", this));
  button_row(schemes_, {{"dark", "◐  Dark"}, {"light", "○  Light"}}, &ThemeManagerPanel::on_scheme);
  col->addWidget(se::section_label("UI DENSITY", this));
  button_row(densities_, {{"compact", "Compact"}, {"normal", "Normal"}, {"relaxed", "Relaxed"}},
             &ThemeManagerPanel::on_density);

  col->addWidget(se::section_label("DEFAULT CONFIDENCE THRESHOLD", this));
  auto* slider_row = new QHBoxLayout();
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setRange(0, 100);
  // Set before valueChanged is connected, so the label does not follow this call; its starting
  // text "0.60" has to be kept equal to 60 by hand.
  slider_->setValue(60);
  follow_sheet(slider_, [] {
    // The handle is 14px on a 4px groove, so a margin of -5px above and below centres it: 4 + 5 +
    // 5 = 14.
    return QString("QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                   "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
                   "QSlider::handle:horizontal { background: %2; width: 14px; height: 14px; "
                   "margin: -5px 0; border-radius: 7px; }")
        .arg(se::color("BORDER"), scheme_colour());
  });
  value_ = new QLabel("0.60", this);
  value_->setMinimumWidth(40);
  follow_sheet(value_, [] {
    const QColor accent(se::color("ACCENT", "YELLOW"));
    return QString("color: %1; font-size: %2pt; font-weight: bold;")
        .arg(readable_on(accent, QColor(se::color("BG_PANEL"))).name())
        .arg(font_size("SIZE_LG", 13));
  });
  slider_row->addWidget(slider_, 1);
  slider_row->addWidget(value_);
  col->addLayout(slider_row);
  // Two fixed decimals keep the text in step with the slider's whole percents: 5 shows as "0.05".
  connect(slider_, &QSlider::valueChanged, this,
          [this](int v) { value_->setText(QString::number(v / 100.0, 'f', 2)); });

  save_ = se::styled_button("💾  Save Preferences", "GREEN", "GREEN_BRIGHT", {}, 140);
  save_->setParent(this);
  col->addWidget(save_);
  connect(save_, &QPushButton::clicked, this, [] { theme_manager().save_preference(); });

  // Captures only the panel, so the copy kept for later theme changes stays usable after the
  // constructor returns. It must first run after both button rows are filled, or there would be
  // nothing to mark.
  const auto mark_current = [this] {
    highlight(schemes_, theme_manager().current_theme(), scheme_colour());
    highlight(densities_, theme_manager().current_density(), se::color("BLUE"));
  };
  mark_current();
  // Also when the theme changes elsewhere (the main window's menu).
  follow_theme(this, mark_current);
}

// Maps the slider's 0 to 100 onto 0.0 to 1.0, so 37 gives 0.37.
double ThemeManagerPanel::get_confidence() const { return slider_->value() / 100.0; }

// Returns null for a key that has no button, so callers must check.
QPushButton* ThemeManagerPanel::scheme_button(const QString& key) const {
  for (const auto& c : schemes_)
    if (c.key == key) return c.button;
  return nullptr;
}

QPushButton* ThemeManagerPanel::density_button(const QString& key) const {
  for (const auto& c : densities_)
    if (c.key == key) return c.button;
  return nullptr;
}

// The manager changes before the signal goes out, so a receiver that asks it for colours already
// sees the result.
void ThemeManagerPanel::on_scheme(const QString& key) {
  theme_manager().set_theme(key);
  highlight(schemes_, theme_manager().current_theme(), scheme_colour());
  emit theme_changed(key);
}

void ThemeManagerPanel::on_density(const QString& key) {
  theme_manager().set_density(key);
  highlight(densities_, theme_manager().current_density(), se::color("BLUE"));
  emit density_changed(key);
}

// Also undoes the toggle a checkable button makes on its own when clicked: clicking the current
// choice again leaves it checked. If no key equals the current one, every button ends up
// unchecked.
void ThemeManagerPanel::highlight(std::vector<Choice>& choices, const QString& current, const QString& colour) {
  // The choice's colour on its own tint, and the others' dim text, each at a
  // shade that reads on its ground.
  QColor tinted(colour);
  // 0x33 is 51 of 255, a 20% tint. It is flattened onto the panel's background because the text's
  // contrast has to be judged against the colour actually seen.
  tinted.setAlpha(0x33);
  const QString on_text = readable_on(QColor(colour), composite(tinted, QColor(se::color("BG_PANEL")))).name();
  const QString off_text = readable_on(QColor(se::color("TEXT_DIM")), QColor(se::color("BG_HOVER"))).name();
  const QString on = QString("QPushButton { color: %1; border: 1px solid %2; background: %3; font-weight: bold; "
                             "border-radius: 4px; padding: 4px 8px; }")
                         .arg(on_text, colour, se::tint(colour, 0x33));
  // %2 serves twice: the border colour at rest becomes the background on hover.
  const QString off = QString("QPushButton { color: %1; border: 1px solid %2; background: %3; border-radius: 4px; "
                              "padding: 4px 8px; }"
                              "QPushButton:hover { background: %2; color: %4; }")
                          .arg(off_text, se::color("BORDER"), se::color("BG_HOVER"), se::color("TEXT_MAIN"));
  for (auto& c : choices) {
    const bool selected = c.key == current;
    // setChecked() does not emit clicked, so marking a button cannot call the handlers again.
    c.button->setChecked(selected);
    c.button->setStyleSheet(selected ? on : off);
  }
}

}  // namespace kestrelvane
