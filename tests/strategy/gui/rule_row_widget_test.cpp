// Rule rows on the real registry: stored rule -> row -> collected rule, the
// notifications of every control and the description line.
#include "strategy/gui/rule_row_widget.h"

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "support/gui/settings_sandbox.h"
#include "gui/gui_logging.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::ThemedTest;
using RuleRow = ThemedTest;

// Works RuleRowWidget from the outside: a rule is parsed, a row is built from it, its controls may
// be worked, and then collect(), the description, the signals or the sizes are checked. Two kinds
// of row are kept apart throughout. An editable row may normalise what it loads, for example by
// filling in a weight, while a locked row has to hand back the stored rule unchanged. Rules are
// compared through dump(), so the order of keys and the difference between 1 and 1.0 count as much
// as the values.
Json row_json(const char* text) { return Json::parse(text); }

// Takes the rule by value, so the caller's JSON stays as it was. Assigning to a key that is
// already present replaces the value where it stands, so the dumped text differs from the argument
// in the weight alone.
Json with_weight(Json rule, double w) {
  rule["weight"] = w;
  return rule;
}

// Selects by the visible text, case included, so a changed label fails here instead of picking
// another entry. Qt signals an index change only when the index really moves, so choosing the
// entry already shown would count as no edit. The ASSERT leaves this helper, not the calling test,
// which goes on with the box unchanged.
void choose(QComboBox* box, const QString& text) {
  const int at = box->findText(text, Qt::MatchExactly);
  ASSERT_GE(at, 0) << text.toStdString();
  box->setCurrentIndex(at);
}

// Goes through the combo box's line edit key by key, because real typing emits textEdited and
// setText() would not. The clear() comes first since the field already holds the name of the
// side's current indicator and the keys would be added to it. The combo box must be editable, as
// lineEdit() is null otherwise.
void type_indicator(RuleRowWidget& row, int side, const QString& text) {
  QLineEdit* edit = row.side(side).indicator->lineEdit();
  edit->clear();
  QTest::keyClicks(edit, text);
}

// One line of the round-trip table: build a row from loaded, run act if there is one, collect, and
// compare with expected. With a null act the row is collected just as it came up.
struct RoundTrip {
  const char* name;
  Json loaded;                            // null: a new row
  std::function<void(RuleRowWidget&)> act;  // edits before collecting
  Json expected;                          // compared byte for byte
};

// Pins what an editable row changes on the way through. A shift of zero or less is dropped, a
// larger one is kept even above 100; a text that is no number counts as 0.0; the weight is held
// between 0.1 and 5.0; a missing operator or weight becomes ">" or 1.0. Parameters the row has no
// control for have to come back too.
TEST_F(RuleRow, LoadedRulesCollectBack) {
  const Json above = row_json(R"J({"type": "indicator", "indicator": "above"})J");
  // The shift is set after parsing and so lands behind "type" and "column", the same place
  // col_expect gives it.
  auto col = [](int shift) {
    Json r = row_json(R"J({"lhs": {"type": "column", "column": "close"}, "rhs": {"type": "scalar", "value": 1.0},
                   "op": ">", "weight": 1.0})J");
    r["lhs"]["shift"] = shift;
    return r;
  };
  // An empty optional means that the collected side has no shift key at all, which is not the same
  // text as a shift of 0. The keys go in as lhs, rhs, op, weight because Json keeps the order of
  // insertion and the comparison is on the dumped text.
  auto col_expect = [](std::optional<int> shift) {
    Json side = row_json(R"J({"type": "column", "column": "close"})J");
    if (shift) side["shift"] = *shift;
    Json r = Json::object();
    r["lhs"] = side;
    r["rhs"] = row_json(R"J({"type": "scalar", "value": 1.0})J");
    r["op"] = ">";
    r["weight"] = 1.0;
    return r;
  };
  // Returns the edit instead of doing it, since no row exists while the table is being built. The
  // captured pointer stays valid because the callers pass string literals.
  auto scalar_text = [](const char* text) {
    return [text](RuleRowWidget& row) {
      choose(row.side(1).type, "scalar");
      row.side(1).shift->setValue(5);  // hidden: never saved for a number
      row.side(1).value->setText(text);
    };
  };
  // The left side stays "above", a new row's default, as the edits touch side 1 alone. The value
  // is a double, so it dumps as 30.0; the case that loads the integer 30 therefore also shows that
  // collecting turns it into a decimal number.
  auto rhs_value = [&](double v) {
    Json r = Json::object();
    r["lhs"] = above;
    r["rhs"] = Json{{"type", "scalar"}, {"value", v}};
    r["op"] = ">";
    r["weight"] = 1.0;
    return r;
  };
  // Builds the expected rule for the cases whose interest lies in the left side. The second
  // argument is the right side in its collected form: thirty for loaded rules, above for new rows.
  auto lhs_only = [](const Json& lhs, const Json& loaded_rest) {
    Json r = Json::object();
    r["lhs"] = lhs;
    r["rhs"] = loaded_rest;
    r["op"] = ">";
    r["weight"] = 1.0;
    return r;
  };
  const Json thirty = row_json(R"J({"type": "scalar", "value": 30.0})J");

  // Some neighbouring cases differ in one point. Choosing EMA on a new row brings its default
  // length of 10, but a stored EMA without parameters comes back without them, so loading adds
  // none. A bbands side with no output gets MIDDLE, and "lower" comes back as LOWER. The typed
  // name "foo" is kept although it is no listed choice.
  const std::vector<RoundTrip> cases = {
      {"new row", Json(), nullptr,
       row_json(R"J({"lhs": {"type": "indicator", "indicator": "above"}, "rhs": {"type": "indicator", "indicator": "above"},
             "op": ">", "weight": 1.0})J")},
      {"shift 0", col(0), nullptr, col_expect(std::nullopt)},
      {"shift 100", col(100), nullptr, col_expect(100)},
      {"shift 250 kept", col(250), nullptr, col_expect(250)},
      {"negative shift", col(-3), nullptr, col_expect(std::nullopt)},
      {"empty number", Json(), scalar_text(""), rhs_value(0.0)},
      {"lone minus", Json(), scalar_text("-"), rhs_value(0.0)},
      {"lone point", Json(), scalar_text("."), rhs_value(0.0)},
      {"typed 30", Json(), scalar_text("30"), rhs_value(30.0)},
      {"loaded 30", row_json(R"J({"lhs": {"type": "indicator", "indicator": "above"}, "rhs": {"type": "scalar", "value": 30}})J"),
       nullptr, rhs_value(30.0)},
      {"weight 7", row_json(R"J({"lhs": {"type": "column", "column": "close"}, "rhs": {"type": "scalar", "value": 1.0},
                        "op": ">", "weight": 7})J"),
       nullptr, with_weight(col_expect(std::nullopt), 5.0)},
      {"weight 0", row_json(R"J({"lhs": {"type": "column", "column": "close"}, "rhs": {"type": "scalar", "value": 1.0},
                        "op": ">", "weight": 0})J"),
       nullptr, with_weight(col_expect(std::nullopt), 0.1)},
      {"bbands default output",
       row_json(R"J({"lhs": {"type": "indicator", "indicator": "bbands", "params": {"length": 20}}, "rhs": {"type": "scalar", "value": 30.0}})J"),
       nullptr,
       lhs_only(row_json(R"J({"type": "indicator", "indicator": "bbands", "sub_col": "MIDDLE", "params": {"length": 20}})J"), thirty)},
      {"bbands lower",
       row_json(R"J({"lhs": {"type": "indicator", "indicator": "bbands", "sub_col": "lower"}, "rhs": {"type": "scalar", "value": 30.0}})J"),
       nullptr, lhs_only(row_json(R"J({"type": "indicator", "indicator": "bbands", "sub_col": "LOWER"})J"), thirty)},
      {"typed unknown name", Json(), [](RuleRowWidget& row) { type_indicator(row, 0, "foo"); },
       lhs_only(row_json(R"J({"type": "indicator", "indicator": "foo"})J"), above)},
      {"new EMA side", Json(), [](RuleRowWidget& row) { choose(row.side(0).indicator, "EMA"); },
       lhs_only(row_json(R"J({"type": "indicator", "indicator": "ema", "params": {"length": 10}})J"), above)},
      {"stored EMA without length",
       row_json(R"J({"lhs": {"type": "indicator", "indicator": "ema"}, "rhs": {"type": "scalar", "value": 30.0}})J"), nullptr,
       lhs_only(row_json(R"J({"type": "indicator", "indicator": "ema"})J"), thirty)},
      {"new EOM side", Json(), [](RuleRowWidget& row) { choose(row.side(0).indicator, "EOM"); },
       lhs_only(row_json(R"J({"type": "indicator", "indicator": "eom", "params": {"length": 14, "divisor": 100000000.0}})J"),
                above)},
      {"unshown parameters survive",
       row_json(R"J({"lhs": {"type": "indicator", "indicator": "supertrend", "sub_col": "DIRECTION",
                     "params": {"length": 3, "direction": 1, "offset": 2}}, "rhs": {"type": "scalar", "value": 30.0}})J"),
       nullptr,
       lhs_only(row_json(R"J({"type": "indicator", "indicator": "supertrend", "sub_col": "DIRECTION",
                     "params": {"length": 3, "direction": 1, "offset": 2}})J"),
                thirty)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row for each case, so no edit or leftover parameter from one case can reach the next.
    RuleRowWidget row(c.loaded);
    // Checked before the edits: a locked row would return the stored rule as it is, and the
    // comparison below would then say nothing about normalising.
    EXPECT_FALSE(row.locked());
    if (c.act) c.act(row);
    // Compares text, not Json values, because the JSON library holds 30 and 30.0 to be equal and a
    // lost decimal form would go unnoticed.
    EXPECT_EQ(row.collect().dump(), c.expected.dump());
  }
}

// Each rule has one thing the row cannot offer: a derived expression, the column "vwap", an output
// that macd lacks, the operator "crosses", a side that is a bare string, and a shift that is text.
// Several have no weight either, and a locked row must not fill it in, or saving a strategy would
// alter rules nobody touched.
TEST_F(RuleRow, RulesTheRowCannotShowAreKeptAsStoredAndLocked) {
  const std::vector<Json> locked = {
      row_json(R"J({"lhs": {"type": "derived", "expression": "(high - low) > (abs(close - open) * 2)"}, "op": "==",
            "rhs": {"type": "scalar", "value": 1}, "weight": 1.8})J"),
      row_json(R"J({"lhs": {"type": "column", "column": "vwap"}, "op": ">", "rhs": {"type": "scalar", "value": 1}})J"),
      row_json(R"J({"lhs": {"type": "indicator", "indicator": "macd", "sub_col": "NOPE"}, "op": ">", "rhs": {"type": "scalar", "value": 1}})J"),
      row_json(R"J({"lhs": {"type": "column", "column": "close"}, "op": "crosses", "rhs": {"type": "scalar", "value": 1}})J"),
      row_json(R"J({"lhs": "close", "op": ">", "rhs": {"type": "scalar", "value": 1}})J"),
      row_json(R"J({"lhs": {"type": "column", "column": "close", "shift": "x"}, "op": ">", "rhs": {"type": "scalar", "value": 1}})J"),
  };
  for (const auto& rule : locked) {
    SCOPED_TRACE(rule.dump());
    RuleRowWidget row(rule);
    // Set up before the click further down, since a spy records only what is emitted after it is
    // attached.
    QSignalSpy gone(&row, &RuleRowWidget::deleted);
    EXPECT_TRUE(row.locked());
    EXPECT_EQ(row.collect().dump(), rule.dump());
    EXPECT_EQ(row.description(), "🔒  " + QString::fromStdString(rule.dump()));
    EXPECT_EQ(row.toolTip(), "Kept as stored: this form of rule cannot be edited here");
    EXPECT_FALSE(row.side(0).card->isEnabled());
    EXPECT_FALSE(row.op_combo()->isEnabled());
    // Everything that edits is off, yet deleting has to work, or a rule that cannot be edited
    // could not be removed from its row either.
    EXPECT_TRUE(row.delete_button()->isEnabled());
    QTest::mouseClick(row.delete_button(), Qt::LeftButton);
    // An ASSERT because the next line reads the first recorded emission, which must exist.
    ASSERT_EQ(gone.count(), 1);
    // The signal carries the row itself, so a listener that holds many rows can tell which one to
    // drop. Here nobody reacts to it and the row simply ends with its scope.
    EXPECT_EQ(gone.at(0).at(0).value<RuleRowWidget*>(), &row);
  }
}

// What a row's cards show, as read off their controls: each shown side as its
// type and its page's content (indicator, output, parameters; number; column;
// a stored form) with the look-back when shown, then the operator and the weight.
QString shown(RuleRowWidget& row) {
  // Collects the parts in a fixed order: sides 0, 1 and 2, then the operator and the weight.
  // Hidden parts are left out altogether, so a missing side shortens the text and does not leave
  // an empty place in it.
  QStringList parts;
  const auto side_text = [&](int i) -> QString {
    RuleRowWidget::Side& s = row.side(i);
    // A null card belongs to an upper bound that was never needed. For the rest isHidden() is the
    // right question: these rows are not on screen, so isVisible() would be false for every
    // control, whereas isHidden() tells which ones the row has put away itself.
    if (!s.card || s.card->isHidden()) return {};
    QStringList out{s.type->currentText()};
    const QWidget* page = s.stack->currentWidget();
    if (page == s.pages[0]) {
      out << s.indicator->currentText();
      if (!s.output->isHidden()) out << s.output->currentText();
      if (!s.param_frame->isHidden())
        for (const auto& f : s.params) {
          // A parameter is edited in a line edit or in some kind of spin box. QAbstractSpinBox
          // covers whole and decimal numbers with one cast, and its text() is what the user reads,
          // not the bare value.
          const auto* edit = qobject_cast<QLineEdit*>(f.widget);
          out << QString::fromStdString(f.name) + "=" +
                     (edit ? edit->text() : qobject_cast<QAbstractSpinBox*>(f.widget)->text());
        }
    } else if (page == s.pages[1]) {
      out << s.value->text();
    } else if (page == s.pages[2]) {
      out << s.column->currentText();
    } else {
      // A page that is none of the known ones is named in the text, so the comparison fails with a
      // readable reason.
      out << (page == s.other_page ? s.other->text() : QString("(no page)"));
    }
    // The field's prefix starts with two spaces, as in "  ⏱3 bars"; they are trimmed because
    // join() puts in its own space.
    if (!s.shift->isHidden()) out << s.shift->text().trimmed();
    // A side whose type box is empty still adds its empty text, so the stored string "close" reads
    // as a space followed by the quoted word. The expected text of that case starts with this
    // space.
    return out.join(" ");
  };
  for (int i : {0, 1, 2})
    if (QString text = side_text(i); !text.isEmpty()) parts << text;
  // Asks the parent, because a control inside a hidden container does not count as hidden itself.
  // The rule that is a plain array expects an empty text, which needs the container of the
  // operator and the weight to be hidden as well.
  for (QWidget* control : std::initializer_list<QWidget*>{row.op_combo(), row.weight_spin()})
    if (!control->parentWidget()->isHidden())
      parts << (control == row.op_combo() ? row.op_combo()->currentText() : row.weight_spin()->text());
  return parts.join(" | ");
}

// A locked row is read-only but must not misinform: each control shows the
// stored rule as it is, and the row gives back the rule as stored.
TEST_F(RuleRow, ALockedRowsControlsShowTheStoredRule) {
  struct Case {
    const char* rule;
    QString shown;
  };
  // What a rule leaves out appears with its default: the macd case stores fast=5 alone and shows
  // slow=26 and signal=9 beside it, and a missing weight shows as 1.0. Odd values such as a shift
  // of "x" or a weight of "heavy" appear as they are, without being turned into a number.
  const std::vector<Case> cases = {
      {R"J({"lhs": {"type": "derived", "expression": "(high - low) > (abs(close - open) * 2)", "params": {}}, "op": "==",
            "rhs": {"type": "scalar", "value": 1}, "weight": 1.8})J",
       "derived (high - low) > (abs(close - open) * 2) | scalar 1 | == | 1.8"},
      {R"J({"lhs": {"type": "column", "column": "low"}, "op": "<=",
            "rhs": {"type": "derived", "expression": "low.rolling(5).min()", "params": {}}, "weight": 2.0})J",
       "column low ⏱0 bars | derived low.rolling(5).min() | <= | 2.0"},
      // Numbers the editable row holds to its ranges are shown as stored.
      {R"J({"lhs": {"type": "column", "column": "close", "shift": 250}, "op": ">",
            "rhs": {"type": "derived", "expression": "x", "shift": -3}, "weight": 7})J",
       "column close ⏱250 bars | derived x ⏱-3 bars | > | 7.0"},
      {R"J({"lhs": {"type": "derived", "expression": "x"}, "op": "<", "rhs": {"type": "scalar", "value": 0.5},
            "weight": 1.25})J",
       "derived x | scalar 0.5 | < | 1.25"},
      {R"J({"lhs": {"type": "column", "column": "vwap"}, "op": ">", "rhs": {"type": "scalar", "value": 1}, "weight": 2.2})J",
       "column vwap ⏱0 bars | scalar 1 | > | 2.2"},
      {R"J({"lhs": {"type": "indicator", "indicator": "macd", "sub_col": "NOPE", "params": {"fast": 5}}, "op": ">=",
            "rhs": {"type": "scalar", "value": 0}, "weight": 1.5})J",
       "indicator MACD ↳ NOPE fast=5 slow=26 signal=9 ⏱0 bars | scalar 0 | >= | 1.5"},
      {R"J({"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 7}, "shift": 2}, "op": "crosses",
            "rhs": {"type": "indicator", "indicator": "ema", "params": {"length": 21}}, "weight": 1.3})J",
       "indicator RSI length=7 ⏱2 bars | indicator EMA length=21 ⏱0 bars | crosses | 1.3"},
      {R"J({"lhs": "close", "op": "!=", "rhs": {"type": "scalar", "value": 1}, "weight": 1.2})J",
       " \"close\" | scalar 1 | != | 1.2"},
      {R"J({"lhs": {"type": "column", "column": "close", "shift": "x"}, "op": ">", "rhs": {"type": "column", "column": "open"}})J",
       "column close ⏱x bars | column open ⏱0 bars | > | 1.0"},
      {R"J({"lhs": {"type": "column", "column": "close"}, "op": ">", "rhs": {"type": "column", "column": "open"},
            "weight": "heavy"})J",
       "column close ⏱0 bars | column open ⏱0 bars | > | heavy"},
      {R"J({"lhs": {"type": "pattern", "name": "doji"}, "op": "==", "rhs": {"type": "scalar", "value": 1}, "weight": 1.0})J",
       "pattern {\"type\":\"pattern\",\"name\":\"doji\"} | scalar 1 | == | 1.0"},
      // "between": two stored bounds show both; one stored bound shows it alone.
      {R"J({"lhs": {"type": "derived", "expression": "x"}, "op": "between",
            "rhs": [{"type": "scalar", "value": 40}, {"type": "scalar", "value": 60}], "weight": 1.5})J",
       "derived x | scalar 40 | scalar 60 | between | 1.5"},
      {R"J({"lhs": {"type": "column", "column": "close"}, "op": "between", "rhs": {"type": "scalar", "value": 40}, "weight": 1.5})J",
       "column close ⏱0 bars | scalar 40 | between | 1.5"},
      {R"J(["not", "a", "rule"])J", ""},
  };
  for (const auto& c : cases) {
    const Json rule = row_json(c.rule);
    SCOPED_TRACE(rule.dump());
    RuleRowWidget row(rule);
    ASSERT_TRUE(row.locked());
    EXPECT_EQ(shown(row).toStdString(), c.shown.toStdString());
    for (int i : {0, 1, 2}) {
      // Side 2 has a card only when the rule needed an upper bound, so the pointer is tested
      // first.
      if (row.side(i).card) {
        EXPECT_FALSE(row.side(i).card->isEnabled());
      }
    }
    EXPECT_FALSE(row.op_combo()->isEnabled());
    EXPECT_FALSE(row.weight_spin()->isEnabled());
    // The defaults and odd texts put into the controls must not find their way back: the macd rule
    // still collects with fast=5 as its single parameter.
    EXPECT_EQ(row.collect().dump(), rule.dump());
  }
}

// A rule comes from a stored or imported file: its texts are shown as typed.
TEST_F(RuleRow, MarkupInARuleIsShownAsTyped) {
  // One rule has markup in the number and the other in the expression. A QLabel left on its
  // automatic format would take such text for rich text, show 30 in bold and look for the picture.
  for (const Json& rule : {row_json(R"J({"lhs": {"type": "column", "column": "close"}, "op": ">",
                                   "rhs": {"type": "scalar", "value": "<b>30</b>"}})J"),
                           row_json(R"J({"lhs": {"type": "derived", "expression": "<img src=x.png>"}, "op": "==",
                                   "rhs": {"type": "scalar", "value": 1}})J")}) {
    RuleRowWidget row(rule);
    // Found by its object name, so renaming "ruleDescription" in the widget breaks this lookup.
    const auto* label = row.findChild<QLabel*>("ruleDescription");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
}

// The three stored rules are already in collected form, with decimals written out, weights present
// and keys in the row's order. Nothing is left to normalise, and any difference in the text is a
// real change.
TEST_F(RuleRow, BetweenAndAverageColumnsAreEditableAndComeBackUntouched) {
  const std::vector<Json> rules = {
      row_json(R"J({"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}},
            "rhs": [{"type": "scalar", "value": 40.0}, {"type": "scalar", "value": 60.0}], "op": "between", "weight": 1.5})J"),
      row_json(R"J({"lhs": {"type": "column", "column": "close"},
            "rhs": [{"type": "indicator", "indicator": "bbands", "sub_col": "LOWER", "params": {"length": 20, "std": 2.0}},
                    {"type": "indicator", "indicator": "bbands", "sub_col": "UPPER", "params": {"length": 20, "std": 2.0}}],
            "op": "between", "weight": 1.5})J"),
      row_json(R"J({"lhs": {"type": "column", "column": "hl2", "shift": 1}, "rhs": {"type": "column", "column": "ohlc4"},
            "op": ">=", "weight": 2.0})J"),
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.dump());
    RuleRowWidget row(rule);
    EXPECT_FALSE(row.locked());
    EXPECT_EQ(row.collect().dump(), rule.dump());
  }
  // Choosing "between" on a new row gives it an upper bound.
  RuleRowWidget row;
  // The card for the upper bound is made on demand: a row that has never been on "between" has
  // none, and code that reads side 2 has to expect null.
  EXPECT_EQ(row.side(2).card, nullptr);
  choose(row.op_combo(), "between");
  ASSERT_NE(row.side(2).card, nullptr);
  EXPECT_FALSE(row.side(2).card->isHidden());
  choose(row.side(2).type, "scalar");
  row.side(2).value->setText("70");
  const Json out = row.collect();
  EXPECT_EQ(out["op"], "between");
  // With "between" the right side becomes an array of two, lower bound first. The lower one is
  // still the new row's default "above", since the edits went to side 2.
  EXPECT_EQ(out["rhs"].dump(), row_json(R"J([{"type": "indicator", "indicator": "above"}, {"type": "scalar", "value": 70.0}])J").dump());
  // Leaving "between" hides the upper card instead of removing it, and collect() returns to a
  // single object taken from side 1, with the 70 no longer part of the rule.
  choose(row.op_combo(), "<");
  EXPECT_TRUE(row.side(2).card->isHidden());
  EXPECT_EQ(row.collect()["rhs"].dump(), row_json(R"J({"type": "indicator", "indicator": "above"})J").dump());
}

// A failure inside collect() does not reach the caller, which receives a complete rule that can
// never hold, since 0 > 0 is false, and so a broken row cannot cause a signal.
TEST_F(RuleRow, AFailedCollectGivesTheNeutralRuleAndLogs) {
  // Has to exist before the failing call, as it records what is logged during its lifetime.
  test::LogCapture logs;
  RuleRowWidget row(row_json(R"J({"lhs": {"type": "column", "column": "high"}, "op": "<", "rhs": {"type": "scalar", "value": 3}})J"));
  row._fail_next_collect();
  EXPECT_EQ(row.collect().dump(),
            R"J({"lhs":{"type":"scalar","value":0},"op":">","rhs":{"type":"scalar","value":0},"weight":1.0})J");
  EXPECT_TRUE(logs.contains("[RuleRowWidget.collect] "));
  // The forced failure is used up by one call. The second collect gives the row's own operator
  // again, so the first one left the controls intact.
  EXPECT_EQ(row.collect()["op"], "<");
}

// The row reports on two levels: edited goes out for each control in the table, rule_changed just
// for the side types and the parameters. Code that listens to rule_changed alone would therefore
// miss a new operator, column or weight.
TEST_F(RuleRow, EveryControlIsAnEditAndOnlyTypesAndParametersChangeTheRule) {
  struct Control {
    const char* name;
    std::function<void(RuleRowWidget&)> act;
    bool rule_changed;
  };
  // Each action sets a value other than the loaded one, because Qt emits nothing for a value that
  // stays the same: the length goes from 9 to 21, for instance. The output is changed on side 1,
  // where macd has several. The column and number fields of side 0 lie on pages not in front, and
  // changing them still counts as an edit.
  const std::vector<Control> controls = {
      {"left type", [](RuleRowWidget& r) { choose(r.side(0).type, "column"); }, true},
      {"right type", [](RuleRowWidget& r) { choose(r.side(1).type, "scalar"); }, true},
      {"parameter", [](RuleRowWidget& r) { qobject_cast<QSpinBox*>(r.side(0).params.at(0).widget)->setValue(21); }, true},
      {"indicator", [](RuleRowWidget& r) { choose(r.side(0).indicator, "SMA"); }, false},
      {"output", [](RuleRowWidget& r) { r.side(1).output->setCurrentIndex(1); }, false},
      {"shift", [](RuleRowWidget& r) { r.side(0).shift->setValue(3); }, false},
      {"column", [](RuleRowWidget& r) { choose(r.side(0).column, "open"); }, false},
      {"number", [](RuleRowWidget& r) { r.side(0).value->setText("5"); }, false},
      {"operator", [](RuleRowWidget& r) { choose(r.op_combo(), "<"); }, false},
      {"weight", [](RuleRowWidget& r) { r.weight_spin()->setValue(2.0); }, false},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    RuleRowWidget row(row_json(R"J({"lhs": {"type": "indicator", "indicator": "ema", "params": {"length": 9}},
                            "rhs": {"type": "indicator", "indicator": "macd"}, "op": ">"})J"));
    // Both spies are attached after the row has been built, so whatever is emitted during loading
    // is not counted.
    QSignalSpy changed(&row, &RuleRowWidget::rule_changed);
    QSignalSpy edited(&row, &RuleRowWidget::edited);
    c.act(row);
    // Asks whether the signal came, not how often, as one action may emit it more than once.
    EXPECT_EQ(changed.count() > 0, c.rule_changed);
    EXPECT_GT(edited.count(), 0);
  }
}

TEST_F(RuleRow, DescriptionOutputsAndParameterFrame) {
  struct Case {
    Json rule;
    QString text;
  };
  // A look-back of 1 is written as [−1] with a true minus sign, not a hyphen, so the expected
  // texts must be typed the same way. A number without a stored value shows as "?", and a missing
  // weight as 1.0.
  const std::vector<Case> cases = {
      {row_json(R"J({"lhs": {"type": "indicator", "indicator": "rsi", "shift": 1}, "op": ">", "rhs": {"type": "scalar", "value": 30}, "weight": 2.5})J"),
       "ⓘ  RSI[−1]  >  30   │   weight: 2.5×"},
      {row_json(R"J({"lhs": {"type": "column", "column": "close"}, "op": "<=", "rhs": {"type": "scalar"}})J"),
       "ⓘ  close  <=  ?   │   weight: 1.0×"},
      {row_json(R"J({"lhs": {"type": "column", "column": "hlc3", "shift": 12}, "op": "==", "rhs": {"type": "indicator", "indicator": "vwap"}})J"),
       "ⓘ  hlc3[−12]  ==  VWAP   │   weight: 1.0×"},
  };
  for (const auto& c : cases) {
    RuleRowWidget row(c.rule);
    EXPECT_EQ(row.description(), c.text);
  }

  // The rule has a left side and nothing else; the row still comes up and fills in the rest.
  RuleRowWidget macd(row_json(R"J({"lhs": {"type": "indicator", "indicator": "macd"}})J"));
  QStringList entries;
  for (int i = 0; i < macd.side(0).output->count(); ++i) entries << macd.side(0).output->itemText(i);
  EXPECT_EQ(entries, (QStringList{"↳ MACD Line", "↳ Signal Line", "↳ Histogram"}));
  EXPECT_FALSE(macd.side(0).output->isHidden());
  EXPECT_FALSE(macd.side(0).param_frame->isHidden());

  RuleRowWidget obv(row_json(R"J({"lhs": {"type": "indicator", "indicator": "obv"}})J"));
  // obv has neither parameters to set nor several outputs to choose from, so both areas are hidden
  // and not left empty.
  EXPECT_TRUE(obv.side(0).param_frame->isHidden());
  EXPECT_TRUE(obv.side(0).output->isHidden());

  // A number side hides the shift, which keeps its value.
  RuleRowWidget row(row_json(R"J({"lhs": {"type": "column", "column": "close", "shift": 4}})J"));
  choose(row.side(0).type, "scalar");
  EXPECT_TRUE(row.side(0).shift->isHidden());
  choose(row.side(0).type, "column");
  EXPECT_FALSE(row.side(0).shift->isHidden());
  EXPECT_EQ(row.side(0).shift->value(), 4);
}

// set_index takes a position counted from zero and shows it counted from one. Two digits are a
// minimum, not a limit: 0 gives "01", 9 gives "10" and 99 gives "100".
TEST_F(RuleRow, IndexLabels) {
  RuleRowWidget row;
  for (auto [i, text] : std::vector<std::pair<int, QString>>{{0, "01"}, {1, "02"}, {9, "10"}, {99, "100"}}) {
    row.set_index(i);
    EXPECT_EQ(row.index_label()->text(), text);
  }
}

// A rule's number is shown whole in the row's bold, however many digits it
// has: a list of ten thousand rules numbers its rows up to "10000".
TEST_F(RuleRow, ANumberOfAnyLengthIsShownWholeInTheRow) {
  QWidget window;
  // Created with new because the window is its parent and deletes it.
  auto* row = new RuleRowWidget(Json(), 0, &window);
  window.resize(1300, 260);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QLabel* label = row->index_label();
  for (auto [index, text] : std::vector<std::pair<int, QString>>{
           {0, "01"}, {98, "99"}, {998, "999"}, {999, "1000"}, {9999, "10000"}, {99999, "100000"}}) {
    SCOPED_TRACE(text.toStdString());
    row->set_index(index);
    EXPECT_EQ(label->text(), text);
    // Measured with the label's own font metrics, so the bold type is part of the width asked for.
    const int advance = label->fontMetrics().horizontalAdvance(text);
    // The layout reacts to a longer number through the event loop, not inside set_index(), hence
    // the wait of up to two seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->contentsRect().width() >= advance; }, 2000))
        << label->contentsRect().width() << " px for a text of " << advance << " px";
    // Short numbers do not shrink the column: "01" gets at least 28 px as well.
    EXPECT_GE(label->width(), 28);
    // The number stays clear of the left side's card.
    EXPECT_LE(label->geometry().right(), row->side(0).card->geometry().left());
  }
}

// The look-back field measures only its height (its width is fixed): the row
// must size it as a plain spin box with the same texts would be sized.
TEST_F(RuleRow, TheLookBackFieldSizesAsAPlainSpinBox) {
  RuleRowWidget row(Json{{"lhs", {{"type", "indicator"}, {"indicator", "rsi"}, {"shift", 3}}}});
  QSpinBox* shift = row.side(0).shift;
  EXPECT_EQ(shift->text(), "  ⏱3 bars");
  // Shares the parent of the real field, so that inherited fonts and style rules are the same and
  // a difference in height comes from the field itself.
  QSpinBox plain(shift->parentWidget());
  // Prefix, suffix and range all enter into the size hint, which has to leave room for the longest
  // text, here the one for 100 bars. They must match the row's own field for the comparison to
  // mean anything.
  plain.setRange(0, 100);
  plain.setPrefix("  ⏱");
  plain.setSuffix(" bars");
  plain.setValue(3);
  EXPECT_EQ(shift->sizeHint().height(), plain.sizeHint().height());
  EXPECT_EQ(shift->minimumSizeHint().height(), plain.minimumSizeHint().height());
  // Its fixed width still shows the widest text whole.
  EXPECT_GE(shift->width(), plain.sizeHint().width());
}

// A row's drop-downs put off building their lists until first opened; the
// list must still show what a plain drop-down with the same font shows.
TEST_F(RuleRow, ADropDownListOpensAsAPlainDropDownsWould) {
  QWidget window;
  RuleRowWidget* row = new RuleRowWidget(Json{{"lhs", {{"type", "indicator"}, {"indicator", "rsi"}}}}, 0, &window);
  window.show();
  for (QComboBox* box : {row->op_combo(), row->side(0).type, row->side(0).indicator}) {
    // A sibling of the box under test, so both inherit alike; the box's own font is then copied,
    // as the indicator box is bold and a new one would not be.
    QComboBox plain(box->parentWidget());
    plain.setFont(box->font());
    plain.addItem("x");
    plain.show();
    plain.showPopup();
    box->showPopup();
    EXPECT_EQ(box->view()->font(), plain.view()->font()) << box->currentText().toStdString();
    // The list sits in a popup window of its own with a font of its own, so that window is checked
    // as well as the view.
    EXPECT_EQ(box->view()->window()->font(), plain.view()->window()->font()) << box->currentText().toStdString();
    box->hidePopup();
    plain.hidePopup();
  }
  // Without a bold box among the three, the font comparison above could pass with a list that
  // ignores its box's font.
  EXPECT_TRUE(row->side(0).indicator->font().bold());
}

}  // namespace
}  // namespace kestrelvane
