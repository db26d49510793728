#include "fits_check.h"

#include <map>
#include <utility>

#include <QAbstractButton>
#include <QAbstractItemDelegate>
#include <QAbstractScrollArea>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLayout>
#include <QLabel>
#include <QMenu>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTableView>
#include <QToolButton>

namespace kestrelvane::shots {
namespace {

// Qt keeps the painting steps these measures repeat protected; a member
// pointer named through a subclass reaches them without a cast.
struct TabBarAccess : QTabBar {
  using QTabBar::initStyleOption;
};
struct HeaderAccess : QHeaderView {
  using QHeaderView::paintSection;
};
struct TableAccess : QTableView {
  using QTableView::viewOptions;
};

// A glyph's advance carries a pixel or two of side bearing that a clip may
// take without taking ink; a line's descent may reach a little into a tight
// box without losing a letter.
constexpr int kSlack = 2;
constexpr int kVerticalSlack = 2;

const QChar kEllipsis(0x2026);

// What one widget, tab, section or cell painted as text: the runs as the
// painter was asked to place them, what of them the painter's clip let
// through, and the text itself. `asked` is null when no text was painted.
struct Painted {
  QRectF asked;
  QRectF shown;
  QString text;
};

// Records where text is painted, in the font the style chose, and paints
// nothing else. A style sheet may give a tab, a section or a button state a
// font no widget reports: the painting itself tells the true size.
class TextRecorder : public QPaintEngine {
 public:
  TextRecorder() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState& state) override {
    const auto dirty = state.state();
    if (dirty & DirtyTransform) transform_ = state.transform();
    if (dirty & (DirtyClipRegion | DirtyClipPath | DirtyClipEnabled)) {
      if (!state.isClipEnabled() || state.clipOperation() == Qt::NoClip) {
        clip_ = {};
      } else if (dirty & DirtyClipPath) {
        clip_ = transform_.mapRect(state.clipPath().boundingRect());
      } else if (dirty & DirtyClipRegion) {
        clip_ = transform_.mapRect(QRectF(state.clipRegion().boundingRect()));
      }
    }
  }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
  void drawRects(const QRectF*, int) override {}
  void drawRects(const QRect*, int) override {}
  void drawLines(const QLineF*, int) override {}
  void drawLines(const QLine*, int) override {}
  void drawEllipse(const QRectF&) override {}
  void drawPoints(const QPointF*, int) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
  void drawTextItem(const QPointF& at, const QTextItem& item) override {
    found.text += item.text();
    if (item.text().trimmed().isEmpty()) return;
    const QRectF run =
        transform_.mapRect(QRectF(at.x(), at.y() - item.ascent(), item.width(), item.ascent() + item.descent()));
    const QRectF shown = clip_.isNull() ? run : (run & clip_);
    found.asked = found.asked.isNull() ? run : found.asked.united(run);
    if (!shown.isEmpty()) found.shown = found.shown.isNull() ? shown : found.shown.united(shown);
  }
  Type type() const override { return QPaintEngine::User; }

  Painted found;

 private:
  QTransform transform_;
  QRectF clip_;
};

class RecordingDevice : public QPaintDevice {
 public:
  explicit RecordingDevice(const QWidget* like) : like_(like) {}
  QPaintEngine* paintEngine() const override { return &engine; }
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return like_->width();
      case PdmHeight: return like_->height();
      case PdmWidthMM: return like_->widthMM();
      case PdmHeightMM: return like_->heightMM();
      case PdmNumColors: return 0x7fffffff;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmPhysicalDpiX: return like_->logicalDpiX();
      case PdmDpiY:
      case PdmPhysicalDpiY: return like_->logicalDpiY();
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
    }
    return 0;
  }

  mutable TextRecorder engine;

 private:
  const QWidget* like_;
};

// What `w` itself paints (not its children), in its coordinates.
Painted painted_by(QWidget* w) {
  RecordingDevice device(w);
  w->render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
  return device.engine.found;
}

// What `paint` paints on a painter set up as `w`'s own would be.
template <typename Paint>
Painted painted_as(const QWidget* w, Paint&& paint) {
  RecordingDevice device(w);
  {
    QPainter painter(&device);
    painter.setFont(w->font());
    paint(painter);
  }
  return device.engine.found;
}

// True when `text` holds an "&" that is not doubled: Qt takes it for the mark
// of a shortcut letter, hides it and underlines the next letter.
bool lone_ampersand(const QString& text) {
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (i + 1 < text.size() && text[i + 1] == '&') {
      ++i;
    } else {
      return true;
    }
  }
  return false;
}

// True for the "&Yes" of a standard button: Qt's own shortcut letter.
bool standard_button_text(QAbstractButton* b) {
  const auto* box = qobject_cast<const QDialogButtonBox*>(b->parentWidget());
  if (!box) return false;
  const QDialogButtonBox::StandardButton which = box->standardButton(b);
  if (which == QDialogButtonBox::NoButton) return false;
  const QDialogButtonBox plain(which);
  return plain.button(which)->text() == b->text();
}

QString name_of(const QObject* o) {
  QString name = QString::fromLatin1(o->metaObject()->className());
  if (!o->objectName().isEmpty()) name += '#' + o->objectName();
  return name;
}

// The window, the named widgets on the way, and the widget itself.
QString where(const QWidget* w, const QWidget* window) {
  QStringList parts;
  for (const QWidget* p = w; p && p != window; p = p->parentWidget()) {
    if (p == w || (!p->objectName().isEmpty() && !p->objectName().startsWith("qt_"))) parts.prepend(name_of(p));
  }
  parts.prepend(name_of(window));
  return parts.join(QStringLiteral(" > "));
}

// The part of `w` its ancestors leave in sight, in w's coordinates. Content of
// a scroll area may scroll out of the viewport: the walk stops there.
QRect shown_part(const QWidget* w, const QWidget* window) {
  QRect shown = w->rect();
  QPoint origin;  // w's origin in the coordinates of the ancestor being read
  const QWidget* child = w;
  for (const QWidget* p = w->parentWidget(); p && child != window; child = p, p = p->parentWidget()) {
    origin += child->pos();
    const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
    if (area && area->viewport() == p) break;
    shown &= p->rect().translated(-origin);
  }
  return shown;
}

// What of `w` a user can bring into sight, in screen coordinates: its
// rectangle cut by its ancestors', where a scroll area's viewport stands for
// all it holds (scrolling brings the rest in).
QRect reachable_part(const QWidget* w, const QWidget* window) {
  QRect reach(w->mapToGlobal(QPoint(0, 0)), w->size());
  const QWidget* child = w;
  for (const QWidget* p = w->parentWidget(); p && child != window; child = p, p = p->parentWidget()) {
    const QRect own(p->mapToGlobal(QPoint(0, 0)), p->size());
    const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
    reach = area && area->viewport() == p ? own : (reach & own);
  }
  return reach;
}

QString rect_text(const QRect& r) {
  return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

bool reaches_out_of(const QRectF& text, const QRectF& room) {
  return text.left() < room.left() - kSlack || text.right() > room.right() + kSlack ||
         text.top() < room.top() - kVerticalSlack || text.bottom() > room.bottom() + kVerticalSlack;
}

class Checker {
 public:
  explicit Checker(QWidget* window) : window_(window) {}

  QStringList run() {
    if (const QScreen* screen = window_->screen()) screen_ = screen->availableGeometry();
    if (!screen_.isEmpty() && !screen_.contains(window_->frameGeometry())) {
      found_ << QStringLiteral("%1: the window (%2) lies off the screen's %3")
                    .arg(name_of(window_), rect_text(window_->frameGeometry()), rect_text(screen_));
    }
    // Content squeezed below what its layout needs overlaps or is cut: where
    // it cannot shrink, it must scroll.
    if (const QLayout* layout = window_->layout(); layout && window_->isWindow()) {
      const QSize need = layout->totalMinimumSize();
      const QSize has = window_->size();
      if (need.width() > has.width() + kSlack || need.height() > has.height() + kVerticalSlack) {
        found_ << QStringLiteral("%1: its content needs %2x%3 px, the window has %4x%5")
                      .arg(name_of(window_))
                      .arg(need.width())
                      .arg(need.height())
                      .arg(has.width())
                      .arg(has.height());
      }
    }
    visit(window_);
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      if (w->isVisible()) visit(w);
    }
    // Menus are part of the window even while closed.
    for (QMenu* menu : window_->findChildren<QMenu*>()) {
      if (lone_ampersand(menu->title())) ampersand(menu, menu->title());
      for (QAction* a : menu->actions()) {
        if (!a->isSeparator() && lone_ampersand(a->text())) ampersand(menu, a->text());
      }
    }
    for (const auto& [column, cut] : cut_cells_) {
      const auto& [first_line, count] = cut;
      if (count > 1) {
        found_ << QStringLiteral("%1 (and %2 more cells of that column)").arg(first_line).arg(count - 1);
      } else {
        found_ << first_line;
      }
    }
    found_.removeDuplicates();  // the same cut in widgets built alike
    return found_;
  }

 private:
  QString line(const QWidget* w, const QString& text, const QString& what) const {
    return QStringLiteral("%1: \"%2\": %3").arg(where(w, window_), text, what);
  }
  void add(const QWidget* w, const QString& text, const QString& what) { found_ << line(w, text, what); }
  void ampersand(const QWidget* w, const QString& text) {
    add(w, text, QStringLiteral("a lone & shows as an underlined letter"));
  }

  // What is wrong with how `text` was painted into `room` (its owner's
  // coordinates); empty when it shows whole.
  static QString fault(const QString& text, const Painted& p, const QRectF& room) {
    if (p.asked.isNull()) return {};
    if (p.text.contains(kEllipsis) && !text.contains(kEllipsis)) {
      return QStringLiteral("shown as \"%1\"").arg(p.text);
    }
    if (p.shown.width() + kSlack < p.asked.width() || p.shown.height() + kVerticalSlack < p.asked.height()) {
      return QStringLiteral("%1x%2 px of its %3x%4 px show")
          .arg(qRound(p.shown.width()))
          .arg(qRound(p.shown.height()))
          .arg(qRound(p.asked.width()))
          .arg(qRound(p.asked.height()));
    }
    if (reaches_out_of(p.asked, room)) {
      return QStringLiteral("%1x%2 px of text in %3x%4 px")
          .arg(qRound(p.asked.width()))
          .arg(qRound(p.asked.height()))
          .arg(qRound(room.width()))
          .arg(qRound(room.height()));
    }
    return {};
  }

  // A widget's own text: whole in its rectangle and in what its parents show.
  void check_widget(QWidget* w, const QString& text) {
    if (w->toolTip() == text) return;
    const Painted p = painted_by(w);
    QString what = fault(text, p, w->rect());
    const QRect shown = shown_part(w, window_);
    if (what.isEmpty() && !p.asked.isNull() && reaches_out_of(p.asked, shown)) {
      what = QStringLiteral("its parents show %1x%2 px of its %3x%4")
                 .arg(shown.width())
                 .arg(shown.height())
                 .arg(w->width())
                 .arg(w->height());
    }
    if (!what.isEmpty()) add(w, text, what);
  }

  void visit(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return label(l);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return button(b);
    if (auto* t = qobject_cast<QTabBar*>(w)) return tabs(t);
    if (auto* h = qobject_cast<QHeaderView*>(w)) return header(h);
    if (auto* g = qobject_cast<QGroupBox*>(w)) return group(g);
    if (auto* v = qobject_cast<QTableView*>(w)) return cells(v);
  }

  void label(QLabel* l) {
    const QString text = l->text();
    if (text.isEmpty()) return;
    if (l->buddy() && lone_ampersand(text)) ampersand(l, text);
    check_widget(l, text);
  }

  void button(QAbstractButton* b) {
    const QString text = b->text();
    // A button the user cannot reach on the screen, however the window scrolls.
    const QRect reach = reachable_part(b, window_);
    if (!screen_.isEmpty() && !reach.isEmpty() && !screen_.contains(reach)) {
      add(b, text, QStringLiteral("%1 of it lies off the screen's %2").arg(rect_text(reach), rect_text(screen_)));
      return;
    }
    if (text.isEmpty()) return;
    if (lone_ampersand(text) && !standard_button_text(b)) ampersand(b, text);
    // A button's box is part of its look: one its parents cut reads as broken
    // even while its text shows.
    const QRect shown = shown_part(b, window_);
    if (shown.width() + kSlack < b->width() || shown.height() + kVerticalSlack < b->height()) {
      add(b, text, QStringLiteral("its parents show %1x%2 px of its %3x%4")
                       .arg(shown.width())
                       .arg(shown.height())
                       .arg(b->width())
                       .arg(b->height()));
      return;
    }
    check_widget(b, text);
  }

  void group(QGroupBox* g) {
    const QString title = g->title();
    if (title.isEmpty()) return;
    if (lone_ampersand(title)) ampersand(g, title);
    check_widget(g, title);
  }

  void tabs(QTabBar* bar) {
    const QRect shown = shown_part(bar, window_);
    // A bar too narrow for its tabs scrolls them with its arrow buttons.
    bool arrows = false;
    for (const QToolButton* b : bar->findChildren<QToolButton*>()) arrows = arrows || b->isVisible();
    for (int i = 0; i < bar->count(); ++i) {
      if (!bar->isTabVisible(i)) continue;
      const QString text = bar->tabText(i);
      if (lone_ampersand(text)) ampersand(bar, text);
      const QRect rect = bar->tabRect(i);
      if (!shown.intersects(rect)) {
        if (!arrows) add(bar, text, QStringLiteral("out of sight, and no arrow scrolls to it"));
        continue;
      }
      QStyleOptionTab opt;
      (bar->*(&TabBarAccess::initStyleOption))(&opt, i);
      const Painted p = painted_as(bar, [&](QPainter& painter) {
        bar->style()->drawControl(QStyle::CE_TabBarTabLabel, &opt, &painter, bar);
      });
      const QString what = fault(QString(text).replace("&&", "&"), p, rect);
      if (!what.isEmpty()) add(bar, text, what);
    }
  }

  void header(QHeaderView* h) {
    const QAbstractItemModel* model = h->model();
    if (!model) return;
    const bool across = h->orientation() == Qt::Horizontal;
    const int length = across ? h->viewport()->width() : h->viewport()->height();
    for (int visual = 0; visual < h->count(); ++visual) {
      const int logical = h->logicalIndex(visual);
      if (h->isSectionHidden(logical)) continue;
      const int pos = h->sectionViewportPosition(logical);
      const int size = h->sectionSize(logical);
      if (size <= 0 || pos + size <= 0 || pos >= length) continue;
      const QString text = model->headerData(logical, h->orientation(), Qt::DisplayRole).toString();
      if (text.isEmpty()) continue;
      const QRect rect = across ? QRect(pos, 0, size, h->height()) : QRect(0, pos, h->width(), size);
      const Painted p = painted_as(h->viewport(), [&](QPainter& painter) {
        (h->*(&HeaderAccess::paintSection))(&painter, rect, logical);
      });
      const QString what = fault(text, p, rect);
      if (!what.isEmpty()) add(h, text, what);
    }
  }

  // The cells in sight, each painted by its delegate into its rectangle. A
  // column cut in many rows is one finding.
  void cells(QTableView* v) {
    const QAbstractItemModel* model = v->model();
    if (!model) return;
    const QRect port = v->viewport()->rect();
    const int first = v->rowAt(port.top());
    int last = v->rowAt(port.bottom());
    if (first < 0) return;
    if (last < 0) last = model->rowCount(v->rootIndex()) - 1;
    const QStyleOptionViewItem base = (v->*(&TableAccess::viewOptions))();
    for (int row = first; row <= last; ++row) {
      if (v->isRowHidden(row)) continue;
      for (int col = 0; col < model->columnCount(v->rootIndex()); ++col) {
        if (v->isColumnHidden(col)) continue;
        const QModelIndex index = model->index(row, col, v->rootIndex());
        const QRect rect = v->visualRect(index);
        if (!rect.intersects(port) || v->indexWidget(index)) continue;
        const QString text = index.data(Qt::DisplayRole).toString();
        if (text.isEmpty() || index.data(Qt::ToolTipRole).toString() == text) continue;
        QStyleOptionViewItem opt = base;
        opt.rect = rect;
        const Painted p = painted_as(v->viewport(), [&](QPainter& painter) {
          v->itemDelegate(index)->paint(&painter, opt, index);
        });
        const QString what = fault(text, p, rect);
        if (what.isEmpty()) continue;
        auto& [first_line, count] = cut_cells_[{v, col}];
        if (count++ == 0) first_line = line(v, text, what);
      }
    }
  }

  QWidget* window_;
  QRect screen_;  // the screen's available area; empty when unknown
  QStringList found_;
  std::map<std::pair<const QTableView*, int>, std::pair<QString, int>> cut_cells_;
};

}  // namespace

QStringList misfits(QWidget* window) { return Checker(window).run(); }

}  // namespace kestrelvane::shots
