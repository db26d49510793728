// Conversions between the core's std types and Qt types; the only place the GUI
// side turns one into the other.
#pragma once

#include <string>

#include <QString>

namespace kestrelvane {

inline QString to_qstring(const std::string& s) { return QString::fromStdString(s); }
// The same for a text with an allocator of its own (the candle debugger's records).
template <typename Allocator>
QString to_qstring(const std::basic_string<char, std::char_traits<char>, Allocator>& s) {
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}
inline std::string to_std(const QString& s) { return s.toStdString(); }

}  // namespace kestrelvane
