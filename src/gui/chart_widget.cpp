#include "gui/chart_widget.h"

#include <QMouseEvent>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "gui/gui_logging.h"
#include "hooks/rthook_appdata.h"

namespace kestrelvane {
namespace {

const Logger& widget_log() {
  static const Logger logger = get_logger("gui.chart_widget");
  return logger;
}

}  // namespace

SpotChartWidget::SpotChartWidget(QWidget* parent, std::filesystem::path assets) : QWebEngineView(parent) {
  setMinimumSize(600, 400);
  if (assets.empty()) assets = resource_path("assets");
  base_ = QUrl::fromLocalFile(QString::fromStdString(assets.string()) + "/");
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
  connect(&theme_manager(), &ThemeManager::theme_changed, this, [this](const QString& s) { apply_theme(s); });
  connect(&theme_manager(), &ThemeManager::density_changed, this, [this](const QString& s) { apply_theme(s); });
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
  if (!drawing_mode_.isEmpty()) emit chart_clicked(event->pos().x(), event->pos().y());
}

void SpotChartWidget::cleanup() { core_->cleanup(); }

}  // namespace kestrelvane
