// The start-up picture's window on the X display. Xlib (libX11.so.6) is
// loaded at run time, so the program starts on machines without X libraries.
#pragma once
#include <cstdint>
#include <string>

#include "console/logo_tga.h"

// Opens a window of the picture's size titled `title` on the display that
// DISPLAY names, shows the picture for `ms` milliseconds (redrawing it when
// uncovered; closing the window ends it early) and closes the window.
// Throws ZError (class "EDisplayError") when Xlib cannot be loaded, the
// display cannot be opened, it has no true-colour visual, it refuses the
// window or its connection is lost; nothing is left open then.
void logo_showOnDisplay(const TtgaImage& picture, const std::string& title, int64_t ms);
