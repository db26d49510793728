#include "gui/qt_convert.h"
