/*
 * Builds a QFont from a family token, a comma-separated list in order of preference, and a size
 * token in points; a missing token throws.
 */
#include "gui/token_font.h"

#include <QString>
#include <QStringList>

namespace kestrelvane {

QFont token_font(const Typography& ty, std::string_view family_token, std::string_view size_token) {
  QStringList families;
  for (const QString& part : QString::fromStdString(ty[family_token]).split(',', Qt::SkipEmptyParts)) {
    QString name = part.trimmed();
    // 'Fira Code' with its quotes has 11 characters; mid(1, 9) keeps the name.
    if (name.size() >= 2 && (name.startsWith('\'') || name.startsWith('"'))) name = name.mid(1, name.size() - 2);
    if (!name.isEmpty()) families << name;
  }
  QFont font;
  if (!families.isEmpty()) {
    font.setFamily(families.first());
    font.setFamilies(families);
  }
  font.setPointSize(ty.size(size_token));
  return font;
}

}  // namespace kestrelvane
