#include "gui/theme_manager.h"

#include <stdexcept>

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QWidget>
#include <QPushButton>
#include <QSettings>
#include <QPointer>

#include <functional>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gui/contrast.h"
#include "gui/gui_logging.h"
#include "Utils/palette.h"
#include "gui/placeholder_colour.h"
#include "gui/qt_convert.h"
#include "gui/token_template.h"

// The style sheet's arrow images live in the library's resources; a static
// library must register them by name.
static void init_theme_icon_resources() { Q_INIT_RESOURCE(theme_icons); }

namespace kestrelvane {
namespace {

const Logger& theme_manager_log() {
  static const Logger logger = get_logger("gui.theme_manager");
  return logger;
}

TokenTable palette_table(const QString& theme) { return theme == "light" ? LIGHT_TOKENS : DARK_TOKENS; }

TokenTable typography_table(const QString& density) {
  if (density == "compact") return TYPOGRAPHY_COMPACT;
  if (density == "relaxed") return TYPOGRAPHY_RELAXED;
  return TYPOGRAPHY_NORMAL;
}

TokenTable spacing_table(const QString& density) {
  if (density == "compact") return SPACING_COMPACT;
  if (density == "relaxed") return SPACING_RELAXED;
  return SPACING_NORMAL;
}

QSettings preference_store() { return QSettings("Marrowfield", "Kestrelvane"); }

void check_store(const QSettings& store) {
  switch (store.status()) {
    case QSettings::NoError:
      return;
    case QSettings::AccessError:
      throw std::runtime_error("settings store " + to_std(store.fileName()) + " cannot be accessed");
    case QSettings::FormatError:
      throw std::runtime_error("settings store " + to_std(store.fileName()) + " is malformed");
  }
}

// The value of a token the caller names, or of the fallback token when the
// palette lacks it.
std::string colour_or(const Palette& c, const QString& token, std::string_view fallback) {
  const auto name = to_std(token);
  return c.contains(name) ? c[name] : c[fallback];
}

}  // namespace

ThemeManager::ThemeManager()
    : palette_(std::make_shared<const Palette>(DARK_TOKENS)),
      typography_(std::make_shared<const Typography>(TYPOGRAPHY_NORMAL)),
      spacing_(std::make_shared<const Spacing>(SPACING_NORMAL)) {
  set_palette_provider([this](std::string_view token) -> std::optional<std::string> {
    const auto c = palette();
    if (!c->contains(token)) return std::nullopt;
    return c->text(token);
  });
  theme_manager_log().info("ThemeManager initialized (theme={}, density={})", to_std(theme_), to_std(density_));
}

ThemeManager::~ThemeManager() { set_palette_provider({}); }

std::shared_ptr<const Palette> ThemeManager::palette() const {
  std::lock_guard lock(mutex_);
  return palette_;
}

std::shared_ptr<const Typography> ThemeManager::typography() const {
  std::lock_guard lock(mutex_);
  return typography_;
}

std::shared_ptr<const Spacing> ThemeManager::spacing() const {
  std::lock_guard lock(mutex_);
  return spacing_;
}

QString ThemeManager::current_theme() const {
  std::lock_guard lock(mutex_);
  return theme_;
}

QString ThemeManager::current_density() const {
  std::lock_guard lock(mutex_);
  return density_;
}

namespace {

constexpr char THEME_MARK[] = "/* theme */\n";
constexpr char OWN_MARK[] = "\n/* own */\n";
const char* const WINDOW_STYLED = "_kv_theme_window";  // the generation a window was styled in
const char* const PART_STYLED = "_kv_theme_part";      // the generation a part's sheet was put together in

int change_event_bit(QEvent::Type t) { return t == QEvent::FontChange ? 1 : t == QEvent::PaletteChange ? 2 : 4; }

// After the first install, a change of theme or density puts the new sheet on
// the windows instead of the application: a new application sheet restyles
// every widget ever styled, hidden windows too, and each one once more for
// every styled widget above it. Each window on screen takes the sheet at once,
// each other window when next shown. The sheet goes on the window itself, or,
// for a main window, on its parts (a sheet on the window would reach the
// windows it parents). A part's own sheet is kept after the theme's, and a
// part that replaces its sheet gets the theme's put back in front.
class WindowStyler : public QObject {
 public:
  static WindowStyler& instance() {
    static auto* styler = [] {
      auto* s = new WindowStyler(qApp);
      qApp->installEventFilter(s);
      return s;
    }();
    return *styler;
  }

  // Whether a window is on screen: while none is (start-up), the application
  // sheet is still the cheap way.
  static bool any_window_shown() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && is_root(w)) return true;
    return false;
  }

  void restyle(const QString& sheet) {
    sheet_ = sheet;
    ++generation_;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && is_root(w)) style_window(w);
  }

  // The application took `sheet`: windows styled before take it when next
  // shown; parts not styled before carry only their own looks, which follow now.
  void application_styled(const QString& sheet) {
    for (const auto& [part, own] : own_)
      if (!part->styleSheet().startsWith(QLatin1String(THEME_MARK))) part->setStyleSheet(own());
    if (generation_ == 0) return;
    sheet_ = sheet;
    ++generation_;
  }

  void reset() {
    sheet_.clear();
    generation_ = 0;
    held_.clear();
  }

  // Change events (ChangeEventBatch's mask) for a widget not on screen: they
  // reach it when it is next shown, together with any held from before.
  void hold_until_shown(QWidget* w, int mask) {
    auto [at, added] = held_.try_emplace(w, Held{w, 0});
    if (!added && at->second.widget != w) at->second = Held{w, 0};  // the address of a widget since deleted
    at->second.mask |= mask;
  }

  // Takes back what was held for `w`, 0 when nothing.
  int take_held(const QObject* w) {
    const auto at = held_.find(w);
    if (at == held_.end()) return 0;
    const int mask = at->second.widget == w ? at->second.mask : 0;
    held_.erase(at);
    return mask;
  }

  void forget_deleted() {
    for (auto at = held_.begin(); at != held_.end();) at = at->second.widget ? std::next(at) : held_.erase(at);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (type == QEvent::Show && !held_.empty()) hand_over(watched);
    if (generation_ == 0 || (type != QEvent::Show && type != QEvent::StyleChange) || !watched->isWidgetType())
      return false;
    auto* w = static_cast<QWidget*>(watched);
    if (type == QEvent::Show) {
      if (w->isWindow() && is_root(w) && w->property(WINDOW_STYLED).toInt() != generation_) style_window(w);
    } else if (lost_theme(w)) {
      compose(w);
    }
    return false;
  }

  // A part styled in this generation whose own code has since replaced its sheet.
  bool lost_theme(const QWidget* w) const {
    // Most widgets are no part: asking the cheap questions first spares a
    // property look-up for each at the end of every change.
    if (generation_ == 0 || !could_be_part(w) || w->styleSheet().startsWith(QLatin1String(THEME_MARK))) return false;
    return w->property(PART_STYLED).toInt() == generation_;
  }

  void set_own(QWidget* part, std::function<QString()> own) {
    if (!own) {
      own_.erase(part);
      return;
    }
    const auto [at, added] = own_.insert_or_assign(part, std::move(own));
    if (added) connect(part, &QObject::destroyed, this, [this, part] { own_.erase(part); });
    if (part->styleSheet().startsWith(QLatin1String(THEME_MARK))) {
      compose(part);
    } else {
      part->setStyleSheet(at->second());
    }
  }

  void compose(QWidget* part) {
    QString own;
    if (const auto at = own_.find(part); at != own_.end()) {
      own = at->second();
    } else {
      own = part->styleSheet();
      if (own.startsWith(QLatin1String(THEME_MARK))) {
        const int mark = own.indexOf(QLatin1String(OWN_MARK));
        own = mark < 0 ? QString() : own.mid(mark + static_cast<int>(qstrlen(OWN_MARK)));
      }
    }
    part->setProperty(PART_STYLED, generation_);
    part->setStyleSheet(QLatin1String(THEME_MARK) + sheet_ + QLatin1String(OWN_MARK) + own);
  }

 private:
  using QObject::QObject;

  static bool could_be_part(const QWidget* w) {
    return w->isWindow() || qobject_cast<const QMainWindow*>(w->parentWidget()) != nullptr;
  }

  // Pop-ups and tool tips take their looks from the widget they belong to.
  static bool is_root(const QWidget* w) {
    const auto type = w->windowType();
    return type != Qt::Popup && type != Qt::ToolTip && type != Qt::Desktop && type != Qt::SplashScreen;
  }

  void style_window(QWidget* w) {
    w->setProperty(WINDOW_STYLED, generation_);
    if (!qobject_cast<QMainWindow*>(w)) return compose(w);
    for (QObject* child : w->children()) {
      auto* part = qobject_cast<QWidget*>(child);
      if (part && !part->isWindow()) compose(part);
    }
  }

  void hand_over(QObject* watched);

  struct Held {
    QPointer<QWidget> widget;
    int mask;
  };

  QString sheet_;
  int generation_ = 0;
  // Change events waiting for their widget to be shown.
  std::unordered_map<const QObject*, Held> held_;
  // Parts whose own looks are asked for at each change rather than read back.
  std::unordered_map<QWidget*, std::function<QString()>> own_;
};

// Sends the change events of `mask` (ChangeEventBatch's bits) to `w`.
void send_change_events(const QPointer<QWidget>& w, int mask) {
  for (const auto type : {QEvent::FontChange, QEvent::PaletteChange, QEvent::StyleChange}) {
    if (!w) return;
    if (!(mask & change_event_bit(type))) continue;
    QEvent event(type);
    QCoreApplication::sendEvent(w, &event);
  }
}

void WindowStyler::hand_over(QObject* watched) {
  if (const int mask = take_held(watched)) send_change_events(static_cast<QWidget*>(watched), mask);
}

// Holds back the style, font and palette change events a restyle sends and
// hands each widget its own once at the end, in the order first sent: nested
// sheets set one after the other would otherwise lay out and repaint a widget
// once for every sheet above it. A widget not on screen (a page behind
// another tab, a closed pop-up) takes them when next shown: its looks are
// already set, only its sizes and caches wait, and most of those widgets are
// never shown before the next change.
class ChangeEventBatch : public QObject {
 public:
  ChangeEventBatch() { qApp->installEventFilter(this); }
  ~ChangeEventBatch() override {
    auto& styler = WindowStyler::instance();
    // A part whose own code replaced its sheet takes the theme's back while
    // its change events are still held.
    for (std::size_t i = 0; i < held_.size(); ++i) {
      QWidget* w = held_[i].first;
      if (w && (held_[i].second & change_event_bit(QEvent::StyleChange)) && styler.lost_theme(w)) styler.compose(w);
    }
    qApp->removeEventFilter(this);
    styler.forget_deleted();
    for (auto& [w, mask] : held_) {
      if (!w) continue;
      const int all = mask | styler.take_held(w);
      if (w->isVisible()) {
        send_change_events(w, all);
      } else {
        styler.hold_until_shown(w, all);
      }
    }
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    const auto type = e->type();
    if ((type != QEvent::StyleChange && type != QEvent::FontChange && type != QEvent::PaletteChange) ||
        !o->isWidgetType())
      return false;
    const auto [at, added] = index_.try_emplace(o, held_.size());
    if (added) held_.push_back({QPointer<QWidget>(static_cast<QWidget*>(o)), 0});
    held_[at->second].second |= change_event_bit(type);
    return true;
  }

 private:
  std::vector<std::pair<QPointer<QWidget>, int>> held_;
  std::unordered_map<QObject*, std::size_t> index_;
};

}  // namespace

void ThemeManager::install_stylesheet() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  static const bool icons = (init_theme_icon_resources(), true);
  (void)icons;
  keep_placeholders_dim(app);
  const QString sheet = _build_app_stylesheet();
  if (app->styleSheet().isEmpty() || !WindowStyler::any_window_shown()) {
    app->setStyleSheet(sheet);
    WindowStyler::instance().application_styled(sheet);
  } else {
    WindowStyler::instance().restyle(sheet);
  }
  ++install_count_;
}

void ThemeManager::set_theme(const QString& name) {
  try {
    const QString theme = name.trimmed().toLower();
    if (theme != "dark" && theme != "light") {
      theme_manager_log().warning("[ThemeManager.set_theme] Unknown theme '{}', ignoring", to_std(theme));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (theme == theme_) return;
      theme_ = theme;
      palette_ = std::make_shared<const Palette>(palette_table(theme));
    }
    {
      const std::optional<ChangeEventBatch> batch = WindowStyler::any_window_shown()
                                                        ? std::optional<ChangeEventBatch>(std::in_place)
                                                        : std::nullopt;
      install_stylesheet();
      emit theme_changed(theme);
    }
    theme_manager_log().info("[ThemeManager] Theme → '{}'", to_std(theme));
  } catch (const std::exception& e) {
    theme_manager_log().error("[ThemeManager.set_theme] Failed: {}", e.what());
  }
}

void ThemeManager::toggle() { set_theme(is_dark() ? "light" : "dark"); }

void ThemeManager::set_density(const QString& name) {
  try {
    const QString density = name.trimmed().toLower();
    if (density != "compact" && density != "normal" && density != "relaxed") {
      theme_manager_log().warning("[ThemeManager.set_density] Unknown density '{}', ignoring", to_std(density));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (density == density_) return;
      density_ = density;
      typography_ = std::make_shared<const Typography>(typography_table(density));
      spacing_ = std::make_shared<const Spacing>(spacing_table(density));
    }
    {
      const std::optional<ChangeEventBatch> batch = WindowStyler::any_window_shown()
                                                        ? std::optional<ChangeEventBatch>(std::in_place)
                                                        : std::nullopt;
      install_stylesheet();
      emit density_changed(density);
    }
    theme_manager_log().info("[ThemeManager] Density → '{}'", to_std(density));
  } catch (const std::exception& e) {
    theme_manager_log().error("[ThemeManager.set_density] Failed: {}", e.what());
  }
}

void ThemeManager::save_preference() {
  try {
    auto store = preference_store();
    store.setValue("theme", current_theme());
    store.setValue("density", current_density());
    store.sync();
    check_store(store);
    theme_manager_log().debug("[ThemeManager] Preferences saved");
  } catch (const std::exception& e) {
    theme_manager_log().warning("[ThemeManager.save_preference] Failed: {}", e.what());
  }
}

void ThemeManager::load_preference() {
  QString theme;
  QString density;
  try {
    auto store = preference_store();
    check_store(store);
    theme = store.value("theme", "dark").toString();
    density = store.value("density", "normal").toString();
  } catch (const std::exception& e) {
    theme_manager_log().warning("[ThemeManager.load_preference] Failed: {}", e.what());
    return;
  }
  set_density(density);
  set_theme(theme);
  apply_startup_theme();
  theme_manager_log().info("[ThemeManager] Preferences loaded (theme={}, density={})", to_std(theme), to_std(density));
}

void ThemeManager::apply_startup_theme() {
  try {
    install_stylesheet();
    const QString theme = current_theme();
    const QString density = current_density();
    emit theme_changed(theme);
    emit density_changed(density);
    theme_manager_log().info("[ThemeManager] Startup theme applied (theme={}, density={})", to_std(theme), to_std(density));
  } catch (const std::exception& e) {
    theme_manager_log().error("[ThemeManager.apply_startup_theme] Failed: {}", e.what());
  }
}

void ThemeManager::_reset_for_tests(ResetKey) {
  std::lock_guard lock(mutex_);
  theme_ = "dark";
  density_ = "normal";
  palette_ = std::make_shared<const Palette>(DARK_TOKENS);
  typography_ = std::make_shared<const Typography>(TYPOGRAPHY_NORMAL);
  spacing_ = std::make_shared<const Spacing>(SPACING_NORMAL);
  install_count_ = 0;
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) WindowStyler::instance().reset();
}

ThemeManager& theme_manager() {
  static ThemeManager instance;
  return instance;
}

void set_part_sheet(QWidget* part, std::function<QString()> own) {
  if (part && qobject_cast<QApplication*>(QCoreApplication::instance()))
    WindowStyler::instance().set_own(part, std::move(own));
}

QString card_stylesheet(const QString& radius_token, const QString& bg_token) {
  const auto sp = theme_manager().spacing();
  const auto c = theme_manager().palette();
  const auto radius = sp->contains(to_std(radius_token)) ? (*sp)[to_std(radius_token)] : (*sp)["RADIUS_LG"];
  return fill_active_tokens(R"(QFrame {
    background-color: ${BG};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS}px;
    padding: ${PAD_SM}px;
}
QFrame:hover {
    border: ${SEPARATOR}px solid ${BORDER_STRONG};
}
)",
                            {{"BG", colour_or(*c, bg_token, "BG_PANEL")}, {"RADIUS", std::to_string(radius)}});
}

QString label_stylesheet(const QString& color_token, const QString& size_token, bool bold) {
  const auto c = theme_manager().palette();
  const auto ty = theme_manager().typography();
  const auto size_name = to_std(size_token);
  const auto size = ty->contains(size_name) ? ty->text(size_name) : ty->text("SIZE_BODY");
  return fill_active_tokens(
      "color: ${COLOR}; font-size: ${SIZE}pt; font-weight: ${WEIGHT}; background: transparent; border: none;",
      {{"COLOR", colour_or(*c, color_token, "TEXT_MAIN")},
       {"SIZE", size},
       {"WEIGHT", ty->text(bold ? "WEIGHT_BOLD" : "WEIGHT_NORMAL")}});
}

QString button_stylesheet(const QString& bg_token, const QString& hover_token, int min_width) {
  const auto c = theme_manager().palette();
  return fill_active_tokens(R"(QPushButton {
    background-color: ${BG};
    color: ${TEXT_INVERSE};
    border: none;
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_LG}px;
    font-weight: ${WEIGHT_BOLD};
    font-size: ${SIZE_BODY}pt;
    min-width: ${MIN_WIDTH}px;
    min-height: ${BTN_HEIGHT_MD}px;
}
QPushButton:hover {
    background-color: ${HOVER};
}
QPushButton:pressed {
    background-color: ${BG};
    border: 1px solid ${BORDER_STRONG};
}
QPushButton:disabled {
    background-color: ${BG_CARD};
    color: ${TEXT_DISABLED};
    border: 1px solid ${BORDER_DIM};
}
)",
                            {{"BG", colour_or(*c, bg_token, "GREEN")},
                             {"HOVER", colour_or(*c, hover_token, "GREEN_BRIGHT")},
                             {"MIN_WIDTH", std::to_string(min_width)}});
}

QString badge_stylesheet(const QString& color_token) {
  const auto c = theme_manager().palette();
  return fill_active_tokens(
      "color: ${TEXT_INVERSE}; background-color: ${COLOR}; border-radius: ${RADIUS_PILL}px; "
      "padding: ${PAD_XS}px ${PAD_MD}px; font-weight: ${WEIGHT_BOLD}; font-size: ${SIZE_XS}pt; "
      "letter-spacing: ${LETTER_CAPS};",
      {{"COLOR", colour_or(*c, color_token, "BLUE")}});
}

QString log_stylesheet() {
  return fill_active_tokens(R"(QTextEdit, QPlainTextEdit {
    background-color: ${BG_MAIN};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    font-family: ${FONT_MONO};
    font-size: ${SIZE_MONO}pt;
    line-height: ${LINE_HEIGHT_LOG};
    padding: ${PAD_SM}px;
    selection-background-color: ${BG_SELECTED};
}
)");
}

QString pnl_progress_stylesheet(bool positive) {
  const auto c = theme_manager().palette();
  const std::string colour = (*c)[positive ? "GREEN" : "RED"];
  QColor faded(QString::fromStdString(colour));
  faded.setAlpha(0xcc);
  return fill_active_tokens(R"(QProgressBar {
    border: none;
    border-radius: ${RADIUS_MD}px;
    background-color: ${GLOW};
    text-align: center;
}
QProgressBar::chunk {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 ${FADED}, stop:1 ${COLOUR});
    border-radius: ${RADIUS_MD}px;
}
)",
                            {{"GLOW", (*c)[positive ? "GREEN_GLOW" : "RED_GLOW"]},
                             {"COLOUR", colour},
                             {"FADED", sheet_colour(faded).toStdString()}});
}

QString pnl_stat_chip_stylesheet() {
  return fill_active_tokens(
      "color: ${TEXT_DIM}; background-color: ${BG_HOVER}; border-radius: ${RADIUS_SM}px; "
      "font-size: ${SIZE_XS}pt; padding: 1px ${PAD_SM}px; border: none;");
}

std::unique_ptr<QMessageBox> make_themed_message_box(QWidget* parent, const QString& title, const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::Icon icon) {
  auto box = std::make_unique<QMessageBox>(icon, title, text, buttons, parent);
  // Texts often carry failure messages from outside; never read them as markup.
  box->setTextFormat(Qt::PlainText);
  box->setStyleSheet(fill_active_tokens(R"(QMessageBox {
    background-color: ${BG_MAIN};
    color: ${TEXT_MAIN};
}
QMessageBox QLabel {
    color: ${TEXT_MAIN};
    font-size: ${SIZE_BODY}pt;
}
QPushButton {
    background-color: ${BG_CARD};
    color: ${TEXT_MAIN};
    border: ${SEPARATOR}px solid ${BORDER};
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_MD}px;
    min-width: 80px;
    font-size: ${SIZE_BODY}pt;
    font-weight: ${WEIGHT_SEMIBOLD};
}
QPushButton:hover {
    background-color: ${BG_HOVER};
    border: ${SEPARATOR}px solid ${BORDER_FOCUS};
    color: ${TEXT_BRIGHT};
}
QPushButton:pressed {
    background-color: ${BG_MAIN};
}
)"));
  // Qt's button texts carry mnemonics ("&Yes"): pick the buttons by their role.
  constexpr std::string_view coloured = R"(QPushButton {
    background-color: ${FILL};
    color: ${TEXT_INVERSE};
    border: none;
}
QPushButton:hover {
    background-color: ${HOVER};
}
)";
  const auto c = theme_manager().palette();
  for (auto* button : box->buttons()) {
    const auto role = box->standardButton(button);
    if (role == QMessageBox::Yes || role == QMessageBox::Ok) {
      button->setStyleSheet(fill_active_tokens(coloured, {{"FILL", (*c)["GREEN"]}, {"HOVER", (*c)["GREEN_BRIGHT"]}}));
    } else if (role == QMessageBox::No || role == QMessageBox::Cancel) {
      button->setStyleSheet(fill_active_tokens(coloured, {{"FILL", (*c)["RED"]}, {"HOVER", (*c)["RED_BRIGHT"]}}));
    }
  }
  return box;
}

QMessageBox::StandardButton show_themed_message_box(QWidget* parent, const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons, QMessageBox::Icon icon) {
  try {
    auto box = make_themed_message_box(parent, title, text, buttons, icon);
    box->exec();
    return box->standardButton(box->clickedButton());
  } catch (const std::exception& e) {
    theme_manager_log().error("[show_themed_message_box] Failed: {}", e.what());
    return QMessageBox::question(parent, title, text, buttons);
  }
}

}  // namespace kestrelvane
