/*
 * Paints the start-up picture and keeps it current. Status, progress, dot and theme changes each
 * update their stored value, if they have one, and then call redraw, which paints the whole
 * picture again from those values and the current theme. The setters emit signals instead of
 * storing directly, which carries calls from other threads over to the GUI thread. The dot timer
 * runs from construction until the hand-over to the main window or the close.
 */
#include "gui/splash_screen.h"

#include <algorithm>

#include <QCloseEvent>
#include <QFileInfo>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "gui/theme_manager.h"
#include "gui/token_font.h"

#ifndef KESTREL_SPLASH_TAGLINE
// A build may define its own text; it must be a string literal, since QStringLiteral needs one.
#define KESTREL_SPLASH_TAGLINE "Index options, one rule at a time"
#endif
#ifndef KESTREL_SPLASH_FOOTER
#define KESTREL_SPLASH_FOOTER "Marrowfield · Kestrelvane"
#endif

namespace kestrelvane {
namespace {

QColor token_colour(const Palette& palette, std::string_view name) {
  return QColor(QString::fromStdString(palette.get(name)));
}

// Centres in a band as wide as the splash: top 200 and bottom 250 put the text's middle at about y
// 225.
void centred_text(QPainter& p, const QFont& font, const QColor& colour, int top, int bottom, const QString& text) {
  p.setFont(font);
  p.setPen(colour);
  p.drawText(QRect(0, top, AnimatedSplashScreen::WIDTH, bottom - top), Qt::AlignCenter, text);
}

}  // namespace

AnimatedSplashScreen::AnimatedSplashScreen(const QString& logo_path) {
  setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
  setFixedSize(WIDTH, HEIGHT);
  // A file that exists but can't be read as an image leaves the pixmap null, and redraw then
  // leaves the logo out.
  if (!logo_path.isEmpty() && QFileInfo(logo_path).isFile()) {
    logo_path_ = logo_path;
    logo_.load(logo_path_);
  }
  connect(this, &AnimatedSplashScreen::status_updated, this, &AnimatedSplashScreen::on_status);
  connect(this, &AnimatedSplashScreen::progress_updated, this, &AnimatedSplashScreen::on_progress);
  connect(&theme_manager(), &ThemeManager::theme_changed, this, &AnimatedSplashScreen::apply_theme);
  connect(&theme_manager(), &ThemeManager::density_changed, this, &AnimatedSplashScreen::apply_theme);
  animation_ = new QTimer(this);
  animation_->setInterval(ANIMATION_MS);
  connect(animation_, &QTimer::timeout, this, &AnimatedSplashScreen::advance_dots);
  animation_->start();
  redraw();
}

AnimatedSplashScreen::~AnimatedSplashScreen() = default;

QString AnimatedSplashScreen::percent_text() const { return QString::number(current_progress_) + "%"; }

bool AnimatedSplashScreen::animating() const { return animation_->isActive(); }

// On the GUI thread the slot runs directly, so the picture has changed on return; from another
// thread it is queued.
void AnimatedSplashScreen::set_status(const QString& text) { emit status_updated(text); }

void AnimatedSplashScreen::set_progress(int value) { emit progress_updated(value); }

void AnimatedSplashScreen::apply_theme(const QString&) { redraw(); }

void AnimatedSplashScreen::on_status(const QString& text) {
  current_status_ = text;
  redraw();
}

// 130 is stored as 100 and -5 as 0, which keeps the filled bar inside its track.
void AnimatedSplashScreen::on_progress(int value) {
  current_progress_ = std::clamp(value, 0, 100);
  redraw();
}

// Runs 0, 1, 2, 3 and back to 0, so a full round takes four ticks, 1600 ms.
void AnimatedSplashScreen::advance_dots() {
  dot_count_ = (dot_count_ + 1) % 4;
  redraw();
}

// The splash stays up for a moment after the window is shown, so the two overlap. A null window
// just closes the splash.
void AnimatedSplashScreen::finish_with_main_window(QWidget* window) {
  animation_->stop();
  if (window) {
    window->show();
    window->raise();
    window->activateWindow();
  }
  QTimer::singleShot(CLOSE_DELAY_MS, this, &QWidget::close);
}

// Stops the timer for a close that didn't come through finish_with_main_window; stopping it twice
// does no harm.
void AnimatedSplashScreen::closeEvent(QCloseEvent* event) {
  animation_->stop();
  QSplashScreen::closeEvent(event);
}

void AnimatedSplashScreen::mousePressEvent(QMouseEvent*) {}

void AnimatedSplashScreen::redraw() {
  const auto palette = theme_manager().palette();
  const auto ty = theme_manager().typography();
  QPixmap picture(WIDTH, HEIGHT);
  // A new pixmap's contents are undefined until filled.
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  QLinearGradient background(0, 0, 0, HEIGHT);
  background.setColorAt(0, token_colour(*palette, "BG_MAIN"));
  background.setColorAt(1, token_colour(*palette, "BG_PANEL"));
  p.fillRect(QRect(0, 0, WIDTH, HEIGHT), background);

  // Fits the logo into a 100 px square centred on (360, 110): a 200 by 100 logo becomes 100 by 50,
  // drawn at (310, 85).
  if (!logo_.isNull()) {
    const QPixmap scaled = logo_.scaled(100, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    p.drawPixmap(360 - scaled.width() / 2, 110 - scaled.height() / 2, scaled);
  }

  QFont title = token_font(*ty, "FONT_DISPLAY", "SIZE_DISPLAY");
  title.setBold(true);
  centred_text(p, title, token_colour(*palette, "TEXT_BRIGHT"), 200, 250, QStringLiteral("Kestrelvane"));
  centred_text(p, token_font(*ty, "FONT_UI", "SIZE_SM"), token_colour(*palette, "TEXT_MUTED"), 240, 270,
               QStringLiteral(KESTREL_SPLASH_TAGLINE));

  p.setPen(QPen(token_colour(*palette, "BORDER"), 1));
  p.drawLine(200, 280, 520, 280);

  // The dots are part of the centred text, so the line shifts slightly left as they are added.
  centred_text(p, token_font(*ty, "FONT_UI", "SIZE_BODY"), token_colour(*palette, "BLUE"), 320, 360,
               current_status_ + QString(dot_count_, '.'));

  constexpr int bar_x = 150, bar_y = 370, bar_w = 420, bar_h = 8;
  p.setPen(Qt::NoPen);
  p.setBrush(token_colour(*palette, "BG_HOVER"));
  p.drawRoundedRect(QRectF(bar_x, bar_y, bar_w, bar_h), 4, 4);
  // Integer division rounds down: 37 percent of 420 gives 155 px, and 0 percent draws no fill. The
  // gradient ends at the fill's edge, so the brightest green sits at the tip however long the bar
  // is.
  const int fill = bar_w * current_progress_ / 100;
  if (fill > 0) {
    QLinearGradient bar(bar_x, 0, bar_x + fill, 0);
    bar.setColorAt(0, token_colour(*palette, "GREEN"));
    bar.setColorAt(1, token_colour(*palette, "GREEN_BRIGHT"));
    p.setBrush(bar);
    p.drawRoundedRect(QRectF(bar_x, bar_y, fill, bar_h), 4, 4);
  }

  centred_text(p, token_font(*ty, "FONT_MONO", "SIZE_XS"), token_colour(*palette, "TEXT_MUTED"), 390, 410,
               percent_text());
  centred_text(p, token_font(*ty, "FONT_UI", "SIZE_XS"), token_colour(*palette, "TEXT_DISABLED"), 430, 450,
               QStringLiteral(KESTREL_SPLASH_FOOTER));
  // The painter must let go of the pixmap before it is handed on.
  p.end();
  setPixmap(picture);
}

}  // namespace kestrelvane
