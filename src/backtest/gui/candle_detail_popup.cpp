#include "gui/gui_logging.h"
#include "backtest/gui/candle_detail_popup.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Utils/guarded.h"
#include "Utils/number_format.h"
#include "backtest/gui/backtest_candle_debug_tab.h"
#include "gui/popups/popup_kit.h"
#include "gui/qt_convert.h"
#include "gui/token_template.h"

namespace kestrelvane {

using candle_debug::_f;

namespace {

const Logger& popup_log() {
  static const Logger logger = get_logger("backtest.gui");
  return logger;
}

std::string colour_text(std::string_view name) { return (*theme_manager().palette())[name]; }
QString popup_colour(std::string_view name) { return to_qstring(colour_text(name)); }
int popup_font_pt(std::string_view name) { return theme_manager().typography()->size(name); }
int popup_spacing(std::string_view name) { return (*theme_manager().spacing())[name]; }

QString label_css(const QString& colour_value, std::string_view size_token, bool bold, const QString& extra = {}) {
  return QString("color: %1; font-size: %2pt; font-weight: %3; background: transparent; %4")
      .arg(colour_value)
      .arg(popup_font_pt(size_token))
      .arg(bold ? "bold" : "normal")
      .arg(extra);
}

QLabel* make_label(const QString& text, const QString& colour_value, std::string_view size_token, bool bold = false,
                   const QString& extra = {}) {
  auto* label = new QLabel(text);
  label->setStyleSheet(label_css(colour_value, size_token, bold, extra));
  return label;
}

// The whole percent of a fraction, truncated; a value that is not a number counts as 0.
long long percent_of(double fraction) {
  const double p = std::trunc(fraction * 100.0);
  return std::isfinite(p) ? static_cast<long long>(p) : 0;
}

QScrollArea* scrolling(QWidget* content) {
  auto* area = new QScrollArea();
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(content);
  return area;
}

QLabel* missing_text(const QString& text) {
  return make_label(text, popup_colour("TEXT_DIM"), "SIZE_BODY", false, QString("padding: %1px;").arg(popup_spacing("PAD_XL")));
}

const DebugGroup* find_group(const CandleDebugRecord& record, std::string_view name) {
  for (const DebugGroup& group : record.signal_groups)
    if (group.name == name) return &group;
  return nullptr;
}

}  // namespace

CandleDetailPopup::CandleDetailPopup(DebugRecordPtr record, QWidget* parent)
    : ThemedDialog(parent, "CANDLE DETAIL", "CD", QSize(700, 500)),
      _entry(record ? std::move(record) : std::make_shared<const CandleDebugRecord>()) {
  setMinimumSize(MINIMUM_SIZE);
  guarded_void(popup_log(), "CandleDetailPopup.__init__", [&] { build(); });
  apply_theme();
}

// --- builders ---------------------------------------------------------------------------------

QFrame* CandleDetailPopup::_kv(const QString& key, const QString& value, const QString& colour_token) {
  auto* frame = new QFrame();
  frame->setObjectName("kvTile");
  frame->setStyleSheet(fill_active_tokens(
      "QFrame#kvTile { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER};"
      " border-radius: ${RADIUS_SM}px; }"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(popup_spacing("PAD_SM"), popup_spacing("PAD_XS"), popup_spacing("PAD_SM"), popup_spacing("PAD_XS"));
  layout->setSpacing(popup_spacing("GAP_XS"));
  auto* key_lbl = make_label(key, popup_colour("TEXT_DIM"), "SIZE_XS");
  key_lbl->setObjectName("kvKey");
  const auto palette = theme_manager().palette();
  const std::string token = to_std(colour_token);
  const QString value_colour = to_qstring(palette->contains(token) ? (*palette)[token] : (*palette)["TEXT_MAIN"]);
  auto* value_lbl = make_label(value.isEmpty() ? QStringLiteral("—") : value, value_colour, "SIZE_BODY", true);
  value_lbl->setObjectName("kvValue");
  layout->addWidget(key_lbl);
  layout->addWidget(value_lbl);
  return frame;
}

QGroupBox* CandleDetailPopup::_ohlc_group(const QString& title, const DebugNumber& open, const DebugNumber& high,
                                          const DebugNumber& low, const DebugNumber& close, const QString& extra) {
  auto* box = new QGroupBox(title);
  box->setStyleSheet(fill_active_tokens(
      "QGroupBox { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER};"
      " border-radius: ${RADIUS_MD}px; margin-top: ${PAD_MD}px; font-weight: bold; }"
      " QGroupBox::title { subcontrol-origin: margin; left: ${PAD_MD}px; padding: 0 ${PAD_XS}px; color: ${ORANGE}; }"));
  auto* grid = new QGridLayout(box);
  grid->setSpacing(popup_spacing("GAP_SM"));
  grid->addWidget(_kv("Open", _f(open, 2), "TEXT_MAIN"), 0, 0);
  grid->addWidget(_kv("High", _f(high, 2), "GREEN"), 0, 1);
  grid->addWidget(_kv("Low", _f(low, 2), "RED"), 1, 0);
  grid->addWidget(_kv("Close", _f(close, 2), "ORANGE"), 1, 1);
  if (!extra.isEmpty()) {
    grid->addWidget(
        make_label(extra, popup_colour("TEXT_DIM"), "SIZE_XS", false, QString("padding: %1px;").arg(popup_spacing("PAD_XS"))), 2, 0,
        1, 2);
  }
  return box;
}

QFrame* CandleDetailPopup::_sep_v() {
  auto* line = new QFrame();
  line->setObjectName("sepV");
  line->setFrameShape(QFrame::VLine);
  line->setFixedWidth(1);
  line->setStyleSheet(fill_active_tokens("QFrame#sepV { background-color: ${BORDER}; border: none; }"));
  return line;
}

void CandleDetailPopup::build() {
  auto* root = new QVBoxLayout(this);
  const int pad = popup_spacing("PAD_MD");
  root->setContentsMargins(pad, pad, pad, pad);
  root->setSpacing(popup_spacing("GAP_SM"));
  root->addWidget(build_header());

  _tabs = new QTabWidget(this);
  root->addWidget(_tabs, 1);
  // Each tab is built on its own, so one that fails leaves the others.
  const std::array<std::pair<const char*, QWidget* (CandleDetailPopup::*)()>, 5> pages = {{
      {"📋 Overview", &CandleDetailPopup::build_overview},
      {"📊 Signals", &CandleDetailPopup::build_signals},
      {"📈 Indicators", &CandleDetailPopup::build_indicators},
      {"💼 Position & TP/SL", &CandleDetailPopup::build_position},
      {"🗂 Raw JSON", &CandleDetailPopup::build_raw_json},
  }};
  for (const auto& [name, make] : pages) {
    QWidget* page = guarded(popup_log(), "CandleDetailPopup.__init__", static_cast<QWidget*>(nullptr),
                            [&] { return (this->*make)(); });
    // "&&": a lone "&" would mark a shortcut letter instead of showing.
    _tabs->addTab(page ? page : new QWidget(), QString::fromUtf8(name).replace("&", "&&"));
  }
  _tabs->setCurrentIndex(0);

  auto* footer = new QHBoxLayout();
  footer->addStretch();
  _close_btn = new QPushButton("✕ Close", this);
  _close_btn->setFixedWidth(100);
  connect(_close_btn, &QPushButton::clicked, this, &QDialog::close);
  footer->addWidget(_close_btn);
  root->addLayout(footer);
}

QWidget* CandleDetailPopup::build_header() {
  const CandleDebugRecord& r = *_entry;
  auto* strip = new QFrame(this);
  strip->setObjectName("headerStrip");
  strip->setStyleSheet(fill_active_tokens(
      "QFrame#headerStrip { background-color: ${BG_PANEL}; border: ${SEPARATOR}px solid ${BORDER};"
      " border-radius: ${RADIUS_MD}px; }"));
  // Two lines: the bar, its time and the decision over the spot prices, which
  // beside them would not fit the popup's width.
  auto* lines = new QVBoxLayout(strip);
  lines->setContentsMargins(popup_spacing("PAD_MD"), popup_spacing("PAD_SM"), popup_spacing("PAD_MD"), popup_spacing("PAD_SM"));
  lines->setSpacing(popup_spacing("GAP_XS"));
  auto* row = new QHBoxLayout();
  auto* prices = new QHBoxLayout();
  lines->addLayout(row);
  lines->addLayout(prices);
  auto* bar = make_label("Bar #" + QString::number(r.bar_index), popup_colour("BLUE"), "SIZE_BODY", true);
  bar->setObjectName("headerBar");
  row->addWidget(bar);
  row->addWidget(_sep_v());
  row->addWidget(make_label(to_qstring(r.time), popup_colour("TEXT_DIM"), "SIZE_BODY"));
  row->addStretch();
  auto* spot = make_label("SPOT  O:" + _f(r.spot_open) + "  H:" + _f(r.spot_high) + "  L:" + _f(r.spot_low) +
                              "  C:" + _f(r.spot_close),
                          popup_colour("ORANGE"), "SIZE_BODY");
  spot->setObjectName("headerSpot");
  prices->addWidget(spot);
  prices->addStretch();
  auto* signal = make_label("Signal: " + to_qstring(r.resolved_signal),
                            candle_debug::signal_color(r.resolved_signal), "SIZE_BODY", true);
  signal->setObjectName("headerSignal");
  row->addWidget(signal);
  row->addWidget(_sep_v());
  const std::string action = r.action.empty() ? "WAIT" : std::string(r.action);
  auto* action_lbl =
      make_label("Action: " + to_qstring(action), candle_debug::signal_color(action), "SIZE_BODY", true);
  action_lbl->setObjectName("headerAction");
  row->addWidget(action_lbl);
  if (r.skip_reason && !r.skip_reason->empty()) {
    row->addWidget(_sep_v());
    auto* skipped = make_label("⏭ Skipped: " + to_qstring(*r.skip_reason), popup_colour("YELLOW"), "SIZE_BODY");
    skipped->setObjectName("headerSkip");
    row->addWidget(skipped);
  }
  return strip;
}

QWidget* CandleDetailPopup::build_overview() {
  const CandleDebugRecord& r = *_entry;
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int pad = popup_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(popup_spacing("GAP_MD"));
  if (!r.explanation.empty()) {
    auto* box = new QGroupBox("💬 Explanation");
    box->setObjectName("explanationGroup");
    auto* lines = new QVBoxLayout(box);
    const QString text = to_qstring(r.explanation);
    for (const QString& part : text.split(" | ")) {
      const QString trimmed = part.trimmed();
      if (trimmed.isEmpty()) continue;
      auto* line = make_label(trimmed, popup_colour("TEXT_MAIN"), "SIZE_XS", false,
                              QString("padding: %1px;").arg(popup_spacing("PAD_XS")));
      line->setWordWrap(true);
      lines->addWidget(line);
    }
    layout->addWidget(box);
  }
  if (!r.bt_override.empty()) {
    auto* box = new QGroupBox("⚙ Backtest Override");
    box->setObjectName("overrideGroup");
    auto* lines = new QVBoxLayout(box);
    auto* text = make_label(to_qstring(r.bt_override), popup_colour("YELLOW"), "SIZE_BODY");
    text->setWordWrap(true);
    lines->addWidget(text);
    layout->addWidget(box);
  }
  auto* prices = new QHBoxLayout();
  auto* spot = _ohlc_group("📍 Spot OHLC", r.spot_open, r.spot_high, r.spot_low, r.spot_close);
  spot->setObjectName("spotGroup");
  prices->addWidget(spot);
  if (r.option) {
    const DebugOptionBlock& o = *r.option;
    auto* option = _ohlc_group("📄 Option: " + to_qstring(o.symbol), o.open, o.high, o.low, o.close,
                               "Source: " + to_qstring(o.price_source.empty() ? "?" : o.price_source));
    option->setObjectName("optionGroup");
    prices->addWidget(option);
  }
  layout->addLayout(prices);
  layout->addStretch();
  return page;
}

QWidget* CandleDetailPopup::build_signals() {
  const CandleDebugRecord& r = *_entry;
  auto* content = new QWidget();
  auto* layout = new QVBoxLayout(content);
  const int pad = popup_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(popup_spacing("GAP_MD"));
  if (r.signal_groups.empty()) {
    layout->addWidget(missing_text("No signal group data available for this candle."));
    layout->addStretch();
    return scrolling(content);
  }
  for (std::string_view name : candle_debug::SIGNAL_GROUPS) {
    const DebugGroup* group = find_group(r, name);
    if (!group) continue;
    const QString group_colour = candle_debug::signal_color(name);
    const double confidence = group->confidence.value_or(0.0);
    const double threshold = group->threshold.value_or(0.6);
    const long long pct = percent_of(confidence);
    QString status;
    QString status_colour;
    if (group->fired) {
      status = "✅ FIRED";
      status_colour = popup_colour("GREEN");
    } else if (confidence >= threshold) {
      status = "⚠️ SUPPRESSED";
      status_colour = popup_colour("YELLOW");
    } else {
      status = "✗ MISS";
      status_colour = popup_colour("RED");
    }
    auto* box = new QGroupBox(QString("%1  —  %2%  %3").arg(to_qstring(std::string(name))).arg(pct).arg(status));
    box->setObjectName("group_" + to_qstring(std::string(name)));
    box->setStyleSheet(fill_active_tokens(
        "QGroupBox { background-color: ${BG_HOVER}; border-radius: ${RADIUS_MD}px; margin-top: ${PAD_MD}px;"
        " border: ${SEPARATOR}px solid ${OUTLINE}; font-weight: bold; }"
        " QGroupBox::title { subcontrol-origin: margin; left: ${PAD_MD}px; padding: 0 ${PAD_XS}px; color: ${COL}; }",
        {{"OUTLINE", to_std(tint(to_std(group_colour), "40"))}, {"COL", to_std(group_colour)}}));
    auto* lines = new QVBoxLayout(box);
    lines->setSpacing(popup_spacing("GAP_XS"));

    auto* conf_row = new QHBoxLayout();
    auto* conf = make_label(
        QString("Confidence: %1%  (threshold %2%)").arg(pct).arg(percent_of(threshold)), group_colour, "SIZE_BODY",
        true);
    conf->setObjectName("confidenceLine");
    conf_row->addWidget(conf);
    conf_row->addStretch();
    auto* status_lbl = make_label(status, status_colour, "SIZE_BODY", true);
    status_lbl->setObjectName("statusLabel");
    conf_row->addWidget(status_lbl);
    lines->addLayout(conf_row);

    auto* track = new QFrame();
    track->setObjectName("confidenceTrack");
    track->setFixedHeight(popup_spacing("PROGRESS_SM"));
    track->setStyleSheet(fill_active_tokens(
        "QFrame#confidenceTrack { background-color: ${BORDER}; border-radius: ${RADIUS_SM}px; }"));
    auto* fill = new QFrame(track);
    fill->setObjectName("confidenceFill");
    fill->setStyleSheet(QString("QFrame#confidenceFill { background-color: %1; border-radius: %2px; }")
                            .arg(group_colour)
                            .arg(popup_spacing("RADIUS_SM")));
    fill->setGeometry(0, 0, static_cast<int>(std::max<long long>(4, pct * 3)), popup_spacing("PROGRESS_SM"));
    lines->addWidget(track);

    if (!group->rules.empty()) {
      auto* head = new QHBoxLayout();
      const std::array<std::pair<const char*, int>, 4> heads = {{{"✓/✗", 30}, {"Rule", 220}, {"Detail", 220}, {"Wt", 40}}};
      for (const auto& [text, width] : heads) {
        auto* h = make_label(QString::fromUtf8(text), popup_colour("TEXT_DIM"), "SIZE_XS", true);
        h->setFixedWidth(width);
        head->addWidget(h);
      }
      head->addStretch();
      lines->addLayout(head);
      for (const DebugRule& rule : group->rules) {
        auto* frame = new QFrame();
        frame->setObjectName(rule.passed ? "rulePassed" : "ruleFailed");
        frame->setStyleSheet(fill_active_tokens(
            "QFrame#${NAME} { background-color: ${FILL}; border: ${SEPARATOR}px solid ${EDGE};"
            " border-radius: ${RADIUS_SM}px; }",
            {{"NAME", rule.passed ? "rulePassed" : "ruleFailed"},
             {"FILL", colour_text(rule.passed ? "BG_ROW_B" : "BG_ROW_A")},
             {"EDGE", colour_text(rule.passed ? "GREEN" : "RED")}}));
        auto* line = new QHBoxLayout(frame);
        const int m = popup_spacing("PAD_XS");
        line->setContentsMargins(m, m, m, m);
        line->setSpacing(popup_spacing("GAP_XS"));
        auto* mark = make_label(rule.passed ? "✓" : "✗", popup_colour(rule.passed ? "GREEN" : "RED"), "SIZE_BODY", true);
        mark->setFixedWidth(30);
        auto* text = make_label(to_qstring(rule.rule), popup_colour("TEXT_MAIN"), "SIZE_XS");
        text->setFixedWidth(220);
        auto* detail = make_label(rule.detail.empty() ? QStringLiteral("—") : to_qstring(rule.detail),
                                  popup_colour(rule.passed ? "TEAL" : "TEXT_DIM"), "SIZE_XS");
        detail->setFixedWidth(220);
        auto* weight = make_label(to_qstring(fixed(rule.weight.value_or(1.0), 1)), popup_colour("TEXT_DIM"), "SIZE_XS");
        weight->setFixedWidth(40);
        for (QLabel* l : {mark, text, detail, weight}) line->addWidget(l);
        if (rule.error && !rule.error->empty())
          line->addWidget(make_label("⚠ " + to_qstring(*rule.error), popup_colour("RED"), "SIZE_XS"));
        line->addStretch();
        lines->addWidget(frame);
      }
    }
    layout->addWidget(box);
  }
  layout->addStretch();
  return scrolling(content);
}

QWidget* CandleDetailPopup::build_indicators() {
  const CandleDebugRecord& r = *_entry;
  auto* content = new QWidget();
  auto* layout = new QVBoxLayout(content);
  const int pad = popup_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(popup_spacing("GAP_XS"));
  if (r.indicators.empty()) {
    layout->addWidget(missing_text("No indicator data for this candle."));
    layout->addStretch();
    return scrolling(content);
  }
  auto row_of = [&](QFrame* frame, const std::array<QLabel*, 4>& cells) {
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(popup_spacing("PAD_SM"), popup_spacing("PAD_XS"), popup_spacing("PAD_SM"), popup_spacing("PAD_XS"));
    const std::array<int, 4> stretch = {3, 1, 1, 1};
    for (std::size_t i = 0; i < cells.size(); ++i) row->addWidget(cells[i], stretch[i]);
  };
  auto* header = new QFrame();
  header->setObjectName("indicatorHeader");
  header->setStyleSheet(fill_active_tokens(
      "QFrame#indicatorHeader { background-color: ${BG_HOVER}; border-radius: ${RADIUS_SM}px; }"));
  std::array<QLabel*, 4> heads{};
  const std::array<const char*, 4> head_texts = {"Indicator", "Last", "Prev", "Δ"};
  for (std::size_t i = 0; i < 4; ++i)
    heads[i] = make_label(QString::fromUtf8(head_texts[i]), popup_colour("TEXT_DIM"), "SIZE_XS", true);
  row_of(header, heads);
  layout->addWidget(header);

  std::vector<const DebugIndicator*> sorted;
  for (const DebugIndicator& indicator : r.indicators) sorted.push_back(&indicator);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  const QString mono = to_qstring(theme_manager().typography()->text("FONT_MONO"));
  for (const DebugIndicator* indicator : sorted) {
    auto* frame = new QFrame();
    frame->setObjectName("indicatorRow");
    frame->setStyleSheet(fill_active_tokens(
        "QFrame#indicatorRow { background-color: ${BG_PANEL}; border: none;"
        " border-bottom: ${SEPARATOR}px solid ${BORDER}; }"));
    auto* name = make_label(to_qstring(indicator->key), popup_colour("BLUE"), "SIZE_XS", false,
                            QString("font-family: %1;").arg(mono));
    name->setObjectName("indicatorName");
    QString last_text = _f(indicator->last, 4);
    QString prev_text = QStringLiteral("—");
    QString delta_text = QStringLiteral("—");
    QString delta_colour = popup_colour("TEXT_DIM");
    if (indicator->pair) {
      prev_text = _f(indicator->prev, 4);
      if (indicator->last && indicator->prev) {
        const double delta = *indicator->last - *indicator->prev;
        const char* arrow = delta > 0 ? "↑" : delta < 0 ? "↓" : "→";
        delta_colour = popup_colour(delta > 0 ? "GREEN" : delta < 0 ? "RED" : "TEXT_DIM");
        delta_text = QString::fromUtf8(arrow) + " " + to_qstring(fixed(std::fabs(delta), 4));
      }
    }
    auto* last = make_label(last_text, popup_colour("TEXT_MAIN"), "SIZE_XS");
    last->setObjectName("indicatorLast");
    auto* prev = make_label(prev_text, popup_colour("TEXT_DIM"), "SIZE_XS");
    prev->setObjectName("indicatorPrev");
    auto* delta = make_label(delta_text, delta_colour, "SIZE_XS");
    delta->setObjectName("indicatorDelta");
    row_of(frame, {name, last, prev, delta});
    layout->addWidget(frame);
  }
  layout->addStretch();
  return scrolling(content);
}

QWidget* CandleDetailPopup::build_position() {
  const CandleDebugRecord& r = *_entry;
  const DebugPosition& p = r.position;
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int pad = popup_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(popup_spacing("GAP_MD"));

  auto* position = new QGroupBox("💼 Position");
  position->setObjectName("positionGroup");
  auto* grid = new QGridLayout(position);
  grid->setSpacing(popup_spacing("GAP_SM"));
  const bool holding = p.current && !p.current->empty();
  const QString strike = (p.strike && *p.strike != 0) ? QString::number(*p.strike) : QStringLiteral("—");
  const std::array<QFrame*, 8> tiles = {
      _kv("Current", holding ? to_qstring(*p.current) : QStringLiteral("FLAT"), holding ? "GREEN" : "TEXT_DIM"),
      _kv("Entry Time", p.entry_time ? to_qstring(*p.entry_time) : QStringLiteral("—"), "TEXT_MAIN"),
      _kv("Entry Spot", _f(p.entry_spot), "ORANGE"),
      _kv("Entry Option", _f(p.entry_option), "ORANGE"),
      _kv("Strike", strike, "TEXT_MAIN"),
      _kv("Bars In Trade", QString::number(p.bars_in_trade), "BLUE"),
      _kv("Buy Price", _f(p.buy_price), "TEXT_MAIN"),
      _kv("Trailing High", _f(p.trailing_high), "TEAL"),
  };
  for (std::size_t i = 0; i < tiles.size(); ++i)
    grid->addWidget(tiles[i], static_cast<int>(i / 2), static_cast<int>(i % 2));
  layout->addWidget(position);

  const DebugTpSl& t = r.tp_sl;
  auto* levels = new QGroupBox("🎯 TP / SL");
  levels->setObjectName("tpSlGroup");
  auto* level_grid = new QGridLayout(levels);
  level_grid->setSpacing(popup_spacing("GAP_SM"));
  const std::array<QFrame*, 5> level_tiles = {
      _kv("TP Price", _f(t.tp_price)),
      _kv("SL Price", _f(t.sl_price)),
      _kv("Trailing SL Price", _f(t.trailing_sl_price)),
      _kv("Index SL Level", _f(t.index_sl_level)),
      _kv("Current Option Px", _f(t.current_option_price)),
  };
  for (std::size_t i = 0; i < level_tiles.size(); ++i)
    level_grid->addWidget(level_tiles[i], static_cast<int>(i / 2), static_cast<int>(i % 2));
  auto* hits = new QHBoxLayout();
  const std::array<std::pair<const char*, bool>, 4> flags = {
      {{"TP Hit", t.tp_hit}, {"SL Hit", t.sl_hit}, {"Trailing SL Hit", t.trailing_sl_hit},
       {"Index SL Hit", t.index_sl_hit}}};
  for (const auto& [name, hit] : flags) {
    auto* cell = new QVBoxLayout();
    cell->addWidget(make_label(name, popup_colour("TEXT_DIM"), "SIZE_XS"));
    auto* state = make_label(hit ? "✅ HIT" : "—", popup_colour(hit ? "RED" : "TEXT_DIM"), "SIZE_BODY", hit);
    state->setObjectName(QString(name).remove(' ') + "State");
    cell->addWidget(state);
    hits->addLayout(cell);
  }
  level_grid->addLayout(hits, 3, 0, 1, 2);
  layout->addWidget(levels);
  layout->addStretch();
  return page;
}

QWidget* CandleDetailPopup::build_raw_json() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int pad = popup_spacing("PAD_SM");
  layout->setContentsMargins(pad, pad, pad, pad);
  _raw_json = new QPlainTextEdit();
  _raw_json->setReadOnly(true);
  _raw_json->setStyleSheet(
      QString("font-family: %1; font-size: %2pt;")
          .arg(to_qstring(theme_manager().typography()->text("FONT_MONO")))
          .arg(popup_font_pt("SIZE_XS")));
  QString text;
  try {
    text = to_qstring(debug_record_json(*_entry));
  } catch (const std::exception& e) {
    text = "Error serialising entry: " + QString::fromUtf8(e.what());
  }
  _raw_json->setPlainText(text);
  layout->addWidget(_raw_json, 1);
  auto* row = new QHBoxLayout();
  row->addStretch();
  _copy_btn = new QPushButton("📋 Copy JSON");
  _copy_btn->setFixedWidth(120);
  connect(_copy_btn, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setText(_raw_json->toPlainText()); });
  row->addWidget(_copy_btn);
  layout->addLayout(row);
  return page;
}

void CandleDetailPopup::apply_theme(const QString&) {
  guarded_void(popup_log(), "CandleDetailPopup.apply_theme", [&] {
    setStyleSheet(candle_debug::_ss());
    popup_log().debug("[CandleDetailPopup.apply_theme] Applied theme");
  });
}

}  // namespace kestrelvane
