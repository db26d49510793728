// The start-up splash: a 720 by 460 picture painted afresh into a pixmap on
// every status, progress, animation tick and theme change, with a status line
// whose dots cycle every 400 ms and a progress bar.
//
// Threads: set_status and set_progress may be called from any thread; they
// go through the splash's own signals, so the stored values and the picture
// change on the GUI thread. Everything else is GUI thread only.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QSplashScreen>
#include <QString>

class QTimer;

namespace kestrelvane {

class AnimatedSplashScreen : public QSplashScreen {
  Q_OBJECT

 public:
  static constexpr int WIDTH = 720;
  static constexpr int HEIGHT = 460;
  static constexpr int ANIMATION_MS = 400;
  static constexpr int CLOSE_DELAY_MS = 200;

  // A logo path whose file does not exist is dropped.
  explicit AnimatedSplashScreen(const QString& logo_path = {});
  ~AnimatedSplashScreen() override;

  const QString& logo_path() const { return logo_path_; }
  const QString& current_status() const { return current_status_; }
  int current_progress() const { return current_progress_; }
  int dot_count() const { return dot_count_; }
  // What the percentage line shows ("0%" to "100%").
  QString percent_text() const;
  bool animating() const;

  void set_status(const QString& text);
  void set_progress(int value);
  void apply_theme(const QString& unused = {});
  // Stops the animation, shows, raises and activates `window`, and closes
  // the splash CLOSE_DELAY_MS later.
  void finish_with_main_window(QWidget* window);
  // One animation step (the timer's).
  void advance_dots();

  // The picture as the splash holds it now.
  QPixmap picture() const { return pixmap(); }

 signals:
  void status_updated(const QString& text);
  void progress_updated(int value);

 protected:
  void closeEvent(QCloseEvent* event) override;
  // A click would hide the splash in the base class; start-up decides.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void on_status(const QString& text);
  void on_progress(int value);
  void redraw();

  QString logo_path_;
  QPixmap logo_;
  QString current_status_ = QStringLiteral("Initializing engine");
  int current_progress_ = 0;
  int dot_count_ = 0;
  QTimer* animation_ = nullptr;
};

}  // namespace kestrelvane
