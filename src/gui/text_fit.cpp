#include "gui/text_fit.h"

#include <algorithm>

#include <QAbstractButton>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

namespace kestrelvane {

void widen_columns_to_text(QTableView* table) {
  if (!table || !table->model()) return;
  table->ensurePolished();  // measured in the fonts its style sheets give it
  QHeaderView* header = table->horizontalHeader();
  for (int column = 0; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    if (header->sectionResizeMode(column) == QHeaderView::Stretch) {
      // A table narrower than its other columns squeezes a stretching one to
      // the header's least section: that least holds this title.
      const int title = header->sectionSizeHint(column);
      if (title > header->minimumSectionSize()) header->setMinimumSectionSize(title);
      continue;
    }
    // QTableView keeps its override protected; the base declares it public.
    const int cells = static_cast<const QAbstractItemView*>(table)->sizeHintForColumn(column);
    const int need = std::max(header->sectionSizeHint(column), cells);
    if (need > table->columnWidth(column)) table->setColumnWidth(column, need);
  }
  if (table->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) return;
  // A table that never scrolls across is at least as wide as its columns,
  // a stretching one counted at its widest text.
  int least = 2 * table->frameWidth();
  if (!table->verticalHeader()->isHidden()) least += table->verticalHeader()->width();
  if (table->verticalScrollBar()->isVisible()) least += table->verticalScrollBar()->sizeHint().width();
  for (int column = 0; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    if (header->sectionResizeMode(column) == QHeaderView::Stretch) {
      const int cells = static_cast<const QAbstractItemView*>(table)->sizeHintForColumn(column);
      least += std::max(header->sectionSizeHint(column), cells);
    } else {
      least += table->columnWidth(column);
    }
  }
  if (least > table->minimumWidth()) table->setMinimumWidth(least);
}

int width_for_text(QAbstractButton* button, int least) {
  return button ? std::max(least, button->sizeHint().width()) : least;
}

}  // namespace kestrelvane
