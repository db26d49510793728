// Small building blocks shared by the broker dialogs.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QString>

namespace kestrelvane {

// A wrapping label that never reads its text as markup.
inline QLabel* wrapped(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A frameless scroll area around a tab's page.
inline QScrollArea* scrollable(QWidget* content) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(content);
  return area;
}

}  // namespace kestrelvane
