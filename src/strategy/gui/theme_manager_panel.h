// The strategy editor's theme pop-up: colour scheme, density, a default
// confidence slider and storing the choice. The theme manager does the
// restyling; the panel only asks it.
#pragma once

#include <vector>

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;
class QSlider;

namespace kestrelvane {

class ThemeManagerPanel : public QFrame {
  Q_OBJECT

 public:
  explicit ThemeManagerPanel(QWidget* parent = nullptr);

  // The slider's value over 100.
  double get_confidence() const;

  QPushButton* scheme_button(const QString& key) const;
  QPushButton* density_button(const QString& key) const;
  QSlider* confidence_slider() const { return slider_; }
  QLabel* confidence_label() const { return value_; }
  QPushButton* save_button() const { return save_; }

 signals:
  void theme_changed(const QString& key);
  void density_changed(const QString& key);

 private:
  struct Choice {
    QString key;
    QPushButton* button;
  };
  void on_scheme(const QString& key);
  void on_density(const QString& key);
  void highlight(std::vector<Choice>& choices, const QString& current, const QString& colour);

  std::vector<Choice> schemes_;
  std::vector<Choice> densities_;
  QSlider* slider_ = nullptr;
  QLabel* value_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace kestrelvane
