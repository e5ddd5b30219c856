#pragma once
#include "console/logo_tga.h"

// Shows the start-up picture for the given number of seconds (0: nothing).
// Any failure prints one line "Exception: " + class + " >>> " + message and
// returns at once.
void logo_show(int seconds);

// Title of the picture's window (the maker's name).
inline constexpr const char* kLogoTitle = "Quastovar";
// The stored start-up picture, decoded (640x480). Throws ZError on bad data.
TtgaImage logo_picture();
