// Renders every registered view in the dark and the light theme into PNG files:
//   kestrel_screenshots <folder> [name-filter]
//   kestrel_screenshots --check [k/n | name-prefix...]
// The second form writes no picture: it checks the views that show at once
// or soon (none that waits for a web page to load), all, those of the name prefixes, or
// the k-th of n shares of them; the test suite runs the shares side by side.
// A window is rendered at the size it opens with and, when its minimum is
// smaller, once more at its minimum (<view>-min-<theme>.png); a piece of a
// window is rendered at its host's size. Every render is checked for texts
// that do not fit their widgets (fits_check.h). Each view starts from a clean
// state: the process-wide instances reset, a data folder with a freshly
// installed database and an empty settings store of its own.
// Exits 1 when a view cannot be built, renders blank or in the other theme,
// shows a text cut off, is styled with an eight-digit colour, or lies, or has
// a button, off the screen (run it on a
// small screen too: scripts/screenshots.sh and the test suite do).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QScreen>
#include <QThread>

#include "db/db_installer.h"
#include "fits_check.h"
#include "gui/theme_manager.h"
#include "support/gui/settings_sandbox.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"
#include "view_registry.h"

using namespace kestrelvane;

namespace {

void settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  } while (timer.elapsed() < ms);
}

// A picture of one colour is a view that did not render.
bool is_blank(const QImage& image) {
  if (image.isNull() || image.width() == 0 || image.height() == 0) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

// The mean lightness of a picture, 0 (black) to 255 (white), over the pixels
// that are not see-through (a popup's rounded corners).
int lightness(const QImage& image) {
  long long sum = 0;
  long long count = 0;
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      const QRgb p = image.pixel(x, y);
      if (qAlpha(p) < 255) continue;
      sum += qGray(p);
      ++count;
    }
  }
  return count ? static_cast<int>(sum / count) : 0;
}

// Every style sheet the view is drawn with (its widgets' own and the
// application's) refuses a colour of eight hexadecimal digits: Qt reads it
// with the alpha first, so "#ef444422" paints a dark olive, not a faint red.
QStringList eight_digit_colours(QWidget* widget) {
  static const QRegularExpression eight("#[0-9a-fA-F]{8}(?![0-9a-fA-F])");
  QStringList found;
  const auto check = [&](const QString& where, const QString& sheet) {
    for (auto it = eight.globalMatch(sheet); it.hasNext();)
      found << QString("%1: eight-digit colour %2 in its style sheet").arg(where, it.next().captured());
  };
  check("the application", qApp->styleSheet());
  QList<QWidget*> all = widget->findChildren<QWidget*>();
  all.prepend(widget);
  for (QWidget* w : all) {
    const QString name = w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName();
    check(name, w->styleSheet());
  }
  found.removeDuplicates();
  return found;
}

// Checks what `widget` shows now and, unless `out` is null, writes it to
// <shot>-<theme>.png (`shot` names the render in both themes: "<view>" or
// "<view>-min"); false, and a line on the error stream, when it is blank, in
// the other theme, shows a text cut off or cannot be written.
bool capture(QWidget* widget, const QString& shot, const QString& theme, const QDir* out) {
  const QString stem = shot + "-" + theme;
  // A text set by the view's own timers just now has asked for a new layout:
  // the layouts take it first (each level posts to the next, and a dialog's
  // minimum follows in a queued call), so that the check judges the window as
  // it settles, not a passing frame.
  for (int level = 0; level < 12; ++level) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  }
  const QImage image = widget->grab().toImage();
  if (is_blank(image)) {
    std::fprintf(stderr, "%s: rendered blank\n", qPrintable(stem));
    return false;
  }
  // A view built before its theme took hold renders in the other one: the
  // light render must be clearly lighter than the dark one (dark comes first).
  static std::map<QString, int> dark_lightness;
  const int light = lightness(image);
  if (theme == QLatin1String("dark")) {
    dark_lightness[shot] = light;
  } else if (const auto it = dark_lightness.find(shot); it != dark_lightness.end() && light < it->second + 40) {
    std::fprintf(stderr, "%s: renders dark (lightness %d, %d in the dark theme)\n", qPrintable(stem), light,
                 it->second);
    return false;
  }
  if (out) {
    const QString file = out->filePath(stem + ".png");
    if (!image.save(file)) {
      std::fprintf(stderr, "%s: cannot be written\n", qPrintable(file));
      return false;
    }
    std::printf("%s\n", qPrintable(file));
  }
  QStringList cut = shots::misfits(widget);
  cut += eight_digit_colours(widget);
  for (const QString& line : cut) std::fprintf(stderr, "%s: %s\n", qPrintable(stem), qPrintable(line));
  return cut.isEmpty();
}

bool render(const shots::View& view, const QString& theme, const QDir* out) {
  // Posted layout and polish events run on the first pass; the pause is for
  // the views' own zero-time timers and, for pictures, a calm screen.
  const int pause = out ? 150 : 30;
  const QString stem = QString::fromStdString(view.name) + "-" + theme;
  // Nothing an earlier view left behind reaches this one: no instance, no
  // stored order or setting. The theme comes last, so no reset undoes it.
  test::reset_all_singletons();
  test::TempDataDir data_dir;
  test::SettingsSandbox settings;
  if (!run_startup_check()->ok) {
    std::fprintf(stderr, "%s: the database cannot be installed\n", qPrintable(stem));
    return false;
  }
  theme_manager().set_theme(theme);
  theme_manager().save_preference();  // windows that load the stored theme (the main window) get this one too
  theme_manager().apply_startup_theme();  // the reset left the sheet of the last view's theme in place
  std::unique_ptr<QWidget> widget;
  try {
    widget = view.make();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot be built: %s\n", qPrintable(stem), e.what());
    return false;
  }
  if (!widget) {
    std::fprintf(stderr, "%s: nothing was built\n", qPrintable(stem));
    return false;
  }
  // A piece of a window on a small screen gets what its host would: no more
  // than the screen's room.
  if (view.size.isValid()) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    widget->resize(screen ? view.size.boundedTo(screen->availableSize()) : view.size);
  }
  // Waits for the state the view means to show, at each size it is rendered at.
  const auto ready = [&] {
    if (!view.ready) return true;
    QElapsedTimer waited;
    waited.start();
    while (!view.ready(widget.get()) && waited.elapsed() < 20000) settle(100);
    if (!view.ready(widget.get())) {
      std::fprintf(stderr, "%s: never became ready\n", qPrintable(stem));
      return false;
    }
    settle(200);
    return true;
  };
  widget->show();
  settle(pause + view.settle_ms);
  if (!ready()) return false;
  bool ok = capture(widget.get(), QString::fromStdString(view.name), theme, out);
  const QSize least = widget->minimumSize();
  if (!view.size.isValid() && least.width() > 0 && least.height() > 0 && least != widget->size()) {
    widget->resize(least);
    settle(pause + view.settle_ms);
    if (!ready()) return false;
    ok = capture(widget.get(), QString::fromStdString(view.name) + "-min", theme, out) && ok;
  }
  widget->close();
  widget.reset();
  settle(20);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [name-filter] | --check [name-prefix...]\n", argv[0]);
    return 2;
  }
  const bool check_only = std::string(argv[1]) == "--check";
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  test::TempDataDir data_dir;
  test::SettingsSandbox settings;

  QDir out(QString::fromLocal8Bit(argv[1]));
  if (!check_only && !out.mkpath(".")) {
    std::fprintf(stderr, "%s: cannot be created\n", argv[1]);
    return 1;
  }
  // A picture run takes one substring; a check takes name prefixes or a share.
  std::vector<std::string> filters(argv + 2, argv + argc);
  int share = 0;
  int shares = 1;
  if (check_only && filters.size() == 1 && std::sscanf(filters[0].c_str(), "%d/%d", &share, &shares) == 2) {
    if (shares < 1 || share < 1 || share > shares) {
      std::fprintf(stderr, "%s: not a share k/n\n", filters[0].c_str());
      return 2;
    }
    --share;
    filters.clear();
  }
  int quick = 0;  // views that show at once, counted for the shares
  const auto chosen = [&](const shots::View& view) {
    if (check_only) {
      if (view.settle_ms > 0 || (view.ready && !view.ready_soon)) return false;
      if (quick++ % shares != share) return false;
      return filters.empty() || std::any_of(filters.begin(), filters.end(), [&](const std::string& prefix) {
               return view.name.rfind(prefix, 0) == 0;
             });
    }
    return filters.empty() || view.name.find(filters.front()) != std::string::npos;
  };
  auto views = shots::registered_views();
  std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  int failures = 0;
  int rendered = 0;
  for (const auto& view : views) {
    if (!chosen(view)) continue;
    for (const QString theme : {"dark", "light"}) {
      if (render(view, theme, check_only ? nullptr : &out)) {
        ++rendered;
      } else {
        ++failures;
      }
    }
  }
  std::printf("%d %s, %d failures\n", rendered, check_only ? "views checked" : "pictures", failures);
  return failures == 0 && rendered > 0 ? 0 : 1;
}
