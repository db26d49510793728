/*
 * Builds the widgets of a trading-signal console and the text helpers that feed them: a fired
 * pill, a signal badge, confidence gauges, an indicator table, rule cards and a raw JSON view.
 * Evaluation results arrive as JSON through the update methods, where small parsers and formatters
 * turn keys, rules and values into short display strings. Colours go through _tok as token names
 * looked up in the current palette, so a theme change means building the style sheets again.
 * Constructors therefore style themselves once and then register a repaint with the theme. The
 * update methods that read JSON catch standard exceptions, so a malformed result ends as a log
 * line or an error text.
 */
#include "gui/popups/signal_console_widgets.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <tuple>

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "Utils/number_format.h"
#include "Utils/text.h"
#include "gui/gui_logging.h"
#include "gui/text_fit.h"
#include "gui/theme_manager.h"
#include "gui/theme_follow.h"

namespace kestrelvane {

namespace {

const Logger& signal_console_widgets_log() {
  static const Logger logger = get_logger("gui.popups.signal_console");
  return logger;
}

// Passes the length explicitly because a string_view need not end in a zero byte. The bytes are
// read as UTF-8, which the icons and the minus and arrow signs in the tables below depend on.
QString console_q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Looks up a font size in points. If the lookup throws, 9 is used, so a missing token gives small
// text rather than an exception in the middle of building a style sheet.
int size_of(std::string_view token) {
  try {
    return _ty()->size(token);
  } catch (const std::exception&) {
    return 9;
  }
}

QString pt(std::string_view token) { return QString::number(size_of(token)) + "pt"; }

void connect_theme(QWidget* receiver, std::function<void()> fn) { follow_theme(receiver, std::move(fn)); }

// The gradient of a confidence bar in `colour`.
QString bar_style(const QString& colour, int radius) {
  // The radius goes in first and fills both %1 markers, in the trough and in the chunk. The chunk
  // then runs from a tint of the colour on the left to the colour itself on the right.
  return QString("QProgressBar { border: none; border-radius: %1px; background: %2; }"
                 "QProgressBar::chunk { border-radius: %1px; background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
                 "stop:0 %3, stop:1 %4); }")
      .arg(radius)
      .arg(_tok("BG_HOVER"))
      .arg(tint(colour.toStdString(), "44"))
      .arg(colour);
}

// Shared by both tables; rule_table switches the alternate row colour and tightens the header
// padding from 4px to 3px. The first arg call takes nine strings and fills %1 to %9. Qt reads %10
// as one two-digit marker, so it survives that call and is filled by the second one.
QString table_style(bool rule_table) {
  return QString("QTableWidget { background: %1; alternate-background-color: %2; color: %3; border: none; "
                 "gridline-color: %4; font-size: %5; selection-background-color: %6; }"
                 "QHeaderView::section { background: %7; color: %8; border: none; border-bottom: 1px solid %4; "
                 "border-right: 1px solid %4; padding: %9 6px; font-size: %10; font-weight: bold; "
                 "letter-spacing: 0.4px; }"
                 "QTableCornerButton::section { background: %7; }")
             .arg(_tok("BG_MAIN"), rule_table ? _tok("BG_ROW_B") : _tok("BG_PANEL"), _tok("TEXT_MAIN"),
                  _tok("BORDER"), pt("SIZE_SM"), _tok("BG_SELECTED"), _tok("BG_PANEL"), _tok("TEXT_DIM"),
                  rule_table ? QStringLiteral("3px") : QStringLiteral("4px"))
             .arg(pt("SIZE_XS")) +
         _scrollbar_ss();
}

void set_table_basics(QTableWidget* t) {
  t->verticalHeader()->setVisible(false);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setAlternatingRowColors(true);
  set_console_mono(t);
}

// Makes a read-only item that has no owner until the caller hands it to a table with setItem.
// Empty text becomes a dash, which is why parsers in this file can return an empty string for
// "nothing to show".
QTableWidgetItem* cell(const std::string& text, std::string_view colour_token) {
  auto* item = new QTableWidgetItem(text.empty() ? QStringLiteral("—") : QString::fromStdString(text));
  item->setForeground(QColor(_tok(colour_token)));
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return item;
}

// Tells whether the text parses as a decimal. `out` may be null and is written only on success.
bool reads_as_number(const std::string& text, double* out = nullptr) {
  auto d = parse_decimal(text);
  if (!d) return false;
  if (out) *out = *d;
  return true;
}

// Gives the weight shown after a rule's result. A missing or null weight reads "1.0", a number
// gets one decimal (2 becomes "2.0"), and other types go through py_str.
std::string weight_text(const Json& entry) {
  const Json* w = entry.contains("weight") ? &entry["weight"] : nullptr;
  if (!w || w->is_null()) return "1.0";
  if (w->is_number()) return fixed(w->get<double>(), 1);
  return py_str(*w);
}

// Appends v to out as indented JSON, two spaces a level. The caller has already written the indent
// before v, so only the children (pad) and the closing bracket (close_pad) are indented here. At
// depth 0 children get two spaces and the bracket none; at depth 1 it is four and two.
void dump_raw(const Json& v, std::string& out, int depth) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
  switch (v.type()) {
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        out += pad;
        dump_raw(e, out, depth + 1);
      }
      out += '\n' + close_pad + ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out += pad;
        out += Json(k).dump(-1, ' ', true);
        out += ": ";
        dump_raw(e, out, depth + 1);
      }
      out += '\n' + close_pad + '}';
      return;
    }
    // Floats are written by hand because the library's dump writes NaN and the infinities as null,
    // which would hide them from the reader of the raw view.
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += py_float(d);
      return;
    }
    // Strings, integers, booleans and null fit on one line. dump throws on a string that is not
    // valid UTF-8, so callers must be ready for an exception.
    default:
      out += v.dump(-1, ' ', true);
  }
}

}  // namespace

// Maps a signal key to its label, icon and colour token. WAIT must stay last, because sig_meta
// returns the last entry for a key it doesn't find.
const std::array<std::pair<std::string_view, SigMeta>, 6> _SIG_META = {{
    {"BUY_CALL", {"BUY CALL", "📈", "GREEN_BRIGHT"}},
    {"BUY_PUT", {"BUY PUT", "📉", "BLUE"}},
    {"EXIT_CALL", {"EXIT CALL", "🔴", "RED_BRIGHT"}},
    {"EXIT_PUT", {"EXIT PUT", "🔵", "ORANGE"}},
    {"HOLD", {"HOLD", "⏸", "YELLOW_BRIGHT"}},
    {"WAIT", {"WAIT", "—", "TEXT_DISABLED"}},
}};

// The signal groups that have a gauge and a card border colour, in the order the gauges are
// stacked. WAIT is left out, so it has a badge look but no gauge.
const std::array<std::string_view, 5> SIGNAL_GROUP_NAMES = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"};

// Scans the table and falls back to the WAIT entry, so callers need no null check. The reference
// points into a constant of static lifetime and may be kept.
const SigMeta& sig_meta(std::string_view key) {
  for (const auto& [k, m] : _SIG_META)
    if (k == key) return m;
  return _SIG_META.back().second;
}

QString sig_icon_label(std::string_view key) {
  const SigMeta& m = sig_meta(key);
  return console_q(m.icon) + "  " + console_q(m.label);
}

// Output names for the indicator table, keyed by the tag at the end of a cache key. Keep the size
// in the type equal to the number of entries: too small fails to compile, too large adds blank
// entries at the end.
const std::array<std::pair<std::string_view, std::string_view>, 30> _SUB_LABELS = {{
    {"MACD", "Line"},        {"SIGNAL", "Signal"},      {"HIST", "Histogram"}, {"K", "%K"},
    {"D", "%D"},             {"ADX", "ADX"},            {"PLUS_DI", "+DI"},     {"MINUS_DI", "−DI"},
    {"PLUS_DM", "+DM"},      {"MINUS_DM", "−DM"},       {"AROON_UP", "Aroon Up"}, {"AROON_DOWN", "Aroon Down"},
    {"TREND", "Trend"},      {"DIRECTION", "Direction"}, {"LONG", "Long"},       {"SHORT", "Short"},
    {"UPPER", "Upper"},      {"MIDDLE", "Middle"},      {"LOWER", "Lower"},     {"BANDWIDTH", "BW"},
    {"PERCENT", "%B"},       {"ISA", "Tenkan"},         {"ISB", "Kijun"},       {"ITS", "Senkou A"},
    {"IKS", "Senkou B"},     {"ICS", "Chikou"},         {"ADOSC", "ADOSC"},     {"AD", "AD"},
    {"KVO", "KVO"},          {"MAIN", ""},
}};

// Shorter names for the narrow "Sub-col" column of the rule table, such as "Dir" and "Mid". Tags
// without an entry, such as KVO, are title-cased by _parse_side_expr instead.
const std::array<std::pair<std::string_view, std::string_view>, 25> _SUB_PRETTY = {{
    {"MACD", "Line"},     {"SIGNAL", "Signal"}, {"HIST", "Histogram"}, {"K", "%K"},        {"D", "%D"},
    {"ADX", "ADX"},       {"PLUS_DI", "+DI"},   {"MINUS_DI", "−DI"},   {"AROON_UP", "↑"},  {"AROON_DOWN", "↓"},
    {"TREND", "Trend"},   {"DIRECTION", "Dir"}, {"LONG", "Long"},      {"SHORT", "Short"}, {"UPPER", "Upper"},
    {"MIDDLE", "Mid"},    {"LOWER", "Lower"},   {"BANDWIDTH", "BW"},   {"PERCENT", "%B"},  {"ISA", "Tenkan"},
    {"ISB", "Kijun"},     {"ITS", "Spn A"},     {"IKS", "Spn B"},      {"ICS", "Chikou"},  {"MAIN", ""},
}};

// Returns a pointer so that two cases stay apart: null means the tag is unknown and the caller
// shows it as it is, while a pointer to an empty label means the tag is known and has nothing to
// show, as with "default" and "MAIN". Matching is case-sensitive.
const std::string_view* sub_label(std::string_view tag) {
  static const std::string_view empty;
  if (tag == "default") return &empty;
  for (const auto& [k, v] : _SUB_LABELS)
    if (k == tag) return &v;
  return nullptr;
}

// Same contract as sub_label, on the short names and without the special case for "default".
const std::string_view* sub_pretty(std::string_view tag) {
  for (const auto& [k, v] : _SUB_PRETTY)
    if (k == tag) return &v;
  return nullptr;
}

// Title, starting width in pixels and whether the user may drag the column. Width 0 marks the
// column that stretches over the remaining space. The order must match the `cells` array in
// _GroupCard::update_data, which fills the columns by position.
const std::array<RuleColumn, 8> _RULE_COLS = {{
    {"#", 30, false},
    {"Expression", 180, true},
    {"LHS Ind.", 70, false},
    {"Sub-col", 70, false},
    {"LHS Value", 80, false},
    {"Op", 36, false},
    {"RHS", 80, false},
    {"Result", 0, false},
}};

// Splits an indicator cache key into an upper-case name and an output label. An empty name tells
// update_values to skip the key, which is what "__norm_" keys get. If parsing throws, for instance
// inside the regex, the whole key is returned as the name so the row still appears.
std::pair<std::string, std::string> _parse_cache_key(const std::string& key) {
  try {
    if (key.rfind("__norm_", 0) == 0) return {};
    static const std::regex brace_form(R"(^([a-z_]+)_(\{.*\})_(\d+)_(.+)$)");
    std::string name;
    std::string tag;
    std::smatch m;
    // Keys with parameters in braces are tried first, because underscores inside the braces would
    // upset the plain split below. `adx_{"length": 14}_0_PLUS_DI` gives the name "adx" and the tag
    // "PLUS_DI", shown as ADX and +DI. The parameters and the number after them are dropped.
    if (std::regex_match(key, m, brace_form)) {
      name = m[1].str();
      tag = m[4].str();
    } else {
      // Plain form: cut at the underscores, take the first piece as the name and the last as the
      // tag. "rsi_14_default" yields RSI with an empty label, "rsi_14" yields RSI with "14", and
      // "rsi" alone has no tag.
      std::vector<std::string> pieces;
      std::size_t start = 0;
      while (true) {
        std::size_t at = key.find('_', start);
        pieces.push_back(key.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
      }
      name = pieces.front();
      if (pieces.size() >= 2) tag = pieces.back();
    }
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string_view* label = sub_label(tag);
    return {name, label ? std::string(*label) : tag};
  } catch (const std::exception&) {
    return {key, ""};
  }
}

// Splits a rule at its comparison operator. "rsi_14 >= 30" gives op ">=", left "rsi_14" and right
// "30". With no operator found, op is "?" and the whole rule goes to the left side.
RuleSides _split_sides(const std::string& rule) {
  static const std::array<std::string_view, 6> ops = {">=", "<=", "!=", "==", ">", "<"};
  for (std::string_view op : ops) {
    // The operator must have a space on both sides. This also keeps " > " from matching inside "
    // >= ". Operators are tried in list order, not by their position in the rule.
    const std::string needle = " " + std::string(op) + " ";
    std::size_t at = rule.find(needle);
    if (at != std::string::npos) return {std::string(op), rule.substr(0, at), rule.substr(at + needle.size())};
  }
  return {"?", rule, ""};
}

// Upper-cases a letter that follows a non-letter and lower-cases the others, so "PLUS_DM" becomes
// "Plus_Dm". The unsigned char casts matter: the ctype functions are undefined for negative
// values, which UTF-8 bytes can be when char is signed.
std::string word_title_case(std::string_view text) {
  std::string out(text);
  bool in_word = false;
  for (char& c : out) {
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter) c = static_cast<char>(in_word ? std::tolower(static_cast<unsigned char>(c))
                                              : std::toupper(static_cast<unsigned char>(c)));
    in_word = letter;
  }
  return out;
}

// Takes one side of a rule and returns the indicator name and a short output name. Both
// "macd[SIGNAL]" and "macd.SIGNAL" give MACD and Signal; "close" gives CLOSE and an empty second
// part.
std::pair<std::string, std::string> _parse_side_expr(const std::string& text) {
  std::string t(trim(text));
  // This test has to come first: the pattern below also accepts digits, so a constant like 30
  // would otherwise be listed as an indicator.
  if (reads_as_number(t)) return {};
  static const std::regex side(R"(^([A-Za-z0-9_]+)(?:\[([A-Z0-9_]+)\]|\.([A-Z0-9_]+))?)");
  std::smatch m;
  std::string upper = t;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The pattern is anchored at the start only, so text after the first operand is ignored and
  // "close * 2" gives CLOSE. A side that starts with something else, such as a bracket, is shown
  // whole in upper case.
  if (!std::regex_search(t, m, side)) return {upper, ""};
  std::string name = m[1].str();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  // The tag sits in group 2 for the bracket form and in group 3 for the dotted form; at most one
  // of them matches. Tags must be upper case in the rule, so "macd[signal]" counts as having none.
  std::string tag = m[2].matched ? m[2].str() : (m[3].matched ? m[3].str() : std::string());
  if (tag.empty()) return {name, ""};
  const std::string_view* pretty = sub_pretty(tag);
  return {name, pretty ? std::string(*pretty) : word_title_case(tag)};
}

std::string _fmt_val(const Json& value) {
  if (value.is_null()) return "—";
  double d = 0.0;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_boolean()) {
    // The JSON library doesn't count booleans as numbers, so they need their own branch; true ends
    // up as "1.0000".
    d = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_string()) {
    auto parsed = parse_decimal(value.get<std::string>());
    if (!parsed) return value.get<std::string>();
    d = *parsed;
  } else {
    return py_str(value);
  }
  if (!std::isfinite(d)) return "—";
  // The limits apply to the magnitude, so negative values get the same precision, and they are
  // checked before rounding: 99.99999 still takes four decimals and shows "100.0000".
  const double mag = std::fabs(d);
  if (mag >= 10000) return with_thousands(d, 0);
  if (mag >= 100) return fixed(d, 2);
  if (mag >= 1) return fixed(d, 4);
  return fixed(d, 6);
}

// These three return shared pointers, so an object stays alive while a caller reads it, even if
// the theme manager moves on to another one.
std::shared_ptr<const Palette> _p() { return theme_manager().palette(); }
std::shared_ptr<const Typography> _ty() { return theme_manager().typography(); }
std::shared_ptr<const Spacing> _sp() { return theme_manager().spacing(); }

// Resolves a colour token against the palette in force now. The result is a plain string that does
// not follow later theme changes, so it should be fetched where a style sheet is built and not
// stored.
QString _tok(std::string_view name, const QString& fallback) {
  auto pal = _p();
  if (!pal->contains(name)) return fallback;
  return QString::fromStdString(pal->text(name));
}

QString _sig_color(std::string_view key) { return _tok(sig_meta(key).token); }

// Fixes the ground to BG_PANEL, so the look suits widgets that stand on that colour. The blocking
// row of a rule card stands on row colours and calls tinted_look directly.
TintedLook _console_look(const QString& colour, int fill_alpha, int edge_alpha, const QColor& text) {
  return tinted_look(QColor(colour), fill_alpha, QColor(_tok("BG_PANEL")), edge_alpha, text);
}

// Appended to the sheets of the tables and the raw JSON view. Zero-sized add-line and sub-line
// parts remove the arrow buttons at the ends of the bar.
QString _scrollbar_ss() {
  return QString("QScrollBar:vertical { width: 6px; background: %1; border-radius: 3px; margin: 0; }"
                 "QScrollBar:horizontal { height: 6px; background: %1; border-radius: 3px; margin: 0; }"
                 "QScrollBar::handle:vertical { background: %2; border-radius: 3px; min-height: 20px; }"
                 "QScrollBar::handle:horizontal { background: %2; border-radius: 3px; min-width: 20px; }"
                 "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
                 "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
      .arg(_tok("BG_PANEL"), _tok("BORDER_STRONG"));
}

// Sets the family on the widget's font; the first installed one is used, and the style hint guides
// Qt if none is. The sheets built in this file set size and weight but no family, so they leave
// this choice in place.
void set_console_mono(QWidget* w) {
  QFont f = w->font();
  f.setFamilies({"Consolas", "Courier New", "DejaVu Sans Mono", "monospace"});
  f.setStyleHint(QFont::Monospace);
  w->setFont(f);
}

// Creates a label whose colour and size come from tokens. The caller may set fixed widths or add
// declarations afterwards with follow_sheet_extra.
QLabel* _label(const QString& text, std::string_view colour_token, std::string_view size_token, bool bold, bool mono,
               QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // The tokens are copied into strings because the lambda can run after this call has returned,
  // when the views might no longer point at valid text.
  follow_sheet(l, [colour = std::string(colour_token), size = std::string(size_token), bold] {
    return QString("color: %1; font-size: %2pt; font-weight: %3; background: transparent; border: none;")
        .arg(_tok(colour))
        .arg(size_of(size))
        .arg(bold ? "bold" : "normal");
  });
  if (mono) set_console_mono(l);
  return l;
}

QFrame* _divider(bool vertical, QWidget* parent) {
  auto* f = new QFrame(parent);
  if (vertical) f->setFixedWidth(1);
  else f->setFixedHeight(1);
  follow_sheet(f, [] { return QString("background: %1; border: none;").arg(_tok("BORDER")); });
  return f;
}

int confidence_percent(double confidence) {
  // Must come before the cast: converting NaN to int is undefined, and clamp would not remove it.
  if (!std::isfinite(confidence)) return 0;
  double v = std::trunc(confidence * 100.0);
  return static_cast<int>(std::clamp(v, 0.0, 100.0));
}

// Green from the threshold up, yellow from 60% of it, red below. With a threshold of 0.6, a score
// of 0.6 is green, 0.5 is yellow and 0.3 is red, the yellow band starting at about 0.36. NaN fails
// both comparisons and ends up red.
std::string_view confidence_token(double confidence, double threshold) {
  if (confidence >= threshold) return "GREEN_BRIGHT";
  if (confidence >= 0.6 * threshold) return "YELLOW_BRIGHT";
  return "RED_BRIGHT";
}

// Finds the index of the first rule that kept an AND group from firing, or -1. Results of true,
// false, false give 1. Under other logic, or once the group has fired, no single rule is to blame
// and the answer is -1.
int first_blocker(const Json& rule_results, const std::string& logic, bool fired) {
  std::string upper = logic;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper != "AND" || fired || !rule_results.is_array()) return -1;
  for (std::size_t i = 0; i < rule_results.size(); ++i) {
    const Json& e = rule_results[i];
    // An entry without a "result" is passed over, so it can't be named as the blocker.
    if (e.is_object() && e.contains("result") && !truthy(e["result"])) return static_cast<int>(i);
  }
  return -1;
}

// Lets exceptions from the JSON library through; _RawJsonPanel::update_result catches them.
std::string raw_json_text(const Json& value) {
  std::string out;
  dump_raw(value, out, 0);
  return out;
}

// ---------------------------------------------------------------- widgets

_FiredPill::_FiredPill(std::string_view group, QWidget* parent) : QLabel(parent), group_(group) {
  setText(console_q(sig_meta(group_).label));
  setAlignment(Qt::AlignCenter);
  setFixedHeight(40);
  setMinimumWidth(90);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  set_console_mono(this);
  paint();
  connect_theme(this, [this] { paint(); });
}

// Rebuilds the sheet from the current state and palette, so it serves both state and theme
// changes. Fired pills get a thicker border and a tint in the group's colour; the others use the
// disabled colour with no tint.
void _FiredPill::paint() {
  ++paints_;
  const QString colour = _sig_color(group_);
  const QString common = QString("border-radius: 5px; font-size: %1; font-weight: bold; padding: 2px 6px;")
                             .arg(pt("SIZE_XS"));
  // Fired or not, the label reads on the header it stands on.
  if (fired_) {
    const TintedLook look = _console_look(colour, 0x20);
    setStyleSheet(QString("QLabel { color: %1; border: 2px solid %1; background: %2; %3 }")
                      .arg(look.text.name(), look.fill.name(), common));
  } else {
    const TintedLook look = _console_look(_tok("TEXT_DISABLED"), 0);
    setStyleSheet(QString("QLabel { color: %1; border: 1px solid %2; background: %3; %4 }")
                      .arg(look.text.name(), _tok("BORDER"), look.fill.name(), common));
  }
}

// Leaves early when nothing changed, because setting a style sheet makes Qt restyle the widget.
// paints_ therefore grows only on real changes and theme repaints.
void _FiredPill::set_fired(bool fired) {
  if (fired == fired_) return;
  fired_ = fired;
  paint();
}

void _FiredPill::apply_theme(const QString&) { paint(); }

_SignalBadge::_SignalBadge(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setFixedHeight(56);
  setMinimumWidth(180);
  set_console_mono(this);
  paint();
  connect_theme(this, [this] { paint(); });
}

// Sets both text and colours from signal_, so the two can't drift apart. An unknown signal value
// takes the WAIT look through sig_meta.
void _SignalBadge::paint() {
  ++paints_;
  const QString colour = _sig_color(signal_);
  setText(sig_icon_label(signal_));
  const TintedLook look = _console_look(colour, 0x18);
  setStyleSheet(QString("QLabel { color: %1; border: 2px solid %1; background: %2; border-radius: 8px; "
                        "font-size: %3; font-weight: bold; letter-spacing: 1.5px; padding: 4px 12px; }")
                    .arg(look.text.name(), look.fill.name(), pt("SIZE_XL")));
}

// signal_ must be stored before paint, which reads it. Repeated equal values cost no restyle.
void _SignalBadge::update_signal(const std::string& value) {
  if (value == signal_) return;
  signal_ = value;
  paint();
}

void _SignalBadge::apply_theme(const QString&) { paint(); }

// Lays out one row: name, bar, percentage and threshold. Only the bar stretches; the fixed widths
// of the others keep the bars of stacked gauges aligned. The 0% and /60% texts stand until the
// first set_confidence.
_ConfGauge::_ConfGauge(std::string_view group, QWidget* parent) : QWidget(parent), group_(group) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* name = _label(sig_icon_label(group_), sig_meta(group_).token, "SIZE_XS", true, true, this);
  name->setFixedWidth(100);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(8);
  // Starts in the group's own colour; set_confidence later swaps this for a colour that depends on
  // the score.
  follow_sheet(bar_, [this] { return bar_style(_sig_color(group_), 4); });
  pct_ = _label("0%", sig_meta(group_).token, "SIZE_XS", true, true, this);
  pct_->setFixedWidth(38);
  pct_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  thr_ = _label("/60%", "TEXT_DISABLED", "SIZE_XS", false, true, this);
  thr_->setFixedWidth(36);
  thr_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  row->addWidget(name);
  row->addWidget(bar_, 1);
  row->addWidget(pct_);
  row->addWidget(thr_);
}

// Stores the raw score and threshold but shows them as whole percentages. The bar and the number
// share one colour token, so they agree on whether the threshold was met.
void _ConfGauge::set_confidence(double confidence, double threshold) {
  confidence_ = confidence;
  threshold_ = threshold;
  const int pct = confidence_percent(confidence);
  const std::string token(confidence_token(confidence, threshold));
  bar_->setValue(pct);
  // Captures the token and not the resolved colour, so running the lambda again under another
  // palette gives that palette's colour.
  follow_sheet(bar_, [token] { return bar_style(_tok(token), 4); });
  pct_->setText(QString::number(pct) + "%");
  follow_sheet(pct_, [token] {
    return QString("color: %1; font-size: %2; font-weight: bold; background: transparent;")
        .arg(_tok(token), pt("SIZE_XS"));
  });
  // The threshold is cut to a whole number like the score but not clamped, so 1.5 would read
  // "/150%".
  thr_->setText("/" + QString::number(static_cast<long long>(std::trunc(threshold * 100.0))) + "%");
}

// The first two columns keep a set width of 80, while the two value columns share the space that
// is left.
_IndicatorTable::_IndicatorTable(QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  auto* caption = _label("INDICATOR VALUES", "YELLOW_BRIGHT", "SIZE_XS", true, false, this);
  // A bare list of declarations without a selector, matching the form of the sheet _label builds,
  // so that the two can be joined. The leading space keeps them apart.
  follow_sheet_extra(caption, [] { return QString(" letter-spacing: 0.8px; padding-top: 6px; padding-bottom: 4px;"); });
  col->addWidget(caption);
  table_ = new QTableWidget(0, 4, this);
  table_->setHorizontalHeaderLabels({"Indicator", "Output", "Latest", "Previous"});
  set_table_basics(table_);
  auto* h = table_->horizontalHeader();
  h->setSectionResizeMode(0, QHeaderView::Fixed);
  h->setSectionResizeMode(1, QHeaderView::Fixed);
  h->setSectionResizeMode(2, QHeaderView::Stretch);
  h->setSectionResizeMode(3, QHeaderView::Stretch);
  table_->setColumnWidth(0, 80);
  table_->setColumnWidth(1, 80);
  col->addWidget(table_, 1);
  restyle();
  connect_theme(this, [this] { restyle(); });
}

// The sheet sets the font size, so it has to be applied before the columns are widened to fit
// their text.
void _IndicatorTable::restyle() {
  table_->setStyleSheet(table_style(false));
  widen_columns_to_text(table_);
}

// Collects and sorts the rows before touching the table, so an exception while parsing leaves the
// old contents in place. A value that is not an object gives no rows and empties the table.
void _IndicatorTable::update_values(const Json& indicator_values) {
  try {
    struct Row {
      std::string ind, out, last, prev;
    };
    std::vector<Row> rows;
    if (indicator_values.is_object()) {
      for (const auto& [key, entry] : indicator_values.items()) {
        auto [ind, out] = _parse_cache_key(key);
        if (ind.empty()) continue;
        // Both start as null, so an entry that is not an object, or lacks a key, shows dashes but
        // keeps its row.
        Json last, prev;
        if (entry.is_object()) {
          if (entry.contains("last")) last = entry["last"];
          if (entry.contains("prev")) prev = entry["prev"];
        }
        rows.push_back({std::move(ind), std::move(out), _fmt_val(last), _fmt_val(prev)});
      }
    }
    // Sorts by the displayed name, then the output. Keys that differ only in their parameters look
    // the same here, for example two RSI lengths, and the stable sort leaves them in the order
    // they were read.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return std::tie(a.ind, a.out) < std::tie(b.ind, b.out);
    });
    // Rows that remain keep their old items, but setItem deletes an old item when it puts in a new
    // one and takes ownership of the new one.
    table_->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      const Row& r = rows[static_cast<std::size_t>(i)];
      table_->setItem(i, 0, cell(r.ind, "TEXT_MAIN"));
      table_->setItem(i, 1, cell(r.out, "TEXT_DIM"));
      table_->setItem(i, 2, cell(r.last, "BLUE"));
      table_->setItem(i, 3, cell(r.prev, "TEXT_DISABLED"));
    }
    widen_columns_to_text(table_);
  } catch (const std::exception& e) {
    signal_console_widgets_log().error("[_IndicatorTable.update_values] {}", e.what());
  }
}

_RightPanel::_RightPanel(QWidget* parent) : QWidget(parent) {
  const int pad = _sp()->get("PAD_MD", 8);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(pad, pad, pad, pad);
  col->setSpacing(2 * _sp()->get("GAP_SM", 4));
  section_ = new QFrame(this);
  // The selector in restyle relies on this name. Without it the border would also land on the
  // labels and dividers inside, since QLabel is a QFrame too.
  section_->setObjectName("confSection");
  auto* sec = new QVBoxLayout(section_);
  sec->setContentsMargins(pad, pad, pad, pad);
  sec->setSpacing(8);
  auto* head = new QHBoxLayout();
  auto* caption = _label("CONFIDENCE", "YELLOW_BRIGHT", "SIZE_XS", true, false, section_);
  follow_sheet_extra(caption, [] { return QString(" letter-spacing: 0.8px;"); });
  thr_ = _label("Threshold: 60%", "TEXT_DISABLED", "SIZE_XS", false, true, section_);
  head->addWidget(caption);
  head->addStretch();
  head->addWidget(thr_);
  sec->addLayout(head);
  sec->addWidget(_divider(false, section_));
  for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i) {
    gauges_[i] = new _ConfGauge(SIGNAL_GROUP_NAMES[i], section_);
    sec->addWidget(gauges_[i]);
  }
  sec->addWidget(_divider(false, section_));
  expl_ = _label("No evaluation yet.", "TEXT_DIM", "SIZE_XS", false, false, section_);
  expl_->setWordWrap(true);
  expl_->setMaximumWidth(460);
  follow_sheet_extra(expl_, [] { return QString(" line-height: 150%; padding-top: 4px;"); });
  sec->addWidget(expl_);
  col->addWidget(section_);
  table_ = new _IndicatorTable(this);
  table_->setMinimumHeight(120);
  col->addWidget(table_, 1);
  restyle();
  connect_theme(this, [this] { restyle(); });
}

void _RightPanel::restyle() {
  section_->setStyleSheet(QString("QFrame#confSection { background: %1; border: 1px solid %2; border-left: 3px solid "
                                  "%3; border-radius: 4px; }")
                              .arg(_tok("BG_PANEL"), _tok("BORDER"), _tok("YELLOW_BRIGHT")));
}

// Returns null for a name without a gauge, such as WAIT. The gauge belongs to its parent widget,
// so the caller must not delete it.
_ConfGauge* _RightPanel::gauge(std::string_view group) const {
  for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i)
    if (SIGNAL_GROUP_NAMES[i] == group) return gauges_[i];
  return nullptr;
}

// Refreshes the threshold, gauges, explanation and indicator table from one evaluation. The name
// hides QWidget::update, so asking for a plain repaint of this panel needs the qualified base
// call.
void _RightPanel::update(const Json& confidence, double threshold, const std::string& explanation,
                         const Json& indicator_values) {
  try {
    thr_->setText("Threshold: " + QString::number(static_cast<long long>(std::trunc(threshold * 100.0))) + "%");
    for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i) {
      // A group with a missing or non-numeric score is set to 0, so its gauge doesn't go on
      // showing the previous evaluation.
      double c = 0.0;
      const std::string name(SIGNAL_GROUP_NAMES[i]);
      if (confidence.is_object() && confidence.contains(name) && confidence[name].is_number())
        c = confidence[name].get<double>();
      gauges_[i]->set_confidence(c, threshold);
    }
    expl_->setText(explanation.empty() ? QStringLiteral("—") : QString::fromStdString(explanation));
    table_->update_values(indicator_values);
  } catch (const std::exception& e) {
    signal_console_widgets_log().error("[_RightPanel.update] {}", e.what());
  }
}

// Builds a header with name, logic, confidence and fired tag, above a rule table that trades
// places with a note when the group has no rules. The card's own frame colours are not set here
// but come from frame_rules.
_GroupCard::_GroupCard(std::string_view group, QWidget* parent) : QFrame(parent), signal(group) {
  setObjectName("groupCard");
  // The selectors in frame_rules match this property and the object names. Qt evaluates property
  // selectors when a widget is styled, so changing the value later would not recolour the border
  // by itself.
  setProperty("group", console_q(signal));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  header_ = new QWidget(this);
  header_->setObjectName("cardHdr");
  // Makes the header paint the background that frame_rules gives it.
  header_->setAttribute(Qt::WA_StyledBackground, true);
  auto* hdr = new QHBoxLayout(header_);
  const int pmd = _sp()->get("PAD_MD", 8);
  const int psm = _sp()->get("PAD_SM", 4);
  hdr->setContentsMargins(pmd, psm, pmd, psm);
  hdr->setSpacing(10);
  const std::string_view colour = sig_meta(signal).token;
  hdr->addWidget(_label("●", colour, "SIZE_XS", false, false, header_));
  auto* name = _label(sig_icon_label(signal), colour, "SIZE_MD", true, true, header_);
  follow_sheet_extra(name, [] { return QString(" letter-spacing: 0.6px;"); });
  hdr->addWidget(name);
  hdr->addStretch();
  logic_ = new QLabel("AND", header_);
  logic_->setFixedWidth(40);
  logic_->setAlignment(Qt::AlignCenter);
  set_console_mono(logic_);
  hdr->addWidget(logic_);
  auto* conf = new QHBoxLayout();
  conf->setSpacing(4);
  bar_ = new QProgressBar(header_);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  bar_->setMinimumWidth(120);
  follow_sheet(bar_, [colour = std::string(colour)] { return bar_style(_tok(colour), 3); });
  pct_ = _label("0%", colour, "SIZE_XS", true, true, header_);
  pct_->setFixedWidth(36);
  pct_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  conf->addWidget(bar_);
  conf->addWidget(pct_);
  hdr->addLayout(conf);
  fired_ = new QLabel("NOT FIRED", header_);
  fired_->setFixedWidth(86);
  fired_->setAlignment(Qt::AlignCenter);
  set_console_mono(fired_);
  hdr->addWidget(fired_);
  col->addWidget(header_);

  table_ = new QTableWidget(0, static_cast<int>(_RULE_COLS.size()), this);
  QStringList titles;
  for (const auto& c : _RULE_COLS) titles << console_q(c.title);
  table_->setHorizontalHeaderLabels(titles);
  set_table_basics(table_);
  // Scroll bars can stay off because update_data makes the table exactly as tall as its rows.
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->verticalHeader()->setDefaultSectionSize(28);
  table_->setMinimumHeight(36);
  table_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* h = table_->horizontalHeader();
  // Width 0 stretches (Result), a resizable column can be dragged (Expression), and the others are
  // fixed at their listed width.
  for (int i = 0; i < static_cast<int>(_RULE_COLS.size()); ++i) {
    const RuleColumn& c = _RULE_COLS[static_cast<std::size_t>(i)];
    if (c.width == 0) {
      h->setSectionResizeMode(i, QHeaderView::Stretch);
    } else {
      h->setSectionResizeMode(i, c.resizable ? QHeaderView::Interactive : QHeaderView::Fixed);
      table_->setColumnWidth(i, c.width);
    }
  }
  col->addWidget(table_);
  note_ = new QLabel("  No rules configured for this signal group.", this);
  note_->hide();
  col->addWidget(note_);
  apply_theme();
  paint_fired_tag(false, true);
  connect_theme(this, [this] { apply_theme(); });
}

// Disabled wins over fired, so a group that is switched off reads DISABLED whatever its rules
// gave. The text changes at once, while the colours come from the lambda, which holds the two
// flags by value and resolves tokens when it runs.
void _GroupCard::paint_fired_tag(bool fired, bool enabled) {
  fired_->setText(!enabled ? "DISABLED" : fired ? "✓  FIRED" : "NOT FIRED");
  follow_sheet(fired_, [fired, enabled] {
    const QString common =
        QString("border-radius: 3px; font-size: %1; font-weight: bold; padding: 2px 4px;").arg(pt("SIZE_XS"));
    // Each state's text reads on its fill, the faint ones too.
    if (!enabled) {
      const QColor fill(_tok("BG_HOVER"));
      return QString("QLabel { color: %1; background: %2; border: 1px solid %3; %4 }")
          .arg(readable_on(QColor(_tok("TEXT_DISABLED")), fill).name(), fill.name(), _tok("BORDER"), common);
    }
    if (fired) {
      const TintedLook look = _console_look(_tok("GREEN_BRIGHT"), 0x18, 0x66);
      return QString("QLabel { color: %1; background: %2; border: 1px solid %3; %4 }")
          .arg(look.text.name(), look.fill.name(), look.edge.name(), common);
    }
    const TintedLook look = _console_look(_tok("TEXT_DISABLED"), 0);
    return QString("QLabel { color: %1; background: %2; border: 1px solid %3; %4 }")
        .arg(look.text.name(), look.fill.name(), _tok("BORDER"), common);
  });
}

// The console's window sheet carries these: a sheet on each card and header
// would restyle everything in the card once more at each theme change.
QString _GroupCard::frame_rules() {
  QString rules = QString("QFrame#groupCard { background: %1; border: 1px solid %2; border-radius: 4px; }"
                          "QWidget#cardHdr { background: %3; border: none; border-bottom: 1px solid %2; "
                          "border-radius: 0; }")
                      .arg(_tok("BG_MAIN"), _tok("BORDER"), _tok("BG_PANEL"));
  // Adds a rule for each group that changes only the left border. Its property selector makes it
  // more specific than the general card rule, so it wins for that edge, and the card for HOLD,
  // say, gets a stripe in the HOLD colour.
  for (const auto group : SIGNAL_GROUP_NAMES)
    rules += QString("QFrame#groupCard[group=\"%1\"] { border-left: 3px solid %2; }")
                 .arg(console_q(group), _sig_color(group));
  return rules;
}

// Restyles the parts with sheets of their own. The header labels and the bar are registered with
// follow_sheet and need nothing here. As in _IndicatorTable, widening the columns comes after the
// new font size.
void _GroupCard::apply_theme(const QString&) {
  logic_->setStyleSheet(QString("QLabel { color: %1; font-size: %2; font-weight: bold; background: %3; border: 1px "
                                "solid %4; border-radius: 3px; padding: 1px 4px; }")
                            .arg(_tok("TEXT_DIM"), pt("SIZE_XS"), _tok("BG_INPUT"), _tok("BORDER")));
  note_->setStyleSheet(QString("QLabel { color: %1; font-size: %2; padding: %3px; background: transparent; "
                               "border: none; }")
                           .arg(_tok("TEXT_DISABLED"), pt("SIZE_XS"))
                           .arg(_sp()->get("PAD_MD", 8)));
  table_->setStyleSheet(table_style(true));
  widen_columns_to_text(table_);
}

// Fills the card from one evaluation. The header is updated first, so logic, confidence and the
// fired tag are right even for a group without rules. Then come the blocker, the rows and finally
// the height, which depends on the row count.
void _GroupCard::update_data(const Json& rule_results, bool fired, const std::string& logic, bool enabled,
                             double confidence, double threshold) {
  try {
    std::string upper = logic;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    logic_->setText(QString::fromStdString(upper));
    const int pct = confidence_percent(confidence);
    const std::string token(confidence_token(confidence, threshold));
    bar_->setValue(pct);
    follow_sheet(bar_, [token] { return bar_style(_tok(token), 3); });
    pct_->setText(QString::number(pct) + "%");
    follow_sheet(pct_, [token] {
      return QString("color: %1; font-size: %2; font-weight: bold; background: transparent;")
          .arg(_tok(token), pt("SIZE_XS"));
    });
    paint_fired_tag(fired, enabled);

    const bool empty = !rule_results.is_array() || rule_results.empty();
    if (empty) {
      table_->hide();
      table_->setRowCount(0);
      note_->show();
      // Undoes the exact height that an earlier update with rules may have set; 16777215 is Qt's
      // default maximum for a widget.
      table_->setMinimumHeight(0);
      table_->setMaximumHeight(16777215);
      blocker_ = -1;
      return;
    }
    note_->hide();
    table_->show();
    // Must be known before the loop below, which compares each row index with it.
    blocker_ = first_blocker(rule_results, logic, fired);
    const int n = static_cast<int>(rule_results.size());
    table_->setRowCount(n);
    // The blocking row is a red tint over the row's own ground (rows alternate), its texts shaded to read on it.
    const auto blocker_fill = [](int row) {
      // Has to agree with table_style(true), where rows 0, 2 and so on stand on BG_MAIN and the
      // rows between them on BG_ROW_B.
      return tinted_look(QColor(_tok("RED")), 0x18, QColor(_tok(row % 2 ? "BG_ROW_B" : "BG_MAIN"))).fill;
    };
    for (int i = 0; i < n; ++i) {
      // Each row has its own try, so one malformed entry is logged and the rows after it are still
      // filled.
      try {
        const Json& e = rule_results[static_cast<std::size_t>(i)];
        // Reads a field as text: strings as they are, other types through py_str, and the default
        // when the field is missing or null or the entry is not an object.
        auto text_of = [&](const char* k, std::string def) {
          if (e.is_object() && e.contains(k) && !e[k].is_null()) return e[k].is_string() ? e[k].get<std::string>()
                                                                                          : py_str(e[k]);
          return def;
        };
        const std::string rule = text_of("rule", "?");
        // A missing result is shown as FALSE here, although first_blocker passes over such an
        // entry.
        const bool passed = e.is_object() && e.contains("result") && truthy(e["result"]);
        const std::string error = text_of("error", "");
        // For example, "rsi_14 > 70" with an lhs_value of 65.1234 and a false result fills the row
        // with the indicator RSI_14, a dash for the sub-column, 65.1234, ">", 70 and FALSE.
        const RuleSides sides = _split_sides(rule);
        auto [ind, sub] = _parse_side_expr(sides.left);
        const Json lhs = e.is_object() && e.contains("lhs_value") ? e["lhs_value"] : Json();
        const Json rhs = e.is_object() && e.contains("rhs_value") ? e["rhs_value"] : Json();
        const std::string lhs_text = lhs.is_null() ? "?" : _fmt_val(lhs);
        const std::string right = std::string(trim(sides.right));
        // A constant on the right is shown as written, so 70 stays "70" and doesn't become
        // "70.0000". Otherwise the evaluated rhs_value is shown, or a dash if there is none.
        const std::string rhs_text = reads_as_number(right) ? right : _fmt_val(rhs);
        std::string result_text;
        std::string_view result_token;
        // An error hides the result, because a rule that could not be evaluated has no meaningful
        // true or false. The text is cut to 30 units as a QString and not as bytes, which could
        // split a UTF-8 character.
        if (!error.empty()) {
          QString err = QString::fromStdString(error).left(30);
          result_text = "⚠ " + err.toStdString();
          result_token = "YELLOW_BRIGHT";
        } else if (passed) {
          result_text = "✓  TRUE   w=" + weight_text(e);
          result_token = "GREEN_BRIGHT";
        } else {
          result_text = "✗  FALSE  w=" + weight_text(e);
          result_token = "RED_BRIGHT";
        }
        // blocker_ is -1 when there is no blocker, which no row index equals.
        const bool is_blocker = i == blocker_;
        // One entry for each column of _RULE_COLS, in the same order. Adding a column means
        // changing the table there, this array and the loop bound below. The row number is shown
        // counting from 1.
        const std::array<std::pair<std::string, std::string_view>, 8> cells = {{
            {std::to_string(i + 1), "TEXT_DISABLED"},
            {std::string(trim(sides.left)), is_blocker ? "YELLOW_BRIGHT" : "TEXT_DIM"},
            {ind, "BLUE"},
            {sub, "TEXT_DIM"},
            {lhs_text, passed ? "GREEN_BRIGHT" : "RED_BRIGHT"},
            {sides.op, "YELLOW_BRIGHT"},
            {rhs_text, "ORANGE"},
            {result_text, result_token},
        }};
        const QColor fill = is_blocker ? blocker_fill(i) : QColor();
        for (int c = 0; c < 8; ++c) {
          auto* item = cell(cells[static_cast<std::size_t>(c)].first, cells[static_cast<std::size_t>(c)].second);
          item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
          if (is_blocker) {
            // The fill goes on first, then the colour that cell chose is adjusted to stay readable
            // on it. The bold weight marks the row without relying on colour alone.
            item->setBackground(fill);
            item->setForeground(readable_on(item->foreground().color(), fill));
            QFont f = item->font();
            f.setBold(true);
            item->setFont(f);
          }
          table_->setItem(i, c, item);
        }
      } catch (const std::exception& ex) {
        signal_console_widgets_log().warning("[_GroupCard.update_data] row {}: {}", i, ex.what());
      }
    }
    widen_columns_to_text(table_);
    // Sets the heights explicitly, so that the 28 pixels a row counted in the next line hold
    // whatever the text needs.
    for (int i = 0; i < n; ++i) table_->setRowHeight(i, 28);
    // Header height plus rows plus 4 spare pixels: three rows need 88 on top of the header.
    // Minimum and maximum are then set to the same value, which fixes the height and lets the
    // surrounding layout do any scrolling.
    const int h = table_->horizontalHeader()->sizeHint().height() + 28 * n + 4;
    table_->setMinimumHeight(h);
    table_->setMaximumHeight(h);
  } catch (const std::exception& e) {
    signal_console_widgets_log().error("[_GroupCard.update_data] {}", e.what());
  }
}

_RawJsonPanel::_RawJsonPanel(QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  view_ = new QPlainTextEdit(this);
  view_->setReadOnly(true);
  set_console_mono(view_);
  col->addWidget(view_);
  apply_theme();
  connect_theme(this, [this] { apply_theme(); });
}

// The base sheet and the scroll bar rules are joined into one, since a second setStyleSheet call
// would replace the first.
void _RawJsonPanel::apply_theme(const QString&) {
  view_->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: none; font-size: %3; "
                               "selection-background-color: %4; }")
                           .arg(_tok("BG_MAIN"), _tok("GREEN_BRIGHT"), pt("SIZE_SM"), _tok("BG_SELECTED")) +
                       _scrollbar_ss());
}

// Shows the whole result as indented JSON. A failure is written into the view itself, replacing
// the old text, so stale data is not mistaken for the new result.
void _RawJsonPanel::update_result(const Json& result) {
  try {
    // Null and an empty object count as no data; an empty array is still printed as "[]".
    if (result.is_null() || (result.is_object() && result.empty())) {
      view_->setPlainText("No data.");
      return;
    }
    view_->setPlainText(QString::fromStdString(raw_json_text(result)));
  } catch (const std::exception& e) {
    view_->setPlainText(QString("Error: ") + QString::fromUtf8(e.what()));
  }
}

}  // namespace kestrelvane
