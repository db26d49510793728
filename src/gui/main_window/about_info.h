// The About box's lines that belong to the build (set with -D at configure time).
#pragma once

#ifndef KESTREL_ABOUT_MAKER
#define KESTREL_ABOUT_MAKER "Built by the Kestrelvane developers"
#endif
#ifndef KESTREL_ABOUT_WEB
#define KESTREL_ABOUT_WEB "https://kestrelvane.example"
#endif
#ifndef KESTREL_ABOUT_SUPPORT
#define KESTREL_ABOUT_SUPPORT "support@kestrelvane.example"
#endif
#ifndef KESTREL_ABOUT_TAGLINE
#define KESTREL_ABOUT_TAGLINE "Trade with rules, not with nerves."
#endif

namespace kestrelvane::about {

inline constexpr const char* MAKER_LINE = KESTREL_ABOUT_MAKER;
inline constexpr const char* WEB_ADDRESS = KESTREL_ABOUT_WEB;
inline constexpr const char* SUPPORT_CONTACT = KESTREL_ABOUT_SUPPORT;
inline constexpr const char* TAGLINE = KESTREL_ABOUT_TAGLINE;

}  // namespace kestrelvane::about
