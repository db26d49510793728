/*
 * Builds HTML pages for a chart view: a Plotly candlestick or line chart, a waiting page and an
 * error page. For the chart, the raw columns are cleaned, time stamps become axis labels, and
 * traces, shapes and annotations are gathered and written with the layout into a script element.
 * Position is the shared key: entry i of the labels, closes and volumes belongs to bar i, so
 * cleaning puts null or a position label in place of a bad entry and never drops it. Colours,
 * fonts and spacing are read from the theme manager at each call, so a page has to be built again
 * to follow a theme change.
 */
#include "gui/chart_page.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "gui/theme_manager.h"

namespace kestrelvane {
namespace {

// A function-local static is made on the first call, so the logger does not depend on the order in
// which other globals are initialised.
const Logger& page_log() {
  static const Logger logger = get_logger("gui.chart_widget");
  return logger;
}

// Expects "#rrggbb": the two digits at offsets 1, 3 and 5 are read as base 16. "#10a0ff" with
// alpha 0.45 gives "rgba(16, 160, 255, 0.45)". Digits that are not hex, or a string that is too
// short, make stoi or substr throw.
std::string rgba(const std::string& hex, double alpha) {
  const auto pair = [&](int at) { return std::stoi(hex.substr(at, 2), nullptr, 16); };
  return fmt::format("rgba({}, {}, {}, {})", pair(1), pair(3), pair(5), alpha);
}

// The figure goes into a script element: "</" must not end it.
std::string script_json(const Json& value) {
  // JavaScript reads "<\/" inside a string as "</", so the escape changes the page source but not
  // the text that Plotly receives.
  std::string text = value.dump();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "<\\/";
      // Skips the slash, which has just been written together with the backslash.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Replaces each ${KEY} mark, taking the pairs in the order given. A mark without a pair stays in
// the text as it is.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "${" + key + "}";
    // The search goes on behind the inserted value, so a value that holds its own mark cannot loop
    // forever. Marks of later pairs are still replaced inside it, which is why the page builders
    // below put the caller's message last in their lists.
    for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + value.size())) {
      text.replace(pos, mark.size(), value);
    }
  }
  return text;
}

// One reading of the theme for one page. The shared pointers keep the palette, typography and
// spacing alive while the page is being built, even if the theme manager lets go of them.
struct Tokens {
  std::shared_ptr<const Palette> c = theme_manager().palette();
  std::shared_ptr<const Typography> ty = theme_manager().typography();
  std::shared_ptr<const Spacing> sp = theme_manager().spacing();
  std::string col(std::string_view n) const { return (*c)[n]; }
  int size(std::string_view n) const { return ty->size(n); }
  int space(std::string_view n) const { return (*sp)[n]; }
};

// The labels of the x axis: Indian times of day, with the date when the bars
// span more than one day; positions when the stamps do not match the closes.
Json x_values(const Json& stamps, std::size_t n) {
  Json out = Json::array();
  // Missing stamps arrive here as null and take the same path as a count that differs from n: the
  // labels become the numbers 0 to n - 1.
  if (!stamps.is_array() || stamps.size() != n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<long long>(i));
    return out;
  }
  // Two passes are needed: whether the date is shown depends on the days of the whole series, so
  // no label can be formatted before the last stamp has been read.
  std::vector<std::optional<DateTime>> times;
  std::set<std::string> days;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      const Json& s = stamps[i];
      // Thrown into the catch just below, so a stamp of the wrong type is logged and kept as an
      // empty entry like one that fails to convert.
      if (!s.is_number()) throw std::runtime_error("not an epoch number");
      // Stamps count seconds since the epoch; a fraction of a second is cut off.
      const auto seconds = static_cast<long long>(s.get<double>());
      const DateTime t = ist_from_instant(Instant(std::chrono::seconds(seconds)));
      days.insert(t.strftime("%Y-%m-%d"));
      times.push_back(t);
    } catch (const std::exception& e) {
      page_log().debug("Error formatting timestamp {}: {}", stamps[i].dump(), e.what());
      times.push_back(std::nullopt);
    }
  }
  // Bars of a single day read "09:15"; once a second day appears, each readable stamp reads like
  // "05/03 09:15".
  const char* format = days.size() > 1 ? "%d/%m %H:%M" : "%H:%M";
  for (std::size_t i = 0; i < n; ++i) {
    // A stamp that could not be read shows its position as text, "7" for the eighth bar, so the
    // result still has n entries.
    out.push_back(times[i] ? times[i]->strftime(format) : std::to_string(i));
  }
  return out;
}

// Gives the axis label of a bar position. A position outside the labels comes back as the plain
// number instead of failing, so a line that ends beyond the data still gets an x value.
Json x_at(const Json& xs, long long index) {
  if (index >= 0 && index < static_cast<long long>(xs.size())) return xs[static_cast<std::size_t>(index)];
  return index;
}

// The look shared by the price and volume axes; the caller adds type, title, domain and anchor to
// the copy it gets.
Json axis_style(const Tokens& t, bool grid) {
  return {{"showgrid", grid},
          {"gridcolor", t.col("CHART_GRID")},
          {"zeroline", false},
          {"tickfont", {{"size", t.size("SIZE_XS")}, {"color", t.col("TEXT_DIM")}}}};
}

}  // namespace

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a<b & c" becomes "a&lt;b &amp; c". It is used for the HTML pages and for chart texts
// too, because Plotly interprets some tags in its labels.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Maps chart roles to theme colours. The chart builder looks colours up by these keys, and "hh",
// "hl", "lh" and "ll" are the lower-case forms of the pivot structure labels, so a new role or
// label needs its key here. Volume bars use the green and red tokens at 0.45 opacity.
Json _get_chart_colors() {
  const Tokens t;
  return {{"candle_up", t.col("CHART_CANDLE_UP")}, {"candle_down", t.col("CHART_CANDLE_DOWN")},
          {"line", t.col("BLUE")},                 {"volume_up", rgba(t.col("GREEN"), 0.45)},
          {"volume_down", rgba(t.col("RED"), 0.45)}, {"pivot_high", t.col("ORANGE")},
          {"pivot_low", t.col("BLUE")},            {"hh", t.col("GREEN")},
          {"hl", t.col("BLUE")},                   {"lh", t.col("RED")},
          {"ll", t.col("ORANGE")},                 {"trend_up", t.col("GREEN")},
          {"trend_down", t.col("RED")},            {"support", t.col("BLUE")},
          {"resistance", t.col("ORANGE")}};
}

// Turns a column into numbers and nulls, one output entry for each input entry, so positions stay
// valid. Anything other than an array gives an empty array, which callers notice by its size.
Json _clean_data(const Json& values) {
  Json out = Json::array();
  try {
    if (!values.is_array()) return out;
    for (const auto& v : values) {
      try {
        if (v.is_number()) {
          const double x = v.get<double>();
          // JSON has no way to write NaN or infinity, so both become null, a gap in the chart.
          out.push_back(std::isfinite(x) ? Json(x) : Json(nullptr));
        } else if (v.is_string()) {
          std::string s = v.get<std::string>();
          const auto first = s.find_first_not_of(" \t\r\n");
          const auto last = s.find_last_not_of(" \t\r\n");
          // Surrounding blanks are cut first, so " NaN " is recognised as a missing value and a
          // text of blanks alone becomes empty and then null.
          s = first == std::string::npos ? "" : s.substr(first, last - first + 1);
          std::string lower = s;
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (lower.empty() || lower == "nan" || lower == "none" || lower == "null") {
            out.push_back(nullptr);
            continue;
          }
          const auto x = parse_decimal(s);
          out.push_back(x ? Json(*x) : Json(nullptr));
        } else {
          out.push_back(nullptr);
        }
      } catch (const std::exception&) {
        // One entry that fails costs just its own value; the null keeps the following entries at
        // their positions.
        out.push_back(nullptr);
      }
    }
  } catch (const std::exception& e) {
    page_log().warning("_clean_data failed: {}", e.what());
    return Json::array();
  }
  return out;
}

// Builds the chart page from the inputs. The result is empty when there is no "close" column, when
// there are fewer than 5 bars, or when any step outside the inner catches throws, so the caller
// has to test it before use.
std::optional<ChartPage> _generate_chart_html(const ChartInputs& in) {
  try {
    const Json& series = in.series;
    if (!series.is_object() || !series.contains("close")) return std::nullopt;
    const Json closes = _clean_data(series["close"]);
    // Every other part is measured against the number of closes, and null closes count as bars.
    const std::size_t n = closes.size();
    if (n < 5) return std::nullopt;
    const Tokens t;
    const Json colors = _get_chart_colors();
    const Json xs = x_values(series.value("timestamp", Json(nullptr)), n);
    // Replaces a missing column, or one whose length differs from the closes, with the closes.
    // Without "open", for example, each candle opens at its close and is drawn without a body, and
    // the chart still appears.
    const auto column = [&](const char* key) {
      if (!series.contains(key)) return closes;
      Json cleaned = _clean_data(series[key]);
      return cleaned.size() == n ? cleaned : closes;
    };
    // Volumes keep their own length, unlike the price columns, so the volume code below must check
    // its index against n and the labels.
    const Json volumes = series.contains("volume") ? _clean_data(series["volume"]) : Json::array();
    const bool two_rows = in.show_volume && !volumes.empty();

    Json data = Json::array();
    // Spot
    if (in.chart_type == "line") {
      data.push_back({{"type", "scatter"},
                      {"mode", "lines"},
                      {"name", "Spot"},
                      {"x", xs},
                      {"y", closes},
                      {"line", {{"color", colors["line"]}, {"width", 2}}},
                      {"showlegend", false},
                      {"xaxis", "x"},
                      {"yaxis", "y"}});
    } else {
      // Any chart type other than "line" ends up here, so candles are the default.
      data.push_back({{"type", "candlestick"},
                      {"name", "Spot"},
                      {"x", xs},
                      {"open", column("open")},
                      {"high", column("high")},
                      {"low", column("low")},
                      {"close", closes},
                      {"increasing", {{"line", {{"color", colors["candle_up"]}}}, {"fillcolor", colors["candle_up"]}}},
                      {"decreasing",
                       {{"line", {{"color", colors["candle_down"]}}}, {"fillcolor", colors["candle_down"]}}},
                      {"showlegend", false},
                      {"xaxis", "x"},
                      {"yaxis", "y"}});
    }

    // Pivots
    if (in.show_pivots && !in.pivots.empty()) {
      // Parallel arrays: entry i of each describes the same marker, so a new marker property needs
      // one push per pivot as well.
      Json px = Json::array(), py = Json::array(), text = Json::array(), hover = Json::array();
      Json colours = Json::array(), sizes = Json::array();
      for (const auto& p : in.pivots) {
        try {
          const std::string label = p.structure.value_or("");
          const bool labelled = label == "HH" || label == "HL" || label == "LH" || label == "LL";
          // The four known structure labels choose their own colour. Any other pivot is coloured
          // by its type, where everything but "high" counts as a low.
          std::string role = labelled ? label : (p.type == "high" ? "pivot_high" : "pivot_low");
          if (labelled) {
            for (auto& ch : role) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          }
          const std::string shown = labelled ? label : "Pivot";
          // An index past the end is moved to the last bar. The labels cannot be empty here, since
          // at least 5 bars were required above.
          px.push_back(p.index < static_cast<int>(xs.size()) ? xs[static_cast<std::size_t>(p.index)] : xs.back());
          py.push_back(p.price);
          text.push_back(shown);
          hover.push_back(shown + "<br>Price: " + fixed(p.price, 2));
          colours.push_back(colors[role]);
          // Markers grow with strength, and labelled ones are larger: strength 2 gives 10 + 6 = 16
          // with a label and 8 + 4 = 12 without.
          sizes.push_back(labelled ? 10 + 3 * p.strength : 8 + 2 * p.strength);
        } catch (const std::exception& e) {
          page_log().debug("Error adding pivot: {}", e.what());
        }
      }
      data.push_back({{"type", "scatter"},
                      {"mode", "markers+text"},
                      {"name", "Pivots"},
                      {"x", px},
                      {"y", py},
                      {"text", text},
                      {"textposition", "top center"},
                      {"textfont", {{"color", "white"}, {"size", t.size("SIZE_XS")}}},
                      {"hovertext", hover},
                      {"hoverinfo", "text"},
                      {"marker",
                       {{"symbol", "circle"},
                        {"color", colours},
                        {"size", sizes},
                        {"line", {{"color", "white"}, {"width", 1}}}}},
                      {"showlegend", false},
                      {"xaxis", "x"},
                      {"yaxis", "y"}});
    }

    Json shapes = Json::array();
    Json annotations = Json::array();
    // Trend lines
    if (in.show_trend_lines) {
      for (const auto& [key, name, role] : {std::tuple{"uptrend", "Uptrend", "trend_up"},
                                            std::tuple{"downtrend", "Downtrend", "trend_down"}}) {
        const auto it = in.trend_lines.find(key);
        if (it == in.trend_lines.end()) continue;
        const auto& points = it->second;
        // Points are taken in pairs, each pair a separate segment: four points draw 0-1 and 2-3
        // with nothing between 1 and 2. An odd last point has no partner and is left out.
        for (std::size_t k = 0; k + 1 < points.size(); k += 2) {
          data.push_back({{"type", "scatter"},
                          {"mode", "lines"},
                          {"name", name},
                          {"x", {x_at(xs, points[k].first), x_at(xs, points[k + 1].first)}},
                          {"y", {points[k].second, points[k + 1].second}},
                          {"line", {{"color", colors[role]}, {"width", 2}, {"dash", "solid"}}},
                          {"showlegend", false},
                          {"xaxis", "x"},
                          {"yaxis", "y"}});
        }
      }
      for (const auto& [key, prefix, role] :
           {std::tuple{"support", "S ", "support"}, std::tuple{"resistance", "R ", "resistance"}}) {
        const auto it = in.trend_lines.find(key);
        if (it == in.trend_lines.end()) continue;
        for (const auto& [index, price] : it->second) {
          // The index serves just to drop levels outside the loaded bars; the level itself is
          // drawn across the whole width at its price.
          if (index < 0 || index >= static_cast<int>(xs.size())) continue;
          // "x domain" measures x as a share of the plot width, so 0 to 1 spans the plot at any
          // zoom while y stays tied to the price.
          shapes.push_back({{"type", "line"}, {"xref", "x domain"}, {"yref", "y"}, {"x0", 0}, {"x1", 1},
                            {"y0", price}, {"y1", price},
                            {"line", {{"color", colors[role]}, {"width", 1}, {"dash", "dash"}}}});
          // Anchored by its left side at the right edge, the label falls outside the plot, into
          // the 80 px right margin set in the layout.
          annotations.push_back({{"xref", "x domain"}, {"yref", "y"}, {"x", 1}, {"y", price},
                                 {"xanchor", "left"}, {"showarrow", false},
                                 {"text", std::string(prefix) + fixed(price, 2)},
                                 {"font", {{"color", colors[role]}}}});
        }
      }
    }

    // Drawings
    for (const auto& d : in.drawings) {
      // Hidden drawings and those without points are skipped, so points[0] exists in both branches
      // below. A type other than the two handled here draws nothing.
      if (!d.visible || d.points.empty()) continue;
      if (d.type == "horizontal_line") {
        // A horizontal line needs just the price of its first point; the x value is ignored.
        const double y = d.points[0].second;
        shapes.push_back({{"type", "line"}, {"xref", "x domain"}, {"yref", "y"}, {"x0", 0}, {"x1", 1}, {"y0", y},
                          {"y1", y}, {"line", {{"color", d.color}, {"width", d.width}, {"dash", d.style}}}});
        annotations.push_back({{"xref", "x domain"}, {"yref", "y"}, {"x", 1}, {"y", y}, {"xanchor", "left"},
                               {"showarrow", false},
                               {"text", d.text ? html_escape(*d.text) : fixed(y, 2)},
                               {"font", {{"color", d.color}}}});
      } else if (d.type == "trend_line" && d.points.size() >= 2) {
        // Drawing points hold x as a fractional bar position; the fraction is cut, so 12.9 is
        // placed on bar 12.
        const auto px = [&](double x) { return x_at(xs, static_cast<long long>(std::trunc(x))); };
        data.push_back({{"type", "scatter"},
                        {"mode", "lines"},
                        {"name", d.text ? html_escape(*d.text) : "Trend Line"},
                        {"x", {px(d.points[0].first), px(d.points[1].first)}},
                        {"y", {d.points[0].second, d.points[1].second}},
                        {"line", {{"color", d.color}, {"width", d.width}, {"dash", d.style}}},
                        {"showlegend", false},
                        {"xaxis", "x"},
                        {"yaxis", "y"}});
      }
    }

    // Trade annotations
    const auto at_time = [&](const Json& when) {
      // An integer is taken as a bar position, so 3 becomes the label of the fourth bar. Anything
      // else is used as the x value itself, and on a category axis a text falls on a bar when it
      // equals that bar's label.
      if (when.is_number_integer()) return x_at(xs, when.get<long long>());
      return when;
    };
    // Null, zero and empty text all mean "no exit time", so an exit at bar position 0 is treated
    // as not set.
    const auto set_and_nonzero = [](const Json& v) {
      return !v.is_null() && !(v.is_number() && v.get<double>() == 0) && !(v.is_string() && v.get<std::string>().empty());
    };
    for (const auto& a : in.annotations) {
      // The escaped form is for the trace names; the marker choice below compares the raw value,
      // and anything but "CALL" points down.
      const std::string side = html_escape(a.position_type);
      const Json entry_x = at_time(a.entry_time);
      data.push_back({{"type", "scatter"},
                      {"mode", "markers+text"},
                      {"name", side + " Entry"},
                      {"x", {entry_x}},
                      {"y", {a.entry_price}},
                      {"text", {"Entry"}},
                      {"textposition", "bottom center"},
                      {"marker",
                       {{"symbol", a.position_type == "CALL" ? "triangle-up" : "triangle-down"},
                        {"size", 12},
                        {"color", a.color},
                        {"line", {{"color", "white"}, {"width", 1}}}}},
                      {"showlegend", false},
                      {"xaxis", "x"},
                      {"yaxis", "y"}});
      // Exit marker, connecting line and profit label are drawn together or not at all: both an
      // exit price other than zero and an exit time are needed. An open trade shows just its
      // entry.
      if (a.exit_price && *a.exit_price != 0 && set_and_nonzero(a.exit_time)) {
        const Json exit_x = at_time(a.exit_time);
        data.push_back({{"type", "scatter"},
                        {"mode", "markers+text"},
                        {"name", side + " Exit"},
                        {"x", {exit_x}},
                        {"y", {*a.exit_price}},
                        {"text", {"Exit"}},
                        {"textposition", "top center"},
                        {"marker",
                         {{"symbol", "x"},
                          {"size", 12},
                          {"color", a.color},
                          {"line", {{"color", "white"}, {"width", 1}}}}},
                        {"showlegend", false},
                        {"xaxis", "x"},
                        {"yaxis", "y"}});
        // Skipping hover on the connecting line leaves the hover box to the entry and exit markers
        // and the prices.
        data.push_back({{"type", "scatter"},
                        {"mode", "lines"},
                        {"name", side + " Trade"},
                        {"x", {entry_x, exit_x}},
                        {"y", {a.entry_price, *a.exit_price}},
                        {"line", {{"color", a.color}, {"width", 2}, {"dash", "dot"}}},
                        {"showlegend", false},
                        {"hoverinfo", "skip"},
                        {"xaxis", "x"},
                        {"yaxis", "y"}});
        // The label is tied to the exit point in data coordinates, so it moves along with zoom and
        // pan. A result of exactly 0 gets the down colour.
        if (a.pnl) {
          annotations.push_back({{"x", exit_x}, {"y", *a.exit_price}, {"xref", "x"}, {"yref", "y"},
                                 {"text", "P&L: " + fixed(*a.pnl, 2)}, {"showarrow", true}, {"arrowhead", 2},
                                 {"font", {{"size", t.size("SIZE_XS")},
                                           {"color", *a.pnl > 0 ? colors["candle_up"] : colors["candle_down"]}}}});
        }
      }
    }

    // Volume
    if (two_rows) {
      Json bar_colours = Json::array();
      Json hover = Json::array();
      for (std::size_t i = 0; i < volumes.size(); ++i) {
        // The order of the tests matters: i >= n guards closes[i], and i == 0 guards closes[i -
        // 1]. Nulls must be caught here too, because reading one as a double throws and would lose
        // the whole page.
        const bool missing = i >= n || closes[i].is_null() || i == 0 || closes[i - 1].is_null();
        // A bar is up when its close is not below the previous one, or when there is nothing to
        // compare. Closes 100, 101, 99 give up, up, down.
        const bool up = missing || closes[i].get<double>() >= closes[i - 1].get<double>();
        bar_colours.push_back(up ? colors["volume_up"] : colors["volume_down"]);
        hover.push_back(volumes[i].is_null() ? std::string("Vol: —")
                                             : "Vol: " + with_thousands(volumes[i].get<double>(), 0));
      }
      Json vx = Json::array();
      // Volumes that run past the last label get their plain position as x, so both arrays stay
      // equally long.
      for (std::size_t i = 0; i < volumes.size(); ++i) vx.push_back(i < xs.size() ? xs[i] : Json(i));
      // The prepared texts are hidden on the bars by "textposition" and read by the hover template
      // instead; the empty extra tag removes the trace name from the hover box.
      data.push_back({{"type", "bar"},
                      {"name", "Volume"},
                      {"x", vx},
                      {"y", volumes},
                      {"marker", {{"color", bar_colours}}},
                      {"text", hover},
                      {"textposition", "none"},
                      {"hovertemplate", "%{text}<extra></extra>"},
                      {"showlegend", false},
                      {"xaxis", "x2"},
                      {"yaxis", "y2"}});
    }

    // Layout
    std::string title = in.symbol.empty() ? std::string("Market Chart") : html_escape(in.symbol);
    // Parts are added when present: symbol "ABC" with timeframe "5m" and phase "break_out" reads
    // "ABC  ·  5m  —  BREAK OUT".
    if (!in.timeframe_label.empty()) title += "  ·  " + html_escape(in.timeframe_label);
    if (!in.phase.empty() && in.phase != "neutral") {
      std::string phase = in.phase;
      for (auto& ch : phase) ch = ch == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      title += "  —  " + html_escape(phase);
    }
    // Shapes and annotations are copied into the layout here, so anything added to those arrays
    // later would not reach the page.
    Json layout = {
        {"title", {{"text", title}, {"x", 0.5}, {"xanchor", "center"},
                   {"font", {{"color", t.col("TEXT_MAIN")}, {"size", t.size("SIZE_LG")}}}}},
        {"paper_bgcolor", t.col("CHART_BG")},
        {"plot_bgcolor", t.col("BG_PANEL")},
        {"font", {{"family", (*t.ty)["FONT_UI"]}, {"size", t.size("SIZE_SM")}, {"color", t.col("TEXT_MAIN")}}},
        {"margin", {{"l", 50}, {"r", 80}, {"t", 80}, {"b", 20}}},
        {"hovermode", "x unified"},
        {"hoverlabel", {{"bgcolor", t.col("BG_PANEL")},
                        {"font", {{"family", (*t.ty)["FONT_MONO"]}, {"size", t.size("SIZE_XS")}}}}},
        {"showlegend", false},
        {"shapes", shapes},
        {"annotations", annotations},
    };
    const Json axis_title_font = {{"size", t.size("SIZE_SM")}, {"color", t.col("TEXT_DIM")}};
    // The axis under the bottom row carries the time labels: upright, few
    // enough to stand side by side, and the bottom margin grows to hold them
    // (20 px would cut "09:15" to "09:").
    const bool dated = xs.size() > 0 && xs[0].is_string() && xs[0].get<std::string>().size() > 5;
    const auto labelled = [&](Json& axis) {
      axis["tickangle"] = 0;
      // A time such as "09:15" has 5 characters and a dated label such as "05/03 09:15" has 11, so
      // labels longer than 5 are taken as dated and get fewer ticks.
      axis["nticks"] = dated ? 8 : 12;
      axis["automargin"] = true;
    };
    Json xaxis = axis_style(t, in.show_grid);
    // Plotly adds a range slider below candlestick charts by default, which would take space from
    // the rows.
    xaxis["rangeslider"] = {{"visible", false}};
    // A category axis places the bars at equal distances, so nights and weekends leave no gaps,
    // and Plotly does not try to read the labels as dates or numbers.
    xaxis["type"] = "category";
    labelled(xaxis);
    Json yaxis = axis_style(t, in.show_grid);
    yaxis["title"] = {{"text", "Price"}, {"font", axis_title_font}};
    // The gap leaves 0.95 of the height: 0.7 of it is 0.665, so prices run from 0.335 to 1, and
    // 0.3 of it is 0.285, so volumes run from 0 to 0.285.
    if (two_rows) {
      // Heights 0.7 and 0.3 of what the 0.05 gap leaves.
      yaxis["domain"] = {0.335, 1.0};
      xaxis["anchor"] = "y";
      // The upper row hides its labels because the volume axis below shows the same ones.
      xaxis["showticklabels"] = false;
      Json xaxis2 = axis_style(t, in.show_grid);
      xaxis2["anchor"] = "y2";
      // Ties the two x axes together, so zooming or panning one row moves the other and each
      // volume bar stays below its candle.
      xaxis2["matches"] = "x";
      xaxis2["type"] = "category";
      xaxis2["rangeslider"] = {{"visible", false}};
      labelled(xaxis2);
      Json yaxis2 = axis_style(t, in.show_grid);
      yaxis2["domain"] = {0.0, 0.285};
      yaxis2["title"] = {{"text", "Volume"}, {"font", axis_title_font}};
      layout["xaxis2"] = xaxis2;
      layout["yaxis2"] = yaxis2;
    }
    // Assignment copies the axes, so they go into the layout after the two-row branch has finished
    // changing them.
    layout["xaxis"] = xaxis;
    layout["yaxis"] = yaxis;

    const Json config = {{"displayModeBar", true}, {"displaylogo", false}, {"responsive", true},
                         {"scrollZoom", true},     {"doubleClick", "reset"}};
    ChartPage page;
    // The config travels inside the figure, because the page script takes data, layout and config
    // from one variable.
    page.figure = {{"data", data}, {"layout", layout}, {"config", config}};

    // The !important marks are needed to win over the inline styles Plotly writes on its own
    // elements.
    const std::string style = fill(R"(
html, body { margin: 0; padding: 0; overflow: hidden; width: 100%; height: 100%;
  background: ${CHART_BG}; font-family: ${FONT_UI}, sans-serif; }
#chart { width: 100%; height: 100%; }
#chart .main-svg { contain: strict; }
.hovertext text { fill: ${TEXT_MAIN} !important; }
.legend .bg { fill: ${BG_PANEL} !important; stroke: ${BORDER} !important; stroke-width: ${SEPARATOR}px !important; }
.modebar { background: ${BG_PANEL} !important; border: ${SEPARATOR}px solid ${BORDER};
  border-radius: ${RADIUS_MD}px; padding: ${PAD_XS}px; }
.modebar-btn path { fill: ${TEXT_MAIN} !important; }
.modebar-btn:hover path { fill: ${PIVOT_LOW} !important; }
.modebar-btn.active path { fill: ${GREEN} !important; }
)",
                                   {{"CHART_BG", t.col("CHART_BG")},
                                    {"FONT_UI", "'" + (*t.ty)["FONT_UI"] + "'"},
                                    {"TEXT_MAIN", t.col("TEXT_MAIN")},
                                    {"BG_PANEL", t.col("BG_PANEL")},
                                    {"BORDER", t.col("BORDER")},
                                    {"SEPARATOR", std::to_string(t.space("SEPARATOR"))},
                                    {"RADIUS_MD", std::to_string(t.space("RADIUS_MD"))},
                                    {"PAD_XS", std::to_string(t.space("PAD_XS"))},
                                    {"PIVOT_LOW", colors["pivot_low"].get<std::string>()},
                                    {"GREEN", t.col("GREEN")}});
    // The script source is relative, so the page must be loaded with a base address under which
    // plotly.min.js is found. The chart element stands before the script because newPlot looks it
    // up by its id at once.
    page.html = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
                "<script src=\"plotly.min.js\"></script>\n<style>" +
                style + "</style>\n</head>\n<body>\n<div id=\"chart\"></div>\n<script>\nvar figure = " +
                script_json(page.figure) +
                ";\nPlotly.newPlot('chart', figure.data, figure.layout, figure.config);\n</script>\n</body>\n</html>\n";
    return page;
  } catch (const std::exception& e) {
    // Whatever fails above, such as a colour token that is not hex, ends here: the reason goes to
    // the log and the caller gets no page.
    page_log().error("[SpotChartWidget._generate_chart_html] Failed: {}", e.what());
    return std::nullopt;
  }
}

// The ring stands still: the page may wait for data all day, and an endless
// animation would keep the web view redrawing at a core's cost.
std::string placeholder_page_html(const std::string& message) {
  const Tokens t;
  // The message is escaped and can therefore hold any text, but markup in it shows as plain
  // characters. The page has no script, so it does not need Plotly to load.
  return fill(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: ${CHART_BG}; font-family: '${FONT_UI}', sans-serif; }
.wrap { display: flex; align-items: center; justify-content: center; height: 100vh; }
.card { background: ${BG_PANEL}; border: 1px solid ${BORDER}; border-radius: ${RADIUS_LG}px;
  padding: ${PAD_XL}px; max-width: 400px; text-align: center; }
.spinner { width: 40px; height: 40px; box-sizing: border-box; border: 3px solid ${BG_HOVER};
  border-top-color: ${PIVOT_LOW}; border-radius: 50%; margin: ${PAD_LG}px auto; transform: rotate(45deg); }
.message { color: ${TEXT_DIM}; font-size: ${SIZE_BODY}pt; margin: ${PAD_LG}px; }
</style></head><body><div class="wrap"><div class="card"><div class="spinner"></div>
<div class="message">📊 ${MESSAGE}</div></div></div></body></html>
)",
              {{"CHART_BG", t.col("CHART_BG")},
               {"FONT_UI", (*t.ty)["FONT_UI"]},
               {"BG_PANEL", t.col("BG_PANEL")},
               {"BORDER", t.col("BORDER")},
               {"RADIUS_LG", std::to_string(t.space("RADIUS_LG"))},
               {"PAD_XL", std::to_string(t.space("PAD_XL"))},
               {"PAD_LG", std::to_string(t.space("PAD_LG"))},
               {"BG_HOVER", t.col("BG_HOVER")},
               {"PIVOT_LOW", t.col("BLUE")},
               {"TEXT_DIM", t.col("TEXT_DIM")},
               {"SIZE_BODY", std::to_string(t.size("SIZE_BODY"))},
               {"MESSAGE", html_escape(message)}});
}

// Shows an error text in a red box, built like the waiting page and equally without script. ERROR
// must stay the last pair, so that a text such as "${RED}" in the message is shown as written and
// not replaced.
std::string error_page_html(const std::string& error) {
  const Tokens t;
  return fill(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: ${CHART_BG}; font-family: '${FONT_UI}', sans-serif; }
.wrap { display: flex; align-items: center; justify-content: center; height: 100vh; }
.box { color: ${RED}; font-size: ${SIZE_BODY}pt; text-align: center; padding: ${PAD_XL}px;
  border: 1px solid ${RED}; border-radius: ${RADIUS_LG}px; background: ${BG_PANEL}; max-width: 400px; }
.title { font-size: ${SIZE_LG}pt; font-weight: ${WEIGHT_BOLD}; color: ${RED}; margin-bottom: ${PAD_MD}px; }
</style></head><body><div class="wrap"><div class="box"><div class="title">❌ Chart Error</div>
<div class="error">${ERROR}</div></div></div></body></html>
)",
              {{"CHART_BG", t.col("CHART_BG")},
               {"FONT_UI", (*t.ty)["FONT_UI"]},
               {"RED", t.col("RED")},
               {"SIZE_BODY", std::to_string(t.size("SIZE_BODY"))},
               {"SIZE_LG", std::to_string(t.size("SIZE_LG"))},
               {"WEIGHT_BOLD", (*t.ty)["WEIGHT_BOLD"]},
               {"PAD_XL", std::to_string(t.space("PAD_XL"))},
               {"PAD_MD", std::to_string(t.space("PAD_MD"))},
               {"RADIUS_LG", std::to_string(t.space("RADIUS_LG"))},
               {"BG_PANEL", t.col("BG_PANEL")},
               {"ERROR", html_escape(error)}});
}

}  // namespace kestrelvane
