/*
 * Hosts the chart page in a web view and links it to the rest of the window. ChartViewCore hands
 * finished HTML to show_page, which loads it with the assets folder as base address. Theme,
 * density and size changes end in a redraw by the core, and exceptions from it are logged here so
 * that they do not escape into Qt's event handling. An export takes the picture on the GUI thread
 * and leaves the file writing to a worker thread.
 */
#include "gui/chart_widget.h"

#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "gui/gui_logging.h"
#include "Utils/time_utils.h"
#include "gui/prompter.h"
#include "gui/thread_keeper.h"
#include "hooks/rthook_appdata.h"

namespace kestrelvane {
namespace {

const Logger& widget_log() {
  static const Logger logger = get_logger("gui.chart_widget");
  return logger;
}

}  // namespace

SpotChartWidget::SpotChartWidget(QWidget* parent, std::filesystem::path assets) : QWebEngineView(parent) {
  // Low enough that the main window at its least size, in manual mode (a
  // second row of buttons under the chart), still shows the page whole.
  setMinimumSize(600, 240);
  if (assets.empty()) assets = resource_path("assets");
  // The trailing slash marks the path as a folder; without it, relative addresses in the page
  // would resolve against the parent of the assets folder.
  base_ = QUrl::fromLocalFile(QString::fromStdString(assets.string()) + "/");
  // The default profile is shared by the application's web views that are given no other, so these
  // cache settings reach beyond this widget.
  auto* profile = QWebEngineProfile::defaultProfile();
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setHttpCacheMaximumSize(52428800);
  auto* s = settings();
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
  core_ = new ChartViewCore(this, this);
  connect(core_, &ChartViewCore::token_expired, this, [this](const QString& message) {
    widget_log().warning("[SpotChartWidget] Token expired: {}", message.toStdString());
    emit token_expired(message);
  });
  connect(core_, &ChartViewCore::timeframe_changed, this, &SpotChartWidget::timeframe_changed);
  connect(&theme_manager(), &ThemeManager::theme_changed, this, [this](const QString& s) { apply_theme(s); });
  connect(&theme_manager(), &ThemeManager::density_changed, this, [this](const QString& s) { apply_theme(s); });
  // Kept last: the placeholder is a page too, so base_ and the signal connections are in place
  // before it is asked for.
  core_->_show_placeholder();
  widget_log().info("SpotChartWidget initialized");
}

SpotChartWidget::~SpotChartWidget() = default;

void SpotChartWidget::show_page(const std::string& html) {
  ++pages_shown_;
  setHtml(QString::fromStdString(html), base_);
}

void SpotChartWidget::apply_theme(const QString&) {
  try {
    // The name carried by the signal is not used, which lets the theme and density signals share
    // this method.
    core_->redraw_current(false);
  } catch (const std::exception& e) {
    widget_log().error("[SpotChartWidget.apply_theme] {}", e.what());
  }
}

void SpotChartWidget::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  try {
    core_->redraw_current(true);
  } catch (const std::exception& e) {
    widget_log().error("[SpotChartWidget.resizeEvent] {}", e.what());
  }
}

void SpotChartWidget::mousePressEvent(QMouseEvent* event) {
  QWebEngineView::mousePressEvent(event);
  // The position is in widget pixels from the view's top left corner, not in prices or times.
  if (!drawing_mode_.isEmpty()) emit chart_clicked(event->pos().x(), event->pos().y());
}

void SpotChartWidget::export_chart(const QString& format) {
  if (format != QLatin1String("png")) return;
  const auto failed = [this](const QString& what) {
    widget_log().error("[SpotChartWidget.export_chart] Failed: {}", what.toStdString());
    critical(this, QStringLiteral("Export Failed"), what);
  };
  try {
    // Widgets may be grabbed on the GUI thread only, and a QImage, unlike a QPixmap, may be used
    // on another thread.
    const QImage picture = grab().toImage();
    const QString path =
        QDir::current().filePath(QStringLiteral("chart_export_%1.png").arg(QString::fromStdString(fmt_stamp())));
    // Shared by the worker, which writes it, and the finished handler, which reads it once the
    // worker has ended; so it needs no lock. Empty means success.
    auto error = std::make_shared<QString>();
    QThread* saver = QThread::create([picture, path, error] {
      if (picture.isNull()) *error = QStringLiteral("The chart has no picture to save");
      else if (!picture.save(path, "PNG")) *error = QStringLiteral("Could not write ") + path;
    });
    // Queued to the GUI thread; dropped if the view has gone meanwhile.
    connect(saver, &QThread::finished, this, [this, error, failed] {
      if (error->isEmpty()) information(this, QStringLiteral("Export"), QStringLiteral("Chart exported as PNG"));
      else failed(*error);
    });
    saver->start();
    thread_keeper().adopt(saver);
  } catch (const std::exception& e) {
    failed(QString::fromStdString(e.what()));
  }
}

void SpotChartWidget::cleanup() { core_->cleanup(); }

}  // namespace kestrelvane
