// The logging facade for Qt code: Qt defines `emit` as a macro, which the
// facade uses as a member name, so include it through here in GUI sources.
#pragma once

#pragma push_macro("emit")
#undef emit
#include "Utils/logging.h"
#pragma pop_macro("emit")
