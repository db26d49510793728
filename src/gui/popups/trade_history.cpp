/*
 * Shows closed trades a page at a time with period statistics and a cumulative P&L curve, and
 * exports the whole period as CSV. A request from the period box, pager, refresh button or
 * closed-trade signal sets the wanted period and page and ends in start_load, where a worker reads
 * the database into one HistoryLoad that apply_load puts on screen. While a load runs, further
 * requests merge into a single follow-up, so the latest wish is the one shown. The export has its
 * own worker, which reads rows page by page into a temporary file and renames it at the end. Both
 * workers must be released before the widgets go, and code that may run after cleanup tests
 * _cleanup_done or a null pointer first.
 */
#include "gui/gui_logging.h"
#include "gui/popups/trade_history.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMetaMethod>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>

#include <unistd.h>

#ifdef KESTREL_HAVE_QCUSTOMPLOT
#include <qcustomplot.h>
#endif

#include "Utils/number_format.h"
#include "Utils/private_file.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "db/order_rows.h"
#include "gui/contrast.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/quoted_mark.h"
#include "gui/text_fit.h"
#include "gui/theme_manager.h"
#include "gui/theme_follow.h"
#include "gui/token_template.h"
#include "gui/widget_sheet.h"

namespace kestrelvane {
namespace {

// Built on first use; a function-local static is initialised once even when the GUI thread and the
// export worker get here together.
const Logger& trade_history_log() {
  static const Logger logger = get_logger("gui.popups.trade_history");
  return logger;
}

constexpr const char* kClass = "TradeHistoryPopup";
const char* const kPeriodTitles[3] = {"Today", "This Week", "All Time"};

// An exact, case-sensitive match against the keys, not the titles: the combo's visible "Today"
// would be refused, its data "today" accepted.
bool is_period(const QString& period) {
  for (const char* p : TradeHistoryPopup::kPeriods)
    if (period == QLatin1String(p)) return true;
  return false;
}

// Positions in COLUMNS: entry price, exit price and P&L. Inserting a column before them means
// changing this range and kExitColumn too.
bool is_money_column(int column) { return column >= 4 && column <= 6; }

// The exit price of a trade whose sell the broker gave no price for is a
// quote's: marked so, in the window and the export alike.
constexpr int kExitColumn = 5;
constexpr const char* kQuotedMark = QUOTED_MARK;
constexpr const char* kQuotedTip = QUOTED_TRADE_TIP;

// Accepts a number other than zero or a true boolean. A row without the field, or with null or
// text in it, counts as not quoted.
bool exit_quoted(const Json& row) {
  const auto it = row.find("exit_quoted");
  return it != row.end() && ((it->is_number() && it->get<double>() != 0) || (it->is_boolean() && it->get<bool>()));
}

// Takes out each "₹" wherever it stands, then trims, so a space left between the sign and the
// figure goes too.
std::string without_rupee_trimmed(const QString& text) {
  QString out = text;
  out.remove(QStringLiteral("₹"));
  return to_std(out.trimmed());
}

}  // namespace

// The order here is relied on by position elsewhere: money columns 4 to 6, the exit price at 5,
// the P&L tint at 6, the status colour at 7, the stretched reason column at 8 and the initial sort
// on 0. The second member is the row field that both the window and the export look up, the third
// the starting width in pixels.
const std::array<HistoryColumn, 11> TradeHistoryPopup::COLUMNS = {{
    {"Order ID", "id", 80},
    {"Symbol", "symbol", 150},
    {"Direction", "position_type", 70},
    {"Qty", "quantity", 50},
    {"Entry ₹", "entry_price", 90},
    {"Exit ₹", "exit_price", 90},
    {"P&L ₹", "pnl", 90},
    {"Status", "status", 80},
    {"Reason", "reason_to_exit", 150},
    {"Entry Time", "entered_at", 130},
    {"Exit Time", "exited_at", 130},
}};

namespace {

// Quotes a field only when it holds a comma, a quote or a line break, and doubles quotes inside
// it: a"b,c is written as "a""b,c". Other text goes out unchanged, and an empty field adds
// nothing.
void append_csv_field(std::string& line, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    line += f;
    return;
  }
  line += '"';
  for (char ch : f) {
    if (ch == '"') line += '"';
    line += ch;
  }
  line += '"';
}

// The range from tab to carriage return covers the five ASCII control blanks. Comparing characters
// directly keeps the test free of the locale.
bool is_ascii_space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// A cell as the export writes it: the window's text without "₹", trimmed.
// Read straight from the row; plain ASCII text skips the round trip through
// QString, which it would leave as it is apart from the trimming.
void append_export_cell(std::string& line, const RowCursor& row, int at, bool money) {
  // A column the table lacks gives an empty field. The caller has already written the comma, so
  // the later fields stay under their titles.
  if (at < 0) return;
  char buf[24];  // a whole number
  switch (row.kind(at)) {
    case RowCursor::Kind::Null:
      return;
    case RowCursor::Kind::Integer:
      // A price stored as a whole number still gets two decimals, 100 becoming "100.00", to match
      // prices stored as reals.
      if (money) {
        append_fixed(line, static_cast<double>(row.integer(at)), 2);
      } else {
        // The longest 64-bit value takes 20 characters with its sign, so the buffer always
        // suffices and the result needs no error check. Digits and a minus never need CSV quoting.
        const auto r = std::to_chars(buf, buf + sizeof buf, row.integer(at));
        line.append(buf, r.ptr);
      }
      return;
    case RowCursor::Kind::Real: {
      const double v = row.real(at);
      if (money) {
        append_fixed(line, v, 2);
      } else {
        // Reals outside the money columns use the same py_str text as cell_text, so the window and
        // the file agree on the digits.
        append_csv_field(line, py_str(Json(v)));
      }
      return;
    }
    case RowCursor::Kind::Text: {
      std::string_view t = row.text(at);
      // In UTF-8 the rupee sign is made of bytes from 0x80 up, so pure ASCII text cannot contain
      // it and only needs its ends trimmed. The view is narrowed in place without copying the
      // cell.
      if (std::all_of(t.begin(), t.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        while (!t.empty() && is_ascii_space(t.front())) t.remove_prefix(1);
        while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
        append_csv_field(line, t);
      } else {
        append_csv_field(line, without_rupee_trimmed(to_qstring(std::string(t))));
      }
      return;
    }
  }
}

// The exit cell of a trade priced from a quote, as the window shows it.
void append_quoted_exit_cell(std::string& line, const RowCursor& row, int at) {
  // A missing column or a null price stays empty and gets no mark, just as cell_text returns
  // before adding it.
  if (at < 0) return;
  switch (row.kind(at)) {
    case RowCursor::Kind::Null:
      return;
    case RowCursor::Kind::Integer:
    case RowCursor::Kind::Real:
      // The number is formatted as money and the mark put straight behind it, without passing
      // through append_csv_field. This holds only while the mark contains no comma, quote or line
      // break.
      append_export_cell(line, row, at, true);
      line += kQuotedMark;
      return;
    case RowCursor::Kind::Text: {
      const std::string t(row.text(at));
      // The mark is joined on before trimming, so blanks at the end of the stored text stay
      // between text and mark, as in the window. Empty text adds nothing.
      if (!t.empty()) append_csv_field(line, without_rupee_trimmed(to_qstring(t + kQuotedMark)));
      return;
    }
  }
}

}  // namespace

HistoryExport write_trade_history_csv(const std::filesystem::path& path, const std::string& period, long long page_size,
                                      long long expected_rows, const std::function<void(int)>& progress,
                                      DatabaseConnector* db) {
  // Rows go to a ".part" file beside the target, which takes the target's name only after the last
  // write and the close have succeeded. A failed write therefore leaves an existing file of that
  // name as it was. Being in the same directory, the rename stays within one file system.
  HistoryExport out;
  const std::filesystem::path part = path.string() + ".part";
  // Trades are the user's own business: the file is theirs only, like the log.
  const int fd = open_private_file(part);
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it; when it fails the
  // descriptor is still ours, hence the separate close on the next line.
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (fd >= 0 && !file) ::close(fd);
  if (!file) {
    const int err = errno;
    // Errors of permission or of a read-only file system are told apart from the rest because the
    // window then suggests another location.
    out.kind = (err == EACCES || err == EPERM || err == EROFS) ? HistoryExport::Kind::Denied
                                                               : HistoryExport::Kind::Failed;
    out.error = std::string(std::strerror(err)) + ": '" + path.string() + "'";
    return out;
  }
  bool ok = true;
  // The first short write clears ok for good: later calls do nothing and the page loop stops, so
  // the outcome is judged once, after the close.
  auto put = [&](const std::string& text) {
    if (ok && std::fwrite(text.data(), 1, text.size(), file) != text.size()) ok = false;
  };
  std::vector<std::string> titles;
  for (const auto& c : TradeHistoryPopup::COLUMNS) titles.emplace_back(c.title);
  put(TradeHistoryPopup::csv_line(titles));
  constexpr int kColumns = static_cast<int>(TradeHistoryPopup::COLUMNS.size());
  // Where each exported field sits in the read rows; -1 when the table lacks it.
  std::array<int, kColumns> at{};
  int exited_at = -1, id = -1, quoted = -1;
  bool mapped = false;
  // Where the next page continues: the exit time and id of the last row handed over, not a row
  // offset. Empty for the first page.
  std::optional<OrderCRUD::RowKey> after;
  int last_percent = -1;
  long long row_number = 0;
  std::string page;
  while (ok) {
    // A page is gathered in memory and written in one go after the read has returned. Clearing the
    // string keeps its capacity, so later pages seldom allocate.
    page.clear();
    long long page_rows = 0;
    OrderCRUD::RowKey last;
    const long long read = each_closed_order_after(
        period, page_size, after,
        [&](const RowCursor& row) {
          // Column names are looked up on the first row alone and the positions reused for the
          // rows and pages that follow, which relies on each page's query returning its columns in
          // the same order.
          if (!mapped) {
            mapped = true;
            for (int c = 0; c < kColumns; ++c) {
              at[c] = -1;
              for (int i = 0; i < row.columns(); ++i)
                if (row.name(i) == TradeHistoryPopup::COLUMNS[c].field) at[c] = i;
            }
            for (int i = 0; i < row.columns(); ++i) {
              if (row.name(i) == "exited_at") exited_at = i;
              if (row.name(i) == "id") id = i;
              if (row.name(i) == "exit_quoted") quoted = i;
            }
          }
          ++row_number;
          // Remembers where this row begins. If formatting throws halfway through, the page is cut
          // back to here, so the file never holds part of a row; the bad row is logged and left
          // out of page_rows.
          const std::size_t mark = page.size();
          try {
            for (int c = 0; c < kColumns; ++c) {
              if (c) page += ',';
              if (c == kExitColumn && quoted >= 0 && row.kind(quoted) == RowCursor::Kind::Integer &&
                  row.integer(quoted) != 0) {
                append_quoted_exit_cell(page, row, at[c]);
              } else {
                append_export_cell(page, row, at[c], is_money_column(c));
              }
            }
            page += "\r\n";
            ++page_rows;
          } catch (const std::exception& e) {
            page.resize(mark);
            trade_history_log().warning("Failed to write row {}: {}", row_number, e.what());
          }
          // The key is taken outside the try block, so a skipped row moves it on as well.
          // Otherwise a page ending in a bad row would resume too early and export rows twice. A
          // null or non-text exit time becomes an empty string, a missing id becomes 0.
          last.exited_at = exited_at >= 0 && row.kind(exited_at) == RowCursor::Kind::Text
                               ? std::string(row.text(exited_at))
                               : std::string();
          last.id = id >= 0 && row.kind(id) == RowCursor::Kind::Integer ? row.integer(id) : 0;
        },
        db);
    // A page that failed part way writes nothing of it, as before the rows.
    if (read <= 0) break;
    put(page);
    out.rows += page_rows;
    after = std::move(last);
    // With 250 rows expected and pages of 100 this reports 40, 80 and 100. The cap at 100 covers
    // trades closed since the count was taken, and an expected count of zero reports 100 rather
    // than dividing by it.
    const int percent = expected_rows > 0 ? static_cast<int>(std::min(100LL, out.rows * 100 / expected_rows)) : 100;
    if (percent != last_percent) {
      last_percent = percent;
      progress(percent);
    }
    // A short page is the last one. When the total is an exact multiple of the page size, one more
    // read finds nothing and ends the loop above.
    if (read < page_size) break;
  }
  // The stream buffers, so a full disk may show only when fclose flushes. Its result has to be
  // known before the rename.
  if (std::fclose(file) != 0) ok = false;
  std::error_code ec;
  if (ok) std::filesystem::rename(part, path, ec);
  if (!ok || ec) {
    // Taken before the remove below, which reuses ec and would overwrite the error of the rename.
    const int err = ec ? ec.value() : errno;
    std::filesystem::remove(part, ec);
    out.kind = (err == EACCES || err == EPERM || err == EROFS) ? HistoryExport::Kind::Denied
                                                               : HistoryExport::Kind::Failed;
    out.error = std::strerror(err);
    return out;
  }
  out.kind = HistoryExport::Kind::Written;
  return out;
}

// --- pure parts -----------------------------------------------------------------------------

QString TradeHistoryPopup::cell_text(const Json& row, int column) {
  // A missing field, a null and an empty string all return an empty cell before the mark is
  // considered, so a trade without an exit price never shows a mark alone. Numbers in the money
  // columns get the sign and two decimals, 101.5 becoming "₹101.50"; text in those columns is
  // shown as stored. An index outside COLUMNS throws.
  const auto it = row.find(COLUMNS.at(column).field);
  if (it == row.end() || it->is_null()) return {};
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return {};
  QString text = is_money_column(column) && it->is_number()
                     ? QStringLiteral("₹") + to_qstring(fixed(it->get<double>(), 2))
                     : to_qstring(py_str(*it));
  if (column == kExitColumn && exit_quoted(row)) text += QLatin1String(kQuotedMark);
  return text;
}

// Used for the title row. Lines end in CR LF, as the data rows do, and empty fields still keep
// their commas.
std::string TradeHistoryPopup::csv_line(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    append_csv_field(line, fields[i]);
  }
  line += "\r\n";
  return line;
}

std::vector<std::pair<std::string, QString>> TradeHistoryPopup::statistics_texts(
    const OrderCRUD::PeriodStatistics& s) {
  // The keys returned below must match those _build_ui gives the value labels: _update_statistics
  // passes over a key it cannot find, so a misspelt one leaves its label unchanged without any
  // error.
  auto money = [](double v) { return QStringLiteral("₹") + to_qstring(fixed(v, 2)); };
  // The averages and rates guard their divisors, so an empty period gives zeros. For example, 7
  // winners in 12 trades give 58.3%.
  const double win_rate =
      s.total_trades > 0 ? static_cast<double>(s.winners) / static_cast<double>(s.total_trades) * 100.0 : 0.0;
  const double avg_win = s.winners > 0 ? s.sum_wins / static_cast<double>(s.winners) : 0.0;
  const double avg_loss = s.losers > 0 ? s.sum_losses / static_cast<double>(s.losers) : 0.0;
  // The sum of losses is negative, hence the absolute value: wins of 300 against losses of -120
  // give 2.50. A period without losses shows 0.00, as the ratio has no divisor.
  const double profit_factor = (s.losers > 0 && s.sum_losses != 0.0) ? std::fabs(s.sum_wins / s.sum_losses) : 0.0;
  return {
      {"total_trades", QString::number(s.total_trades)},
      {"total_pnl", money(s.total_pnl) + (s.quoted > 0 ? QLatin1String(kQuotedMark) : QLatin1String(""))},
      {"winners", QString::number(s.winners)},
      {"losers", QString::number(s.losers)},
      {"win_rate", s.total_trades > 0 ? to_qstring(fixed(win_rate, 1)) + "%" : QStringLiteral("0%")},
      {"avg_win", money(avg_win)},
      {"avg_loss", money(avg_loss)},
      {"max_win", money(s.max_win)},
      {"max_loss", money(s.max_loss)},
      {"profit_factor", to_qstring(fixed(profit_factor, 2))},
  };
}

// --- construction ---------------------------------------------------------------------------

TradeHistoryPopup::TradeHistoryPopup(QWidget* parent, TradeHistorySettings settings)
    : PopupBase(popup_modules::kTradeHistory, parent, QSize(1300, 750), QSize(1200, 700),
                settings.refresh_interval_ms, settings.hooks),
      settings_(std::move(settings)) {
  // Both sizes must be at least 1: page_count divides by page_size, and the export tells its last
  // page by comparing against its own size. The base class was initialised from the parameter
  // before it was moved into settings_, so the base arguments must keep reading the parameter and
  // not the member.
  settings_.page_size = std::max(1, settings_.page_size);
  settings_.export_page_size = std::max(1, settings_.export_page_size);
  construct(nullptr, true);
  if (is_error_card()) return;
  try {
    _refresh_timer = timer();
    // Queues the first load on the worker; the window can open before its rows arrive.
    load_trades(QStringLiteral("today"));
    // The main window's closed-trade signal, when the parent has one.
    if (parent) {
      // The parent is known here only as a QWidget, so the signal is looked up by its normalised
      // signature, without spaces. A parent lacking it simply gives no refresh on closed trades.
      // The flag records the connection so that cleanup disconnects only what was made.
      const int index = parent->metaObject()->indexOfSignal("trade_closed(double,bool)");
      if (index >= 0) {
        connected_to_parent_ = static_cast<bool>(
            connect(parent, SIGNAL(trade_closed(double, bool)), this, SLOT(_on_trade_closed(double, bool))));
      }
    }
  } catch (const std::exception& e) {
    trade_history_log().critical("[{}.__init__] Failed: {}", kClass, e.what());
    _create_error_dialog(parent);
  }
}

TradeHistoryPopup::~TradeHistoryPopup() {
  // Answers still queued would reach a window that is going.
  loader_.release();
  exporter_.release();
}

// Null pointers and empty maps mean "not built or already taken down", the state that the guards
// in the handlers, the loaders and cleanup test for.
void TradeHistoryPopup::_safe_defaults_init() {
  PopupBase::_safe_defaults_init();
  _period_combo = nullptr;
  _table = nullptr;
  _stats_labels.clear();
  _current_orders.clear();
  _auto_refresh = true;
  _refresh_timer = nullptr;
  _cleanup_done = false;
  auto_refresh_btn = refresh_btn = export_btn = select_all_btn = clear_btn = prev_btn = next_btn = nullptr;
  page_label = nullptr;
  curve_widget = nullptr;
}

void TradeHistoryPopup::_init_ui() {
  maybe_fail("_init_ui");
  _build_ui();
  hand_cards_to_window();
}

namespace {

// Reads the palette at each call and keeps nothing, so a style built from it follows a theme
// change only when it is built again.
QColor history_colour(const char* token) { return QColor(to_qstring((*theme_manager().palette())[token])); }

}  // namespace

QString TradeHistoryPopup::chip_style(const char* token) const {
  // A tint over the flat card the chips stand on.
  const TintedLook look = tinted_look(history_colour(token), 0x20, history_colour("BG_PANEL"));
  // COLOUR and TINT are filled in from the look worked out above; the remaining names are tokens
  // of the active theme.
  return fill_active_tokens(
      "QLabel { color: ${COLOUR}; background-color: ${TINT}; font-weight: ${WEIGHT_BOLD}; "
      "padding: ${PAD_XS}px ${PAD_SM}px; border-radius: ${RADIUS_SM}px; }",
      {{"COLOUR", to_std(look.text.name())}, {"TINT", to_std(look.fill.name())}});
}

QString TradeHistoryPopup::auto_refresh_style(bool on) const {
  // A solid button: white on green when on, black on yellow when off, each shaded to read on its fill.
  const QColor ground = history_colour("BG_MAIN");
  const QColor text(on ? Qt::white : Qt::black);
  const TintedLook look = tinted_look(history_colour(on ? "GREEN" : "YELLOW"), 0xff, ground, 0xff, text);
  const TintedLook hover = tinted_look(history_colour(on ? "GREEN_BRIGHT" : "YELLOW_BRIGHT"), 0xff, ground, 0xff, text);
  return fill_active_tokens(R"(QPushButton {
    background-color: ${BG};
    color: ${FG};
    border: none;
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_XL}px;
    font-size: ${SIZE_BODY}pt;
    font-weight: bold;
    min-width: 160px;
    min-height: 36px;
}
QPushButton:hover { background-color: ${HOVER}; color: ${HOVER_FG}; })",
                            {{"BG", to_std(look.fill.name())},
                             {"FG", to_std(look.text.name())},
                             {"HOVER", to_std(hover.fill.name())},
                             {"HOVER_FG", to_std(hover.text.name())}});
}

void TradeHistoryPopup::_build_ui() {
  QVBoxLayout* content = _build_frame();

  // Controls row.
  auto* controls = new QHBoxLayout();
  controls->setSpacing((*_sp())["GAP_MD"]);
  auto* period_label = new QLabel(QStringLiteral("📅 Period:"), this);
  follow_sheet(period_label, [] { return fill_active_tokens("color: ${TEXT_DIM};"); });
  controls->addWidget(period_label);
  _period_combo = new QComboBox(this);
  // The title is what the user sees, the key is stored as item data and is what load_trades and
  // chosen_period work with. The two arrays are paired by index, so they must keep the same order.
  for (int i = 0; i < 3; ++i) _period_combo->addItem(kPeriodTitles[i], QString(kPeriods[i]));
  _period_combo->setMinimumWidth(120);
  follow_sheet(_period_combo, [] {
    return fill_active_tokens(R"(QComboBox {
    background-color: ${BG_INPUT};
    color: ${TEXT_MAIN};
    border: 1px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_MD}px;
    min-height: ${INPUT_HEIGHT}px;
    font-size: ${SIZE_BODY}pt;
    min-width: 120px;
}
QComboBox:hover { border: 1px solid ${BORDER_FOCUS}; }
QComboBox::drop-down { width: ${ICON_LG}px; border: none; }
QComboBox QAbstractItemView {
    background-color: ${BG_PANEL};
    color: ${TEXT_MAIN};
    border: 1px solid ${BORDER};
    selection-background-color: ${BG_SELECTED};
})");
  });
  // Connected only after the items are in: adding the first item to an empty combo changes its
  // current index and would start a load while the window is still being built.
  connect(_period_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this](int index) {
            if (_period_combo) load_trades(_period_combo->itemData(index).toString());
          });
  controls->addWidget(_period_combo);
  controls->addStretch();
  auto_refresh_btn = new QPushButton(QStringLiteral("🔄 Auto-refresh On"), this);
  auto_refresh_btn->setCheckable(true);
  // Checked before the toggled signal is connected, so _toggle_auto_refresh does not run during
  // the build, and before follow_sheet, whose style depends on the checked state.
  auto_refresh_btn->setChecked(true);
  auto_refresh_btn->setCursor(Qt::PointingHandCursor);
  auto_refresh_btn->setMinimumSize(160, 36);
  follow_sheet(auto_refresh_btn, [this] { return auto_refresh_style(auto_refresh_btn->isChecked()); });
  connect(auto_refresh_btn, &QPushButton::toggled, this, [this](bool on) { _toggle_auto_refresh(on); });
  controls->addWidget(auto_refresh_btn);
  refresh_btn = _create_modern_button(QStringLiteral("Refresh"), false, QStringLiteral("⟳"));
  // Without a period, load_trades takes the one in the combo, which reloads the page now shown.
  connect(refresh_btn, &QPushButton::clicked, this, [this] { load_trades(); });
  controls->addWidget(refresh_btn);
  export_btn = _create_modern_button(QStringLiteral("Export CSV"), false, QStringLiteral("📥"));
  connect(export_btn, &QPushButton::clicked, this, [this] { _export_csv(); });
  controls->addWidget(export_btn);
  content->addLayout(controls);

  // Statistics beside the curve.
  auto* summary_row = new QHBoxLayout();
  summary_row->setSpacing((*_sp())["GAP_LG"]);
  QGridLayout* grid = nullptr;
  const QString header_style = QStringLiteral("color: ${BLUE}; font-size: ${SIZE_MD}pt; font-weight: ${WEIGHT_BOLD};");
  QWidget* stats_card = make_card(QStringLiteral("📈 Summary Statistics"), header_style, &grid);
  const std::pair<const char*, const char*> pairs[10] = {
      {"Total Trades:", "total_trades"}, {"Total P&L:", "total_pnl"},   {"Winners:", "winners"},
      {"Losers:", "losers"},             {"Win Rate:", "win_rate"},     {"Avg Win:", "avg_win"},
      {"Avg Loss:", "avg_loss"},         {"Largest Win:", "max_win"},   {"Largest Loss:", "max_loss"},
      {"Profit Factor:", "profit_factor"}};
  // Ten label and value pairs fill two rows of five, each pair taking two grid columns: index 7,
  // the largest win, lands in row 1, columns 4 and 5.
  for (int i = 0; i < 10; ++i) {
    auto* name = new QLabel(QString::fromUtf8(pairs[i].first), stats_card);
    name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    follow_sheet(name, [] { return fill_active_tokens("color: ${TEXT_DIM};"); });
    auto* value = new QLabel(stats_card);
    value->setObjectName(QString("stat:") + pairs[i].second);
    value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(name, i / 5, (i % 5) * 2);
    grid->addWidget(value, i / 5, (i % 5) * 2 + 1);
    // The map is how _update_statistics and the chip styles reach the labels later; the widgets
    // themselves belong to the card.
    _stats_labels[pairs[i].second] = value;
  }
  summary_row->addWidget(stats_card, 1);

  QGridLayout* unused = nullptr;
  QWidget* curve_card = make_card(QStringLiteral("📈 Cumulative P&L"), header_style, &unused);
  // Narrow enough that the ten statistics keep their full texts beside it.
  curve_card->setFixedWidth(230);
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  auto* plot = new QCustomPlot(curve_card);
  plot->setObjectName("cumulativePnl");
  plot->setMinimumHeight(90);
  plot->xAxis->setVisible(false);
  plot->yAxis->setSubTickPen(Qt::NoPen);
  plot->yAxis->ticker()->setTickCount(3);
  // Graph 0 carries the part of the curve above zero and graph 1 the part below. draw_curve and
  // the pens set in paint_plot rely on this order.
  plot->addGraph();
  plot->addGraph();
  // Axes, grid and graphs are drawn with pens that a style sheet does not reach, so the theme's
  // colours are set by hand, once now and again through follow_theme. The lambda copies the plot
  // pointer because it outlives this function.
  const auto paint_plot = [plot] {
    const auto colour = [](const char* token) { return QColor(to_qstring((*_c())[token])); };
    plot->setBackground(QBrush(colour("BG_PANEL")));
    plot->yAxis->setTickLabelColor(colour("TEXT_DIM"));
    plot->yAxis->setBasePen(QPen(colour("BORDER")));
    plot->yAxis->setTickPen(QPen(colour("BORDER")));
    plot->yAxis->grid()->setPen(QPen(colour("BORDER"), 0, Qt::DotLine));
    plot->yAxis->grid()->setZeroLinePen(QPen(colour("TEXT_DIM"), 0));
    plot->graph(0)->setPen(QPen(colour("GREEN"), 2));
    plot->graph(1)->setPen(QPen(colour("RED"), 2));
    plot->replot();
  };
  paint_plot();
  follow_theme(plot, paint_plot);
  curve_widget = plot;
#else
  // Without the plotting library an empty widget keeps the card's place in the layout, and
  // draw_curve compiles to nothing.
  curve_widget = new QWidget(curve_card);
#endif
  unused->addWidget(curve_widget, 0, 0);
  summary_row->addWidget(curve_card);
  content->addLayout(summary_row);

  // The table.
  _table = new QTableWidget(0, static_cast<int>(COLUMNS.size()), this);
  QStringList titles;
  for (const auto& c : COLUMNS) titles << QString::fromUtf8(c.title);
  _table->setHorizontalHeaderLabels(titles);
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  _table->setAlternatingRowColors(true);
  _table->verticalHeader()->setVisible(false);
  for (int i = 0; i < static_cast<int>(COLUMNS.size()); ++i) _table->setColumnWidth(i, COLUMNS[i].width);
  // The reason column takes the spare width, as its text varies most in length; the others keep
  // their set widths.
  _table->horizontalHeader()->setSectionResizeMode(8, QHeaderView::Stretch);
  _table->setSortingEnabled(true);
  // The sort orders the rows of the page in the table. Which trades make up a page is settled by
  // the database query.
  _table->sortByColumn(0, Qt::DescendingOrder);
  follow_sheet(_table, [] {
    return fill_active_tokens(R"(QTableWidget {
    background-color: ${BG_PANEL};
    alternate-background-color: ${BG_ROW_B};
    color: ${TEXT_MAIN};
    gridline-color: ${BORDER};
    border: 1px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    font-size: ${SIZE_SM}pt;
}
QTableWidget::item { padding: ${PAD_SM}px; }
QTableWidget::item:selected { background-color: ${BG_SELECTED}; })");
  });
  content->addWidget(_table, 1);

  // Button row: selection, the pager in the centre, Close.
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing((*_sp())["GAP_MD"]);
  select_all_btn = _create_modern_button(QStringLiteral("Select All"), false, QStringLiteral("✓"));
  clear_btn = _create_modern_button(QStringLiteral("Clear"), false, QStringLiteral("✗"));
  // The table pointer is tested at click time because cleanup clears it while the buttons may
  // still exist.
  connect(select_all_btn, &QPushButton::clicked, this, [this] {
    if (_table) _table->selectAll();
  });
  connect(clear_btn, &QPushButton::clicked, this, [this] {
    if (_table) _table->clearSelection();
  });
  buttons->addWidget(select_all_btn);
  buttons->addWidget(clear_btn);
  buttons->addStretch();
  prev_btn = _create_modern_button(QStringLiteral("◀ Prev"), false);
  next_btn = _create_modern_button(QStringLiteral("Next ▶"), false);
  prev_btn->setMinimumWidth(100);
  next_btn->setMinimumWidth(100);
  page_label = new QLabel(this);
  page_label->setObjectName("pageLabel");
  page_label->setAlignment(Qt::AlignCenter);
  page_label->setMinimumWidth(200);
  follow_sheet(page_label, [] { return fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt;"); });
  connect(prev_btn, &QPushButton::clicked, this, [this] { previous_page(); });
  connect(next_btn, &QPushButton::clicked, this, [this] { next_page(); });
  buttons->addWidget(prev_btn);
  buttons->addWidget(page_label);
  buttons->addWidget(next_btn);
  buttons->addStretch();
  close_btn_ = _create_modern_button(QStringLiteral("Close"), true, QStringLiteral("✕"));
  connect(close_btn_, &QPushButton::clicked, this, [this] { accept(); });
  buttons->addWidget(close_btn_);
  content->addLayout(buttons);

  // Fills the labels and sets the pager buttons before the first answer arrives. Both calls need
  // the widgets made above, so they stay at the end.
  _update_statistics({});
  update_pager();
}

void TradeHistoryPopup::_apply_state_styles() {
  // The right padding holds the 8-pixel arrow with PAD_SM on either side: a PAD_SM of 6 gives 8 +
  // 2 * 6 = 20 pixels.
  if (_table) {
    // The sort arrow sits in a padding of its own at the right, so the
    // centred title never runs under it.
    _table->horizontalHeader()->setStyleSheet(
        fill_active_tokens(R"(QHeaderView::section {
    background-color: ${BG_HOVER};
    color: ${TEXT_MAIN};
    padding: ${PAD_SM}px;
    padding-right: ${ARROW_ROOM}px;
    border: none;
    border-right: 1px solid ${BORDER};
    border-bottom: 1px solid ${BORDER};
    font-weight: ${WEIGHT_BOLD};
    font-size: ${SIZE_SM}pt;
}
QHeaderView::up-arrow, QHeaderView::down-arrow {
    subcontrol-origin: padding;
    subcontrol-position: center right;
    right: ${PAD_SM}px;
    width: 8px;
    height: 8px;
}
QHeaderView::up-arrow { image: url(:/theme/arrow-up-on.png); }
QHeaderView::down-arrow { image: url(:/theme/arrow-down-on.png); })",
                           {{"ARROW_ROOM", std::to_string(8 + 2 * (*_sp())["PAD_SM"])}}));
    // Runs after the header sheet is set, since its font and padding change how much room the
    // titles need.
    widen_columns_to_text(_table);
  }
  // The total P&L is absent on purpose: its colour depends on the sign of the sum, so
  // set_total_pnl_chip styles it.
  const std::pair<const char*, const char*> chips[] = {
      {"winners", "GREEN"}, {"win_rate", "GREEN"}, {"avg_win", "GREEN"},   {"max_win", "GREEN"},
      {"losers", "RED"},    {"avg_loss", "RED"},   {"max_loss", "RED"},    {"total_trades", "BLUE"},
      {"profit_factor", "BLUE"}};
  for (const auto& [key, token] : chips) {
    const auto it = _stats_labels.find(key);
    if (it != _stats_labels.end() && it->second) it->second->setStyleSheet(chip_style(token));
  }
}

// --- loading --------------------------------------------------------------------------------

QString TradeHistoryPopup::chosen_period() const {
  // Falls back to "today" when the combo is gone or has no current data, so callers always get a
  // usable key.
  if (!_period_combo) return QStringLiteral("today");
  const QString p = _period_combo->currentData().toString();
  return p.isEmpty() ? QStringLiteral("today") : p;
}

long long TradeHistoryPopup::page_count() const {
  // Rounds up: 101 trades at 50 a page give (101 + 49) / 50 = 3 pages. An empty period counts as
  // one page, so the pager never shows "of 0".
  return std::max(1LL, (total_ + settings_.page_size - 1) / settings_.page_size);
}

bool TradeHistoryPopup::exporting() const { return exporter_.busy(); }

void TradeHistoryPopup::load_trades(const std::optional<QString>& period) {
  try {
    if (_cleanup_done) return;
    QString p = period ? *period : chosen_period();
    // An unknown key is logged and replaced rather than passed to the database.
    if (!is_period(p)) {
      trade_history_log().warning("Invalid period: {}, using 'today'", to_std(p));
      p = QStringLiteral("today");
    }
    // Another period starts at its first page; a reload keeps the page shown.
    requested_page_ = (p == requested_period_) ? page_ : 0;
    requested_period_ = p;
    // Brings the combo in line when the period came from a caller. The signal is blocked because
    // the index change would otherwise call load_trades a second time.
    if (_period_combo && _period_combo->currentData().toString() != p) {
      const QSignalBlocker block(_period_combo);
      _period_combo->setCurrentIndex(_period_combo->findData(p));
    }
    start_load();
  } catch (const std::exception& e) {
    log_failure("load_trades", e);
  }
}

void TradeHistoryPopup::next_page() {
  // Pages count from 0, so the last is page_count() - 1. page_ moves only when an answer is
  // applied: a second click before then asks for the same page again and does not skip one.
  if (_cleanup_done || page_ + 1 >= page_count()) return;
  requested_period_ = chosen_period();
  requested_page_ = page_ + 1;
  start_load();
}

void TradeHistoryPopup::previous_page() {
  if (_cleanup_done || page_ == 0) return;
  requested_period_ = chosen_period();
  requested_page_ = page_ - 1;
  start_load();
}

void TradeHistoryPopup::start_load() {
  // An error card has nothing to fill: no read of the database for it.
  if (_cleanup_done || is_error_card()) return;
  // One load runs at a time. A request made during it only raises a flag, so three clicks in that
  // time cost one further load, which uses the latest requested values. If the worker is still
  // busy although its answer has been applied, no answer is left to start the next load, and the
  // call is tried again shortly.
  if (loader_.busy()) {
    if (loading_) {
      load_pending_ = true;  // the running load's answer starts this one
    } else {
      QTimer::singleShot(5, this, [this] { start_load(); });  // the last load is handing over
    }
    return;
  }
  loading_ = true;
  load_pending_ = false;
  // The request is copied on the GUI thread and captured by value, so later clicks cannot change
  // it under the worker.
  const std::string period = to_std(requested_period_);
  const long long wanted = requested_page_;
  const long long size = settings_.page_size;
  loader_.start([this, period, wanted, size](const PopupWorker::Post& post) {
    HistoryLoad load;
    load.period = to_qstring(period);
    load.total = orders().count_by_period(period);
    // The page count is worked out again from the fresh total, as trades may have come or gone
    // since the click. Asking for page 4 when 101 trades remain at 50 a page gives 3 pages, so
    // page 2 is read, from offset 100.
    const long long pages = std::max(1LL, (load.total + size - 1) / size);
    load.page = std::clamp(wanted, 0LL, pages - 1);
    // An empty period needs no further queries; the rows, statistics and curve keep their empty
    // defaults.
    if (load.total > 0) {
      load.rows = orders().get_page_by_period(period, size, load.page * size);
      load.stats = orders().period_statistics(period);
      // The curve covers the whole period, not just the page: results of 100, -150 and 30 become
      // 100, -50 and -20.
      double running = 0.0;
      const auto points = orders().pnl_by_exit(period);
      load.cumulative.reserve(points.size());
      for (const auto& [at, pnl] : points) load.cumulative.push_back(running += pnl);
    }
    // The worker hands over one finished load and leaves the table and labels to apply_load.
    // Moving it spares a copy of the rows; the lambda is mutable so that it can move the load on
    // again.
    post([this, load = std::move(load)]() mutable { apply_load(std::move(load)); });
  });
}

void TradeHistoryPopup::apply_load(HistoryLoad load) {
  // Cleared before anything else: start_load, called below for a waiting request, would otherwise
  // take this load as still running and merely raise the flag again.
  loading_ = false;
  if (_cleanup_done) return;
  if (load_pending_) {  // a newer request came meanwhile: its answer is the one shown
    load_pending_ = false;
    start_load();
    return;
  }
  try {
    const std::string period = to_std(load.period);
    // The page and total come from the worker's answer, not from the request, since the page may
    // have been clamped.
    page_ = load.page;
    total_ = load.total;
    _current_orders = std::move(load.rows);
    curve_ = std::move(load.cumulative);
    // Drops the old rows first, so an empty period leaves an empty table instead of the previous
    // one's trades.
    if (_table) _table->setRowCount(0);
    if (total_ == 0) {
      trade_history_log().info("No orders found for period: {}", period);
      _update_statistics({});
      emit data_refreshed(0);
    } else {
      _populate_table(_current_orders);
      _update_statistics(load.stats);
      // The signal carries the number of trades in the period, not the number of rows on the page.
      emit data_refreshed(static_cast<int>(total_));
      trade_history_log().info("Loaded {} orders for period: {}", total_, period);
    }
    update_pager();
    draw_curve();
  } catch (const std::exception& e) {
    log_failure("load_trades", e);
  }
}

void TradeHistoryPopup::update_pager() {
  // Pages are shown counting from 1: with page_ at 0, 1234 trades at 50 a page read "Page 1 of
  // 25". The buttons are disabled at the ends, matching the checks in next_page and previous_page.
  if (!page_label) return;
  page_label->setText(QStringLiteral("Page %1 of %2 · %3 trades")
                          .arg(page_ + 1)
                          .arg(page_count())
                          .arg(to_qstring(with_thousands(static_cast<double>(total_), 0))));
  if (prev_btn) prev_btn->setEnabled(page_ > 0);
  if (next_btn) next_btn->setEnabled(page_ + 1 < page_count());
}

void TradeHistoryPopup::draw_curve() {
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  // The cast also yields null once cleanup has cleared the pointer, which ends the drawing here.
  auto* plot = qobject_cast<QCustomPlot*>(curve_widget);
  if (!plot) return;
  // Two series split at zero (crossings interpolated): green above, red below.
  QVector<double> ux, uy, dx, dy;
  // A NaN value breaks the line, so each series shows gaps where the other is drawn. A value of
  // exactly zero goes into both, which makes the two colours meet on the zero line.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double px = 0.0, py = 0.0;
  auto add = [&](double x, double y) {
    ux << x;
    uy << (y >= 0 ? y : nan);
    dx << x;
    dy << (y <= 0 ? y : nan);
  };
  // The curve starts at zero before the first trade. With the previous value also zero, the first
  // trade never counts as a crossing.
  add(0.0, 0.0);
  for (std::size_t i = 0; i < curve_.size(); ++i) {
    const double x = static_cast<double>(i + 1);
    const double y = curve_[i];
    // Adds the point where the line cuts zero. From 100 at x = 1 to -50 at x = 2 it lies at 1 +
    // 100 / 150, about 1.67; without it the stretch between the two trades would be missing from
    // both series.
    if ((py > 0 && y < 0) || (py < 0 && y > 0)) add(px + (x - px) * (py / (py - y)), 0.0);
    add(x, y);
    px = x;
    py = y;
  }
  // The last argument promises that the x values are already in order. They are: trades count
  // upwards and a crossing falls between its two neighbours.
  plot->graph(0)->setData(ux, uy, true);
  plot->graph(1)->setData(dx, dy, true);
  plot->rescaleAxes();
  double low = plot->yAxis->range().lower, high = plot->yAxis->range().upper;
  // Zero is kept in view even when the whole curve lies on one side of it. A range from -50 to 100
  // gets a margin of 12 at each end; the minimum of 1 keeps a flat curve from having no height.
  low = std::min(low, 0.0);
  high = std::max(high, 0.0);
  const double margin = std::max(1.0, (high - low) * 0.08);
  plot->yAxis->setRange(low - margin, high + margin);
  plot->xAxis->setRange(0.0, std::max(1.0, static_cast<double>(curve_.size())));
  plot->replot(QCustomPlot::rpQueuedReplot);
#endif
}

void TradeHistoryPopup::_populate_table(const std::vector<Json>& rows) {
  if (!_table) return;
  // Sorting is off while the cells are set: with it on, a row could move as soon as its sort cell
  // is filled, and the cells after it would land in another trade's row. Restoring it sorts the
  // finished table.
  const bool sorting = _table->isSortingEnabled();
  _table->setSortingEnabled(false);
  _table->setRowCount(static_cast<int>(rows.size()));
  // The P&L cell is a tint over the table, its figure shaded to read on it; CLOSED reads on the table itself.
  const QColor table = history_colour("BG_PANEL");
  // The looks are worked out once per fill, not per cell. They are stored in the items, so these
  // cells keep their colours until the table is filled again.
  const TintedLook gain = tinted_look(history_colour("GREEN"), 0x20, table);
  const TintedLook loss = tinted_look(history_colour("RED"), 0x20, table);
  const QColor closed = readable_on(history_colour("GREEN"), table);
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const Json& row = rows[static_cast<std::size_t>(r)];
    for (int c = 0; c < static_cast<int>(COLUMNS.size()); ++c) {
      auto* item = new QTableWidgetItem(cell_text(row, c));
      item->setTextAlignment(Qt::AlignCenter);
      if (c == 6) {
        const auto it = row.find("pnl");
        const double pnl = (it != row.end() && it->is_number()) ? it->get<double>() : 0.0;
        // A P&L that is missing, not a number or zero leaves the cell without a tint.
        if (pnl > 0 || pnl < 0) {
          const TintedLook& look = pnl > 0 ? gain : loss;
          item->setForeground(look.text);
          item->setBackground(look.fill);
        }
      } else if (c == 7 && item->text() == QLatin1String("CLOSED")) {
        item->setForeground(closed);
      } else if (c == 8) {
        item->setToolTip(item->text());  // the spare width may not hold a long reason
      } else if (c == kExitColumn && !item->text().isEmpty() && exit_quoted(row)) {
        item->setToolTip(QString::fromUtf8(kQuotedTip));
      }
      // The table takes ownership of the item and deletes it when the row is removed.
      _table->setItem(r, c, item);
    }
  }
  _table->setSortingEnabled(sorting);
  widen_columns_to_text(_table);
}

void TradeHistoryPopup::_update_statistics(const OrderCRUD::PeriodStatistics& stats) {
  // Cleanup empties the map, so an update that arrives afterwards ends here.
  if (_stats_labels.empty()) {
    trade_history_log().debug("[_update_statistics] stats_labels not ready (cleanup ran?), skipping");
    return;
  }
  for (const auto& [key, text] : statistics_texts(stats)) {
    const auto it = _stats_labels.find(key);
    if (it != _stats_labels.end() && it->second) it->second->setText(text);
  }
  // Set on each update, with an empty text when no quoted price is in the sum, so a tip from an
  // earlier period does not linger.
  if (const auto it = _stats_labels.find("total_pnl"); it != _stats_labels.end() && it->second)
    it->second->setToolTip(stats.quoted > 0 ? QString::fromUtf8(QUOTED_SUM_TIP) : QString());
  set_total_pnl_chip(stats.total_pnl);
}

void TradeHistoryPopup::set_total_pnl_chip(double total) {
  const auto it = _stats_labels.find("total_pnl");
  if (it == _stats_labels.end() || !it->second) return;
  const char* token = total > 0 ? "GREEN" : total < 0 ? "RED" : "BLUE";
  // Called again at each update so that the style in force uses the new token. The token points to
  // a string literal, so the lambda may keep the pointer after this returns.
  follow_sheet(it->second, [this, token] { return chip_style(token); });
}

// --- refresh triggers -----------------------------------------------------------------------

void TradeHistoryPopup::_on_trade_closed(double pnl, bool) {
  try {
    // A hidden window, or one with auto-refresh off, ignores the signal; nothing is remembered for
    // later.
    if (_cleanup_done || !isVisible() || !_auto_refresh) return;
    trade_history_log().debug("Trade closed (P&L: {}), auto-refreshing", fixed(pnl, 2));
    // The window may be hidden or cleaned up during the delay, so both are checked again when it
    // ends. Passing this as the context drops the timer if the popup is destroyed first.
    QTimer::singleShot(settings_.trade_closed_delay_ms, this, [this] {
      if (!_cleanup_done && isVisible()) load_trades();
    });
  } catch (const std::exception& e) {
    log_failure("_on_trade_closed", e);
  }
}

void TradeHistoryPopup::_toggle_auto_refresh(bool on) {
  if (_cleanup_done) return;
  // The flag is what _on_trade_closed consults; the text and style below only mirror it.
  _auto_refresh = on;
  if (auto_refresh_btn) {
    auto_refresh_btn->setText(on ? QStringLiteral("🔄 Auto-refresh On") : QStringLiteral("🔄 Auto-refresh Off"));
    set_sheet(auto_refresh_btn, auto_refresh_style(on));
  }
  trade_history_log().debug("Auto-refresh toggled: {}", on ? "True" : "False");
}

// --- export ---------------------------------------------------------------------------------

void TradeHistoryPopup::_export_csv() {
  try {
    // One export at a time; a second request is dropped without a message.
    if (_cleanup_done || exporter_.busy()) return;
    if (!_table || _table->rowCount() == 0 || total_ == 0) {
      warning(this, QStringLiteral("Export Failed"), QStringLiteral("No data to export"));
      emit export_finished(false);
      return;
    }
    // Takes the visible title, so "This Week" gives a name starting "trade_history_this_week_",
    // followed by the IST time. The query further down uses the key from chosen_period instead.
    QString period_text = _period_combo ? _period_combo->currentText().toLower() : QStringLiteral("today");
    period_text.replace(' ', '_');
    const QString proposed = QStringLiteral("trade_history_") + period_text + "_" +
                             to_qstring(ist_now().strftime("%Y%m%d_%H%M%S")) + ".csv";
    const QString path = save_file_choice_at(this, QStringLiteral("Export Trade History"),
                                             QStringLiteral("CSV Files (*.csv)"), proposed);
    // An empty path means the user cancelled. It is reported as not exported, without an error
    // box.
    if (path.isEmpty()) {
      emit export_finished(false);
      return;
    }
    // Everything the worker needs is copied here on the GUI thread, so changing the period or page
    // during the export does not affect it. The total serves only to compute the percentage.
    const std::string period = to_std(chosen_period());
    const std::filesystem::path target = to_std(path);
    const long long expected = total_;
    const long long page_size = settings_.export_page_size;
    export_btn->setEnabled(false);
    export_btn->setText(QStringLiteral("📥 Exporting… 0%"));
    // Progress is posted while the file is being written; the returned function is the closing
    // answer, which restores the button and shows the result. Both test export_btn, which cleanup
    // sets to null.
    exporter_.start_with_answer([this, period, target, expected, page_size](const PopupWorker::Post& post) {
      const HistoryExport out = write_trade_history_csv(target, period, page_size, expected, [&](int percent) {
        post([this, percent] {
          if (export_btn) export_btn->setText(QStringLiteral("📥 Exporting… %1%").arg(percent));
        });
      });
      return [this, out, target] {
        if (export_btn) {
          export_btn->setEnabled(true);
          export_btn->setText(QStringLiteral("📥 Export CSV"));
        }
        const QString where = to_qstring(target.string());
        // A denied write is reported separately because choosing another folder may solve it,
        // while other errors are shown with their text alone.
        switch (out.kind) {
          case HistoryExport::Kind::Written:
            trade_history_log().info("Exported {} rows to {}", out.rows, target.string());
            information(this, QStringLiteral("Export Successful"),
                        QStringLiteral("Exported %1 trades to:\n").arg(out.rows) + where);
            break;
          case HistoryExport::Kind::Denied:
            trade_history_log().error("Permission denied: {}", out.error);
            critical(this, QStringLiteral("Export Failed"),
                     QStringLiteral("Permission denied. Try a different location.\n\nError: ") +
                         to_qstring(out.error));
            break;
          case HistoryExport::Kind::Failed:
            trade_history_log().error("Export failed: {}", out.error);
            critical(this, QStringLiteral("Export Failed"),
                     QStringLiteral("Error during export: ") + to_qstring(out.error));
            break;
        }
        emit export_finished(out.kind == HistoryExport::Kind::Written);
      };
    });
  } catch (const std::exception& e) {
    trade_history_log().error("Export failed: {}", e.what());
    critical(this, QStringLiteral("Export Failed"), QStringLiteral("Error during export: ") + QString::fromUtf8(e.what()));
  }
}

// --- lifecycle ------------------------------------------------------------------------------

void TradeHistoryPopup::accept() { PopupBase::accept(); }

void TradeHistoryPopup::cleanup() {
  // A second call does nothing, so the several ways of closing the window may each call it.
  if (_cleanup_done) return;
  trade_history_log().info("[TradeHistoryPopup] Starting cleanup");
  try {
    // Disconnected first, so a trade closing during the teardown cannot schedule another load.
    if (connected_to_parent_ && parentWidget()) {
      disconnect(parentWidget(), SIGNAL(trade_closed(double, bool)), this, SLOT(_on_trade_closed(double, bool)));
    }
  } catch (const std::exception&) {
  }
  connected_to_parent_ = false;
  // The workers are let go before the widgets are cleared, since their answers are written for a
  // window that still has them.
  loader_.release();
  exporter_.release();
  try {
    if (timer_) timer_->stop();
  } catch (const std::exception& e) {
    trade_history_log().warning("Error stopping timer: {}", e.what());
  }
  try {
    if (_table) {
      // Deletion waits for the event loop, as one of the table's own events may still be under
      // way. The pointer is cleared below at once, so the guards treat the table as gone already.
      _table->setRowCount(0);
      _table->deleteLater();
    }
  } catch (const std::exception& e) {
    trade_history_log().warning("Error clearing table: {}", e.what());
  }
  _table = nullptr;
  _current_orders.clear();
  // These widgets are not deleted here: they are children of the window and go with it. Clearing
  // the pointers is what stops late handlers from using them.
  _stats_labels.clear();
  _period_combo = nullptr;
  _refresh_timer = nullptr;
  auto_refresh_btn = refresh_btn = export_btn = select_all_btn = clear_btn = prev_btn = next_btn = nullptr;
  page_label = nullptr;
  curve_widget = nullptr;
  // Set before the base class cleans up, so a handler or a repeated cleanup call reached from
  // there returns at once.
  _cleanup_done = true;
  PopupBase::cleanup();  // releases the timer; "[TradeHistoryPopup] Cleanup completed"
}

}  // namespace kestrelvane
