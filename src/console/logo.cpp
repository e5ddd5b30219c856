#include "console/logo.h"

void logo_show(int) {}
