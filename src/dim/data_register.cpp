/*
 * Provides a data-command registration hook whose body does nothing.
 */
#include "dim/dim.h"

void dim_registerDataCommands() {}
