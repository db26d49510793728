// Conversions between the core's std types and Qt types; the only place the GUI
// side turns one into the other.
#pragma once

#include <string>

#include <QString>

namespace kestrelvane {

inline QString to_qstring(const std::string& s) { return QString::fromStdString(s); }
inline std::string to_std(const QString& s) { return s.toStdString(); }

}  // namespace kestrelvane
