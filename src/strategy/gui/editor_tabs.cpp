/*
 * Builds three scrolling tabs of the strategy editor: one for a strategy's name, description and
 * engine settings with its statistics, one listing the known indicators, and one with help texts.
 * The first is the only one that handles a record: load() fills the widgets and counts the
 * statistics from the record given, and collect() reads the editable fields back. The other two
 * build their cards once in the constructor; the indicator tab then only shows or hides them as
 * the filter changes. Each tab puts one sheet on its content widget and picks out the parts by
 * object name, so those names must match the selectors.
 */
#include "strategy/gui/editor_tabs.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "gui/gui_logging.h"
#include "gui/long_line_text_edit.h"
#include "gui/qt_convert.h"
#include "gui/theme_follow.h"
#include "strategy/gui/editor_kit.h"
#include "strategy/indicator_registry.h"
#include "strategy/strategy_manager.h"

namespace kestrelvane {

namespace se = strategy_editor;

namespace {

// The keys looked up in a record's `engine` map for the statistics. The "/ 5" shown beside the
// enabled groups is written out by hand and has to change with this list.
const char* const kGroups[] = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"};
// Shown where a value is missing or not yet loaded.
const QString kNone = "—";

using se::font_size;
using se::space;

// Text of a record field as the user reads it: text as is, other values in
// their printed form, `absent` when missing or null.
QString field_text(const Json& record, const char* key, const QString& absent) {
  // The key is tested first because the const operator[] must not be given a missing one. Stored
  // empty text is returned as empty, not as `absent`.
  if (!record.contains(key) || record[key].is_null()) return absent;
  const Json& v = record[key];
  return to_qstring(v.is_string() ? v.get<std::string>() : py_str(v));
}

// A scroll area that grows its content with the width, never scrolls sideways.
QWidget* make_scroll_content(QScrollArea* area) {
  // Lets the content take the width of the viewport; without it the content would keep its own
  // size, and with the sideways bar off its right edge could be out of reach.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(area);
  // The tabs' sheets select this name, so the background rule hits the content widget alone and
  // does not spread to the widgets inside it.
  content->setObjectName("tabContent");
  area->setWidget(content);
  return content;
}

// Card frames and their labels share one sheet on the tab's content.
QString card_sheet() {
  return QString("QWidget#tabContent { background: %1; }"
                 "QFrame#infoCard { background: %2; border: 1px solid %3; border-radius: %4px; }"
                 "QFrame#infoCard QLabel { background: transparent; border: none; }")
      .arg(se::color("BG_MAIN", "BG_PANEL"), se::color("BG_PANEL"), se::color("BORDER"))
      .arg(space("RADIUS_LG", 8));
}

// The object name is what card_sheet() selects; a frame without it would show no fill, border or
// rounded corners.
QFrame* make_card(QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName("infoCard");
  return card;
}

}  // namespace

// ---------------------------------------------------------------- InfoTab

InfoTab::InfoTab(QWidget* parent) : QScrollArea(parent) {
  auto* content = make_scroll_content(this);
  // Set on the content before its children exist. Qt applies a parent's sheet to children added
  // later too, so the cards below need no sheet of their own.
  follow_sheet(content, [] { return card_sheet(); });
  // Paddings and gaps go into the layouts as plain numbers when the tab is built; unlike the
  // sheets they are not worked out again later.
  const int pad = space("PAD_LG", 12);
  auto* columns = new QHBoxLayout(content);
  const int outer = space("PAD_2XL", 24);
  columns->setContentsMargins(outer, outer, outer, outer);
  columns->setSpacing(space("GAP_XL", 16));

  auto* left = new QVBoxLayout();
  left->setSpacing(space("GAP_XL", 16));
  auto* right = new QVBoxLayout();
  right->setSpacing(space("GAP_XL", 16));
  // Stretch factors 3 and 2 share the width as three fifths and two fifths, as far as the minimum
  // widths inside the columns allow.
  columns->addLayout(left, 3);
  columns->addLayout(right, 2);

  // Details.
  auto* details = make_card(content);
  auto* d = new QVBoxLayout(details);
  d->setContentsMargins(pad, pad, pad, pad);
  d->setSpacing(space("GAP_MD", 8));
  d->addWidget(se::section_label("STRATEGY DETAILS", details));
  d->addWidget(se::accent_label("NAME", "BLUE", details));
  name_ = se::styled_input("e.g. EMA Crossover Strategy", details);
  name_->setMinimumWidth(380);
  d->addWidget(name_);
  d->addWidget(se::accent_label("DESCRIPTION", "BLUE", details));
  description_ = new LongLineTextEdit(details);
  description_->setPlaceholderText("Describe when this strategy fires, market conditions, risk profile…");
  description_->setMaximumHeight(110);
  // A type selector also matches derived classes, so the QPlainTextEdit rules reach this
  // LongLineTextEdit.
  follow_sheet(description_, [] {
    return QString(
               "QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
               "border-radius: %4px; padding: 4px; font-size: %5pt; }"
               "QPlainTextEdit:focus { border: 1px solid %6; }")
        .arg(se::color("BG_INPUT"), se::color("TEXT_MAIN"), se::color("BORDER"))
        .arg(space("RADIUS_MD", 4))
        .arg(font_size("SIZE_BODY", 10))
        .arg(se::color("BORDER_FOCUS"));
  });
  d->addWidget(description_);
  left->addWidget(details);

  // Engine settings.
  auto* engine = make_card(content);
  auto* g = new QGridLayout(engine);
  g->setContentsMargins(pad, pad, pad, pad);
  g->setHorizontalSpacing(space("GAP_LG", 12));
  g->setVerticalSpacing(space("GAP_MD", 8));
  // Spans the four columns that hold the two label and field pairs of the next row.
  g->addWidget(se::section_label("ENGINE SETTINGS", engine), 0, 0, 1, 4);
  // Shared by both labels. It captures nothing, so it can be kept and run after the constructor
  // has ended.
  const auto plain = [] {
    return QString("color: %1; font-size: %2pt;").arg(se::color("TEXT_MAIN")).arg(font_size("SIZE_BODY", 10));
  };
  auto* conflict_label = new QLabel("Conflict Resolution", engine);
  follow_sheet(conflict_label, plain);
  g->addWidget(conflict_label, 1, 0);
  // load() picks an entry by position, 0 for WAIT and 1 for PRIORITY, and collect() stores the
  // shown text, so neither the order nor the wording can change on its own.
  conflict_ = se::styled_combo({"WAIT", "PRIORITY"}, 0, engine);
  conflict_->setFixedWidth(140);
  g->addWidget(conflict_, 1, 1);
  auto* confidence_label = new QLabel("Min Confidence", engine);
  follow_sheet(confidence_label, plain);
  g->addWidget(confidence_label, 1, 2);
  confidence_ = se::styled_spinbox(0.0, 1.0, 0.05, 2, 0.6, engine);
  confidence_->setFixedWidth(80);
  g->addWidget(confidence_, 1, 3);
  // Column 4 holds nothing and takes the spare width, which keeps the labels and fields together
  // on the left.
  g->setColumnStretch(4, 1);
  left->addWidget(engine);
  left->addStretch();

  // Statistics.
  auto* stats = make_card(content);
  auto* s = new QVBoxLayout(stats);
  s->setContentsMargins(pad, pad, pad, pad);
  s->setSpacing(space("GAP_MD", 8));
  s->addWidget(se::section_label("STATISTICS", stats));
  // Adds one line to the card and returns its value label, which the caller keeps so that
  // _recalculate_stats can write to it. The outer lambda may capture by reference because it runs
  // only inside this constructor.
  auto stat_row = [&](const QString& name, const QString& colour) {
    auto* row = new QHBoxLayout();
    auto* label = new QLabel(name, stats);
    follow_sheet(label, [] {
      return QString("color: %1; font-size: %2pt;").arg(se::color("TEXT_DIM")).arg(font_size("SIZE_SM", 9));
    });
    auto* value = new QLabel(kNone, stats);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // `colour` is copied, since this function is kept by the label's styling after stat_row has
    // returned.
    follow_sheet(value, [colour] {
      const TintedLook look = se::tinted(colour, 0x1a);  // over the card
      return QString(
                 "QLabel { color: %1; background: %2; font-size: %3pt; font-weight: bold; "
                 "border-radius: 4px; padding: 2px 8px; }")
          .arg(look.text.name(), look.fill.name())
          .arg(font_size("SIZE_LG", 13));
    });
    row->addWidget(label);
    row->addStretch();
    row->addWidget(value);
    s->addLayout(row);
    s->addWidget(se::make_separator(true, stats));
    return value;
  };
  total_rules_ = stat_row("Total Rules", "BLUE");
  unique_indicators_ = stat_row("Unique Indicators", "PURPLE");
  enabled_groups_ = stat_row("Enabled Groups", "GREEN");
  avg_weight_ = stat_row("Avg Rule Weight", "ACCENT");
  right->addWidget(stats);

  // Metadata.
  auto* meta = make_card(content);
  auto* m = new QVBoxLayout(meta);
  m->setContentsMargins(pad, pad, pad, pad);
  m->setSpacing(space("GAP_MD", 8));
  m->addWidget(se::section_label("METADATA", meta));
  // Laid out like a statistics row, but the value can be selected with the mouse, so a date or
  // slug can be copied.
  auto meta_row = [&](const QString& name) {
    auto* row = new QHBoxLayout();
    auto* label = new QLabel(name + ":", meta);
    follow_sheet(label, [] {
      return QString("color: %1; font-size: %2pt;").arg(se::color("TEXT_DIM")).arg(font_size("SIZE_SM", 9));
    });
    auto* value = new QLabel(kNone, meta);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A fixed-width font comes from the theme's FONT_MONO when it has one, otherwise from the
    // generic "monospace" family.
    follow_sheet(value, [] {
      return QString("color: %1; font-family: %2; font-size: %3pt;")
          .arg(se::color("TEXT_MAIN"))
          .arg(to_qstring(se::ty()->contains("FONT_MONO") ? (*se::ty())["FONT_MONO"] : "monospace"))
          .arg(font_size("SIZE_XS", 8));
    });
    row->addWidget(label);
    row->addStretch();
    row->addWidget(value);
    m->addLayout(row);
    return value;
  };
  created_ = meta_row("Created");
  updated_ = meta_row("Last Saved");
  slug_ = meta_row("Slug / ID");
  right->addWidget(meta);
  right->addStretch();

  // textChanged also fires on setText, not just on typing, so load() raises `changed` when it puts
  // in a different name. A listener that tracks unsaved edits has to allow for that.
  connect(name_, &QLineEdit::textChanged, this, &InfoTab::changed);
  connect(description_, &QPlainTextEdit::textChanged, this, &InfoTab::changed);
}

void InfoTab::load(const Json& record) {
  // An empty or non-map record leaves the tab as it was, with the previous strategy still shown;
  // it does not clear the fields.
  if (!record.is_object() || record.empty()) return;
  name_->setText(field_text(record, "name", ""));
  description_->set_text(field_text(record, "description", ""));
  // An `engine` that is missing or no map becomes an empty one here, so both settings below fall
  // back to their defaults.
  const Json engine = record.contains("engine") && record["engine"].is_object() ? record["engine"] : Json::object();
  // Anything but PRIORITY reads as WAIT, as the engine and the rules tab read it,
  // so a loaded strategy never keeps the previous one's choice.
  const bool priority = engine.contains("conflict_resolution") && engine["conflict_resolution"] == "PRIORITY";
  // The positions follow the order in which the constructor filled the combo.
  conflict_->setCurrentIndex(priority ? 1 : 0);
  double confidence = DEFAULT_MIN_CONFIDENCE;
  if (engine.contains("min_confidence")) {
    const auto v = to_decimal(engine["min_confidence"]);
    // A text or number that gives infinity or NaN keeps the default, as does one that cannot be
    // read. A finite value outside the range is clamped by the spin box: 1.7 shows as 1.00.
    if (v && std::isfinite(*v)) confidence = *v;
  }
  confidence_->setValue(confidence);
  created_->setText(field_text(record, "created_at", kNone));
  updated_->setText(field_text(record, "updated_at", kNone));
  slug_->setText(field_text(record, "slug", kNone));
  // Works from the record and not from the widgets, so the statistics stay as loaded while the
  // fields are edited.
  _recalculate_stats(record);
}

// The result is flat: conflict_resolution and min_confidence stand beside the name, whereas load()
// looks for them under `engine`. It is therefore not a record that can be passed back to load() as
// it stands; the caller has to put the two settings in place.
Json InfoTab::collect() const {
  Json out = Json::object();
  out["name"] = to_std(name_->text().trimmed());
  out["description"] = to_std(description_->text().trimmed());
  out["conflict_resolution"] = to_std(conflict_->currentText());
  // The spin box rounds to two decimals, so a stored 0.604 is shown and collected as 0.6.
  out["min_confidence"] = confidence_->value();
  return out;
}

// Counts everything into local variables and writes the four labels only at the end. If a part of
// the record has the wrong shape, the exception skips all four, the error is logged and the
// earlier figures stay together as one set.
void InfoTab::_recalculate_stats(const Json& record) {
  // Read in place: a big strategy's groups are not copied to be counted.
  static const Json no_map = Json::object();
  // Being static constants, these give the conditionals below a const object on both sides, so the
  // result is a reference; a temporary on one side would force a copy of the other.
  static const Json no_list = Json::array();
  try {
    const Json& engine = record.contains("engine") ? record["engine"] : no_map;
    if (!engine.is_object()) throw std::invalid_argument("engine is not a map: " + py_str(engine));
    long long total = 0;
    int enabled = 0;
    double weight_sum = 0.0;
    std::set<std::string> names;
    // Notes the indicator of one side. Scalars, columns, sides without a type and names that are
    // empty or not text add nothing.
    auto count_side = [&](const Json& side) {
      if (!side.is_object() || !side.contains("type") || side["type"] != "indicator") return;
      if (!side.contains("indicator") || !side["indicator"].is_string()) return;
      std::string name = side["indicator"].get<std::string>();
      if (name.empty()) return;
      // Lower case makes "RSI" and "rsi" one entry in the set. The character is taken as unsigned
      // because tolower is undefined for negative values other than EOF.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      names.insert(name);
    };
    for (const char* key : kGroups) {
      // A missing group is read as an empty map: it adds no rules but passes the next test as
      // enabled.
      const Json& group = engine.contains(key) ? engine[key] : no_map;
      if (!group.is_object()) throw std::invalid_argument(std::string(key) + " is not a map: " + py_str(group));
      // A missing flag means enabled, as in RuleGroup's defaults, so an empty engine map shows "5
      // / 5".
      if (!group.contains("enabled") || truthy(group["enabled"])) ++enabled;
      const Json& rules = group.contains("rules") ? group["rules"] : no_list;
      if (!rules.is_array()) throw std::invalid_argument(std::string(key) + " rules are not a list: " + py_str(rules));
      for (const auto& rule : rules) {
        if (!rule.is_object()) throw std::invalid_argument("a rule is not a map: " + py_str(rule));
        ++total;
        // A weight that is missing or unreadable counts as 1.0, the same value a rule without one
        // gets when the engine loads it.
        const auto w = rule.contains("weight") ? to_decimal(rule["weight"]) : std::nullopt;
        weight_sum += w ? *w : 1.0;
        for (const char* side_key : {"lhs", "rhs"}) {
          if (!rule.contains(side_key)) continue;
          const Json& side = rule[side_key];
          // A "between" rule keeps its two bounds as a list on the right, and either bound may be
          // an indicator.
          if (side.is_array()) {
            for (const auto& part : side) count_side(part);
          } else {
            count_side(side);
          }
        }
      }
    }
    total_rules_->setText(QString::number(total));
    unique_indicators_->setText(QString::number(names.size()));
    enabled_groups_->setText(QString::number(enabled) + " / 5");
    // Testing `total` avoids dividing by zero, and a strategy without rules shows 0.0. A rule of
    // weight 2.0 and one without a weight give 3.0 / 2 = 1.5.
    avg_weight_->setText(QString::number(total > 0 ? weight_sum / static_cast<double>(total) : 0.0, 'f', 1));
  } catch (const std::exception& e) {
    se::editor_log().error("[InfoTab._recalculate_stats] {}", e.what());
  }
}

// ---------------------------------------------------------------- IndicatorsTab

IndicatorsTab::IndicatorsTab(QWidget* parent) : QScrollArea(parent) {
  auto* content = make_scroll_content(this);
  // One sheet for all 94 cards: a sheet per label would make opening the
  // editor noticeably slower.
  follow_sheet(content, [=] {
    const QString green = se::color("GREEN");
    const QString blue = se::color("BLUE");
    const QString purple = se::color("PURPLE");
    const TintedLook category = se::tinted(blue, 0x22);  // over the card
    // arg() fills the markers by number, not by where they stand, and fills all places of a number
    // at once: %11, the small font size, is used by four rules. A new marker needs the next free
    // number and its arg() in the matching position.
    return QString(
        QString("QWidget#tabContent { background: %1; }"
                "QFrame#indicatorCard { background: %2; border: 1px solid %3; border-top: 2px solid %4; "
                "border-radius: %5px; }"
                "QFrame#indicatorCard:hover { background: %6; border-top: 2px solid %7; }"
                "QFrame#indicatorCard QLabel { background: transparent; border: none; }"
                "QLabel#cardName { color: %7; font-weight: bold; font-size: %8pt; }"
                "QLabel#cardCategory { color: %9; background: %10; border-radius: 3px; padding: 1px 6px; "
                "font-size: %11pt; }"
                "QLabel#cardParams { color: %12; font-size: %11pt; }"
                "QLabel#cardOutputs { color: %13; font-size: %11pt; }"
                "QLabel#cardWeight { color: %13; font-weight: bold; font-size: %11pt; }"
                "QLabel#sectionHeader { color: %9; font-weight: bold; font-size: %14pt; border: none; "
                "border-bottom: 1px solid %3; padding-bottom: 4px; }"
                "QLabel#filterLabel { color: %12; }")
            .arg(se::color("BG_MAIN", "BG_PANEL"), se::color("BG_PANEL"), se::color("BORDER"), se::tint(green, 0x55))
            .arg(space("RADIUS_LG", 8))
            .arg(se::color("BG_HOVER"), green)
            .arg(font_size("SIZE_MD", 11))
            .arg(category.text.name(), category.fill.name())
            .arg(font_size("SIZE_XS", 8))
            .arg(se::color("TEXT_DIM"), purple)
            .arg(font_size("SIZE_MD", 11)));
  });

  auto* col = new QVBoxLayout(content);
  const int outer = space("PAD_2XL", 24);
  col->setContentsMargins(outer, outer, outer, outer);
  col->setSpacing(space("GAP_LG", 12));

  auto* bar = new QHBoxLayout();
  auto* filter_label = new QLabel("⌕ Filter:", content);
  filter_label->setObjectName("filterLabel");
  bar->addWidget(filter_label);
  filter_ = se::styled_input("Type to filter indicators…", content);
  filter_->setMaximumWidth(400);
  bar->addWidget(filter_);
  bar->addStretch();
  col->addLayout(bar);

  // Category names mapped to lists of indicator names, one section for each category that has
  // something to show.
  const Json categories = get_indicators_by_category();
  for (auto it = categories.begin(); it != categories.end(); ++it) {
    if (!it.value().is_array() || it.value().empty()) continue;
    std::vector<std::string> names;
    for (const auto& n : it.value())
      if (n.is_string()) names.push_back(n.get<std::string>());
    // A list without a single text entry gets no header either.
    if (names.empty()) continue;
    std::sort(names.begin(), names.end());
    // The header goes into the outer column and the cards into a grid of their own below it, so
    // the card positions start again at the top left in each category.
    auto* header = new QLabel("📁  " + to_qstring(it.key()).toUpper(), content);
    header->setObjectName("sectionHeader");
    headers_.push_back(header);
    col->addWidget(header);
    auto* grid = new QGridLayout();
    grid->setSpacing(space("GAP_LG", 12));
    int index = 0;
    for (const auto& name : names) {
      auto* card = new QFrame(content);
      card->setObjectName("indicatorCard");
      // One fixed size keeps the cards aligned whatever their text length; long parameter lists
      // are cut short below for the same reason.
      card->setFixedSize(220, 190);
      card->setCursor(Qt::PointingHandCursor);
      auto* v = new QVBoxLayout(card);
      v->setContentsMargins(10, 8, 10, 8);
      v->setSpacing(4);
      // The upper-case form serves both as the card's title and as the text the filter searches,
      // while the registry calls below get the name as stored.
      const QString upper = to_qstring(name).toUpper();
      auto* title = new QLabel(upper, card);
      title->setObjectName("cardName");
      v->addWidget(title);
      auto* category = new QLabel("📌 " + to_qstring(get_indicator_category(name)), card);
      category->setObjectName("cardCategory");
      // Maximum keeps the label no wider than its text, so the tinted background looks like a
      // small tag and not a bar across the card.
      category->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
      v->addWidget(category);
      const Json params = get_indicator_params(name);
      QStringList lines;
      int shown = 0;
      for (auto p = params.begin(); p != params.end(); ++p) {
        // Lists at most four parameters. With six, `shown` stops at 4 and the line after the loop
        // says "(+2 more)"; with four or fewer that line is left out.
        if (shown == 4) break;
        lines << "• " + to_qstring(p.key()) + ": " + to_qstring(py_str(p.value()));
        ++shown;
      }
      if (static_cast<int>(params.size()) > shown)
        lines << QString("• … (+%1 more)").arg(static_cast<int>(params.size()) - shown);
      if (params.empty()) lines << "• No parameters";
      auto* param_label = new QLabel(lines.join("\n"), card);
      param_label->setObjectName("cardParams");
      param_label->setWordWrap(true);
      v->addWidget(param_label);
      // Indicators without named output columns return an empty list and get no output line.
      const auto outputs = get_indicator_sub_columns(name);
      if (!outputs.empty()) {
        QStringList keys;
        for (const auto& o : outputs) keys << "[" + to_qstring(o.key) + "]";
        auto* out_label = new QLabel("↳ " + keys.join("  "), card);
        out_label->setObjectName("cardOutputs");
        out_label->setWordWrap(true);
        v->addWidget(out_label);
      }
      // Takes up the free height, which puts the weight line at the bottom of the card whatever
      // stands above it.
      v->addStretch();
      auto* weight = new QLabel("⚖ suggested weight: " + QString::number(get_suggested_weight(name), 'f', 1), card);
      weight->setObjectName("cardWeight");
      v->addWidget(weight);
      // Four cards to a row: index 3 lands in row 0, column 3, and index 4 in row 1, column 0.
      grid->addWidget(card, index / 4, index % 4);
      cards_.emplace_back(upper, card);
      ++index;
    }
    // Column 4 lies past the last card and takes the spare width, so the cards stay packed to the
    // left.
    grid->setColumnStretch(4, 1);
    col->addLayout(grid);
  }
  col->addStretch();
  connect(filter_, &QLineEdit::textChanged, this, &IndicatorsTab::apply_filter);
}

// Shows the cards whose name contains the text, ignoring case; categories and parameters are not
// searched. Empty text shows them all. The text is not trimmed, so "rsi" finds RSI but "rsi " does
// not. A card keeps the row and column it was given, so the ones left visible are not regrouped.
void IndicatorsTab::apply_filter(const QString& text) {
  const QString needle = text.toLower();
  for (auto& [name, card] : cards_) card->setVisible(needle.isEmpty() || name.toLower().contains(needle));
}

// ---------------------------------------------------------------- HelpTab

namespace {

// Plain pointers to string literals, which live as long as the program; they are turned into
// QString only when the cards are built.
struct HelpCard {
  const char* title;
  const char* body;
};

// The cards appear in this order. The texts explain the engine's rules to the user, so a change
// there has to be followed here. By the confidence wording, a group with weights 2.0 and 1.0 of
// which only the first holds reaches 2.0 / 3.0, about 0.67, and passes a minimum of 0.6.
const HelpCard kHelp[] = {
    {"📘 How Rules Work",
     "A rule compares a left side with a right side through an operator (>, <, >=, <=, ==, !=). A side is an "
     "indicator, a price column or a fixed number.\n"
     "A signal group combines its rules with AND (every rule must hold) or OR (one rule is enough); the group's "
     "signal fires when that combination holds."},
    {"⚖  Rule Weights & Confidence",
     "Every rule carries a weight from 0.1 to 5.0. A group's confidence is the sum of the weights of the rules that "
     "hold, divided by the sum of all its rules' weights.\n"
     "A signal fires only when its confidence is at or above the strategy's minimum confidence."},
    {"⏱  Bar Shifts",
     "The shift chooses the bar a side reads: 0 is the current bar, 1 the previous one, N the bar N back.\n"
     "Example: RSI (shift 0) > RSI (shift 1) holds when RSI rose on the last bar."},
    {"⚡  Conflict Resolution",
     "When BUY_CALL and BUY_PUT fire on the same bar:\n"
     "WAIT takes no action until only one of them fires.\n"
     "PRIORITY always takes BUY_CALL."},
    {"📋  Multi-Output Indicators",
     "Some indicators give several output columns. Once such an indicator is chosen, the output-column selector "
     "appears beside it; pick the output the rule compares.\n"
     "MACD: MACD, SIGNAL, HIST\n"
     "Bollinger Bands: UPPER, MIDDLE, LOWER, BANDWIDTH, PERCENT\n"
     "Stochastic: K, D"},
};

}  // namespace

HelpTab::HelpTab(QWidget* parent) : QScrollArea(parent) {
  auto* content = make_scroll_content(this);
  follow_sheet(content, [=] {
    const QString accent = se::color("ACCENT", "BLUE");
    // The markers are filled by number, so the order of the arg() calls has to follow it. The
    // example's green is asked for with alpha 0 over BG_INPUT: no tint is wanted, only a text
    // colour meant for that ground, and the fill comes from BG_INPUT itself.
    return QString(QString("QWidget#tabContent { background: %1; }"
                           "QFrame#helpCard { background: %2; border: 1px solid %3; border-left: 3px solid %4; "
                           "border-radius: %5px; }"
                           "QFrame#exampleCard { background: %2; border: 1px solid %3; border-top: 2px solid %6; "
                           "border-radius: %5px; }"
                           "QLabel { background: transparent; border: none; }"
                           "QLabel#helpTitle { color: %7; font-weight: bold; font-size: %8pt; }"
                           "QLabel#helpBody { color: %9; font-size: %10pt; }"
                           "QLabel#exampleCode { color: %11; background: %12; font-family: %13; "
                           "border-radius: 4px; padding: 6px 10px; }"
                           "QLabel#exampleNote { color: %9; font-style: italic; }")
                       .arg(se::color("BG_MAIN", "BG_PANEL"), se::color("BG_PANEL"), se::color("BORDER"), accent)
                       .arg(space("RADIUS_LG", 8))
                       .arg(se::color("BLUE"), se::color("TEXT_MAIN"))
                       .arg(font_size("SIZE_LG", 13))
                       .arg(se::color("TEXT_DIM"))
                       .arg(font_size("SIZE_BODY", 10))
                       .arg(se::tinted("GREEN", 0, "BG_INPUT").text.name(), se::color("BG_INPUT"))
                       .arg(to_qstring(se::ty()->contains("FONT_MONO") ? (*se::ty())["FONT_MONO"] : "monospace")));
  });
  auto* col = new QVBoxLayout(content);
  const int outer = space("PAD_2XL", 24);
  col->setContentsMargins(outer, outer, outer, outer);
  col->setSpacing(space("GAP_LG", 12));
  const int pad = space("PAD_LG", 12);
  // Makes a card with its title, adds it to the column and returns the card's layout, so the
  // caller can put the body below the title. `object_name` picks the look: "helpCard" has an edge
  // on the left, "exampleCard" one on top.
  auto add_card = [&](const char* object_name, const QString& title) {
    auto* card = new QFrame(content);
    card->setObjectName(object_name);
    auto* v = new QVBoxLayout(card);
    // The left margin is four pixels wider than the others, 16 against 12 with the fallback
    // padding, to keep the text clear of the coloured edge.
    v->setContentsMargins(pad + 4, pad, pad, pad);
    v->setSpacing(space("GAP_MD", 8));
    auto* t = new QLabel(title, card);
    // Used twice: the sheet styles the title by this name and titles() finds it by the same one.
    t->setObjectName("helpTitle");
    v->addWidget(t);
    col->addWidget(card);
    return v;
  };
  for (const auto& h : kHelp) {
    auto* v = add_card("helpCard", QString::fromUtf8(h.title));
    // Created without a parent; addWidget below hands it to the card, which then owns it.
    auto* body = new QLabel(QString::fromUtf8(h.body));
    body->setObjectName("helpBody");
    body->setWordWrap(true);
    v->addWidget(body);
  }
  // Added after the loop, so the example is the last card and the last entry in titles().
  auto* v = add_card("exampleCard", "🔗 Example Rule");
  auto* code = new QLabel("RSI(length=14)[shift 0]  <  30    │ weight: 2.5×");
  code->setObjectName("exampleCode");
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  v->addWidget(code);
  auto* note = new QLabel("Read: when the current RSI over 14 bars is below 30, this rule adds 2.5 times its share "
                          "to the BUY_CALL confidence.");
  note->setObjectName("exampleNote");
  note->setWordWrap(true);
  v->addWidget(note);
  // Pushes the cards to the top when the tab is taller than they are.
  col->addStretch();
}

// Reads the titles back from the labels instead of from kHelp, so the example card is included:
// five help titles in their order, then the example's. The search goes through all levels below
// the content widget, which it must, as the labels sit inside the cards.
QStringList HelpTab::titles() const {
  QStringList out;
  for (auto* label : widget()->findChildren<QLabel*>("helpTitle")) out << label->text();
  return out;
}

}  // namespace kestrelvane
