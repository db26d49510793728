// Renders every registered view in the dark and the light theme into PNG files:
//   kestrel_screenshots <folder> [name-filter]
// Works in a temporary data folder and a temporary settings store. Exits 1
// when a view cannot be built or renders blank.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include "gui/theme_manager.h"
#include "support/gui/settings_sandbox.h"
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

bool render(const shots::View& view, const QString& theme, const QDir& out) {
  theme_manager().set_theme(theme);
  theme_manager().save_preference();  // windows that load the stored theme (the main window) get this one too
  std::unique_ptr<QWidget> widget;
  try {
    widget = view.make();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s-%s: cannot be built: %s\n", view.name.c_str(), qPrintable(theme), e.what());
    return false;
  }
  if (!widget) {
    std::fprintf(stderr, "%s-%s: nothing was built\n", view.name.c_str(), qPrintable(theme));
    return false;
  }
  if (view.size.isValid()) widget->resize(view.size);
  widget->show();
  settle(150 + view.settle_ms);
  if (view.ready) {
    QElapsedTimer waited;
    waited.start();
    while (!view.ready(widget.get()) && waited.elapsed() < 20000) settle(100);
    if (!view.ready(widget.get())) {
      std::fprintf(stderr, "%s-%s: never became ready\n", view.name.c_str(), qPrintable(theme));
      return false;
    }
    settle(200);
  }
  const QImage image = widget->grab().toImage();
  widget->close();
  widget.reset();
  settle(20);
  if (is_blank(image)) {
    std::fprintf(stderr, "%s-%s: rendered blank\n", view.name.c_str(), qPrintable(theme));
    return false;
  }
  const QString file = out.filePath(QString::fromStdString(view.name) + "-" + theme + ".png");
  if (!image.save(file)) {
    std::fprintf(stderr, "%s: cannot be written\n", qPrintable(file));
    return false;
  }
  std::printf("%s\n", qPrintable(file));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [name-filter]\n", argv[0]);
    return 2;
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  test::TempDataDir data_dir;
  test::SettingsSandbox settings;
  theme_manager().load_preference();

  QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(".")) {
    std::fprintf(stderr, "%s: cannot be created\n", argv[1]);
    return 1;
  }
  const std::string filter = argc > 2 ? argv[2] : "";
  auto views = shots::registered_views();
  std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  int failures = 0;
  int rendered = 0;
  for (const auto& view : views) {
    if (!filter.empty() && view.name.find(filter) == std::string::npos) continue;
    for (const QString theme : {"dark", "light"}) {
      if (render(view, theme, out)) {
        ++rendered;
      } else {
        ++failures;
      }
    }
  }
  std::printf("%d pictures, %d failures\n", rendered, failures);
  return failures == 0 && rendered > 0 ? 0 : 1;
}
