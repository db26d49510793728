// The pieces of the signal console: the group display table, the turning of
// the engine's indicator keys and rule texts into short labels, the value
// format, and the widgets the console window is built from. Every widget is
// fed plain values taken from one signal result; none reads the trade state
// or the engine itself. GUI thread only.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

#include "Utils/value.h"
#include "gui/contrast.h"
#include "gui/popups/popup_kit.h"

class QPlainTextEdit;
class QProgressBar;
class QTableWidget;
class QVBoxLayout;

namespace kestrelvane {

struct SigMeta {
  std::string_view label;
  std::string_view icon;
  std::string_view token;
};

// Keyed by signal value; lookups of any other key give the WAIT row.
extern const std::array<std::pair<std::string_view, SigMeta>, 6> _SIG_META;
const SigMeta& sig_meta(std::string_view key);
// Icon, two blanks, label: "📈  BUY CALL".
QString sig_icon_label(std::string_view key);

// The five rule groups in the engine's order.
extern const std::array<std::string_view, 5> SIGNAL_GROUP_NAMES;

// Output tag to label, exact and case-sensitive; nothing when absent.
extern const std::array<std::pair<std::string_view, std::string_view>, 30> _SUB_LABELS;
extern const std::array<std::pair<std::string_view, std::string_view>, 25> _SUB_PRETTY;
const std::string_view* sub_label(std::string_view tag);
const std::string_view* sub_pretty(std::string_view tag);

struct RuleColumn {
  std::string_view title;
  int width;       // 0: takes the remaining width
  bool resizable;  // dragged by the user
};
extern const std::array<RuleColumn, 8> _RULE_COLS;

// (indicator label, output label) of an indicator key; an empty pair for the
// engine's internal "__norm_" entries; (the key, "") on failure.
std::pair<std::string, std::string> _parse_cache_key(const std::string& key);

struct RuleSides {
  std::string op;  // "?" without an operator
  std::string left;
  std::string right;
};
RuleSides _split_sides(const std::string& rule);
// (LHS Ind., Sub-col) of one side's text.
std::pair<std::string, std::string> _parse_side_expr(const std::string& text);
// Every run of letters with its first letter in upper case, the rest lower.
std::string word_title_case(std::string_view text);

// "—" for nothing and non-finite numbers; 10,000 / 250.00 / 1.5000 / 0.500000.
std::string _fmt_val(const Json& value);

// The palette colour of `name`, or `fallback` when the palette lacks it.
QString _tok(std::string_view name, const QString& fallback = QStringLiteral("#888"));
QString _sig_color(std::string_view key);
// The one tinted look (gui/contrast.h) of `colour` over the panel that the
// console's header, cards' headers and footer share.
TintedLook _console_look(const QString& colour, int fill_alpha, int edge_alpha = 0x44, const QColor& text = {});
QString _scrollbar_ss();
// A label in the colour and size of two tokens, read again at each theme or density change.
QLabel* _label(const QString& text, std::string_view colour_token, std::string_view size_token, bool bold = false,
               bool mono = false, QWidget* parent = nullptr);
QFrame* _divider(bool vertical = false, QWidget* parent = nullptr);
std::shared_ptr<const Palette> _p();
std::shared_ptr<const Typography> _ty();
std::shared_ptr<const Spacing> _sp();
// Gives `w` the console's monospace families, falling back to the system's.
void set_console_mono(QWidget* w);

// The confidence as a whole percentage, cut toward zero, held in 0..100.
int confidence_percent(double confidence);
// GREEN_BRIGHT at the threshold, YELLOW_BRIGHT from 0.6 × threshold, else RED_BRIGHT.
std::string_view confidence_token(double confidence, double threshold);
// The index of the first failed rule of an AND group that did not fire; -1 otherwise.
int first_blocker(const Json& rule_results, const std::string& logic, bool fired);
// The result as indented JSON with ASCII escapes, shortest reals keeping
// ".0", and NaN, Infinity and -Infinity for numbers JSON cannot hold.
std::string raw_json_text(const Json& value);

class _FiredPill : public QLabel, protected _TM {
  Q_OBJECT
 public:
  explicit _FiredPill(std::string_view group, QWidget* parent = nullptr);
  void set_fired(bool fired);
  void apply_theme(const QString& unused = {});
  bool fired() const { return fired_; }
  int paint_count() const { return paints_; }

 private:
  void paint();
  std::string group_;
  bool fired_ = false;
  int paints_ = 0;
};

class _SignalBadge : public QLabel, protected _TM {
  Q_OBJECT
 public:
  explicit _SignalBadge(QWidget* parent = nullptr);
  void update_signal(const std::string& value);
  void apply_theme(const QString& unused = {});
  const std::string& signal() const { return signal_; }
  int paint_count() const { return paints_; }

 private:
  void paint();
  std::string signal_ = "WAIT";
  int paints_ = 0;
};

class _ConfGauge : public QWidget, protected _TM {
  Q_OBJECT
 public:
  explicit _ConfGauge(std::string_view group, QWidget* parent = nullptr);
  void set_confidence(double confidence, double threshold = 0.6);
  QProgressBar* bar() const { return bar_; }
  QLabel* percent_label() const { return pct_; }
  QLabel* threshold_label() const { return thr_; }

 private:
  std::string group_;
  double confidence_ = 0.0;
  double threshold_ = 0.6;
  QProgressBar* bar_ = nullptr;
  QLabel* pct_ = nullptr;
  QLabel* thr_ = nullptr;
};

class _IndicatorTable : public QWidget, protected _TM {
  Q_OBJECT
 public:
  explicit _IndicatorTable(QWidget* parent = nullptr);
  void update_values(const Json& indicator_values);
  QTableWidget* table() const { return table_; }

 private:
  void restyle();
  QTableWidget* table_ = nullptr;
};

class _RightPanel : public QWidget, protected _TM {
  Q_OBJECT
 public:
  explicit _RightPanel(QWidget* parent = nullptr);
  void update(const Json& confidence, double threshold, const std::string& explanation,
              const Json& indicator_values);
  _ConfGauge* gauge(std::string_view group) const;
  QLabel* threshold_label() const { return thr_; }
  QLabel* explanation_label() const { return expl_; }
  _IndicatorTable* indicator_table() const { return table_; }

 private:
  void restyle();
  QFrame* section_ = nullptr;
  QLabel* thr_ = nullptr;
  QLabel* expl_ = nullptr;
  std::array<_ConfGauge*, 5> gauges_{};
  _IndicatorTable* table_ = nullptr;
};

class _GroupCard : public QFrame, protected _TM {
  Q_OBJECT
 public:
  explicit _GroupCard(std::string_view group, QWidget* parent = nullptr);
  void update_data(const Json& rule_results, bool fired, const std::string& logic, bool enabled, double confidence,
                   double threshold);
  void apply_theme(const QString& unused = {});
  // The looks of the cards' frames and headers, for the sheet of the window that holds them.
  static QString frame_rules();

  std::string signal;
  QLabel* logic_tag() const { return logic_; }
  QLabel* fired_tag() const { return fired_; }
  QLabel* percent_label() const { return pct_; }
  QProgressBar* bar() const { return bar_; }
  QTableWidget* table() const { return table_; }
  QLabel* note() const { return note_; }
  int blocker_row() const { return blocker_; }

 private:
  void paint_fired_tag(bool fired, bool enabled);
  QWidget* header_ = nullptr;
  QLabel* logic_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* pct_ = nullptr;
  QLabel* fired_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* note_ = nullptr;
  int blocker_ = -1;
};

class _RawJsonPanel : public QWidget, protected _TM {
  Q_OBJECT
 public:
  explicit _RawJsonPanel(QWidget* parent = nullptr);
  void update_result(const Json& result);
  void apply_theme(const QString& unused = {});
  QPlainTextEdit* view() const { return view_; }

 private:
  QPlainTextEdit* view_ = nullptr;
};

}  // namespace kestrelvane
