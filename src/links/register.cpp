/*
 * Registers the link kinds of each family and the link commands with the interpreter, and reports
 * or waits for the live receive/transmit threads.
 */
#include "interp/interp.h"
#include "links/core/link_table.h"
#include "links/links.h"
#include "links/modem/link_sms.h"
#include "links/mail/mail_rx.h"
#include "links/core/links_internal.h"
#include "links/mail/mail_smtp.h"
#include "links/core/rxtx_log.h"
#include "links/tcp/tcp_links.h"

void links_registerCommands() {
  plain_registerKinds();
  sms_registerKinds();
  smtp_registerKind();
  mail_registerRxKinds();
  tcp_registerKinds();
  interp_addCommand("COM", cmd_com);
  interp_addCommand("SEND", cmd_dimSend);
  interp_addCommand("EMPTYQ", cmd_emptyQ);
  rxtxlog_register();
}

int links_liveThreads() { return rxtx_liveThreads(); }

// Waits until no thread is live or ms milliseconds have passed, whichever comes first.
bool links_waitThreadsEnded(int64_t ms) {
  return rxtx_waitUntil([] { return rxtx_liveThreads() == 0; }, wake_nowMs() + ms);
}
