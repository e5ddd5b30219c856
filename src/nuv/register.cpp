#include "interp/interp.h"
#include "nuv/nuv.h"
#include "nuv/nuv_links.h"
#include "nuv/nuvupdate.h"

void nuv_registerCommands() {
  interp_addCommand("NUVUPDATE", cmd_nuvUpdate);
  nuv_registerLinks();
}
