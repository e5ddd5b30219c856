#include "dim/dim.h"

void dim_registerCommands() {
  dim_registerStoreCommands();
  dim_registerDataCommands();
}
