#include "interp/interp.h"
#include "links/core/link_table.h"
#include "links/links.h"
#include "links/modem/link_sms.h"
#include "links/mail/mail_rx.h"
#include "links/core/links_internal.h"
#include "links/mail/mail_smtp.h"
#include "links/core/rxtx_log.h"
#include "links/tcp/tcp_links.h"

namespace {

const char* const kComHelp =
    "\nHelp: DIMCOM/COM"
    "\n COM DIM=name|_ALL_ [FL=?eE] [HELP] [CLROUTMSG|CLROUTMSGRX|CLROUTMSGTX]"
    "\n     [MS=n|RXMS=n|TXMS=n] [CONN|RXCONN|TXCONN] [DISC|RXDISC|TXDISC]"
    "\n     [RECONN|RXRECONN|TXRECONN] [ON|RXON|TXON] [OFF|RXOFF|TXOFF]"
    "\n     [RX kind params...] [TX kind params...]"
    "\n Sets a DIM's receive and transmit parameters, opens and closes its"
    "\n connections and starts and stops its RX and TX processes."
    "\n Kinds: FILE FILE=path | UDP host|ANY|addr/addr port [localaddr] |"
    "\n NUV232 device baud | NUVUDP | WEQ232 | WEQUDP | SMTP | IMAP | POP3 |"
    "\n AT232 device baud 8-N-1[-SW][-HW] | ATSMS |"
    "\n TCP host port (TX) | TCP ANY|addr/addr port [localaddr] [BUFSIZE=kb] (RX) |"
    "\n MBTCP host port (TX, Modbus client: SEND dim FUN=RHR ADR=0 CNT=10 D=dst.0)"
    "\n | MBTCP ANY|addr/addr port [localaddr] HR_ADR=dim.start:count (RX, server);"
    "\n _SHARE_ uses the other side's"
    "\n connection. Coding words: ENC=B64|CRYP KEY=text|_ASK_ ZUVA=mode|_ASK_ ZIP=Y."
    "\n MS= sleep times are 0 to 1000 ms; a TX process sends one line per pass,"
    "\n so keep TXMS= at 100 or more for device networks to avoid packet loss."
    "\n Lines received on FILE, UDP, TCP, e-mail and SMS links run as commands with"
    "\n the full command language while the background process runs."
    "\n The UDP receive filter compares the sender's address only.";

const char* const kSendHelp =
    "\nHelp: DIMSEND/SEND/SND"
    "\n SEND [FL=?eEfFBSb] [BACK|BACKSYM|NOBACK] dim line..."
    "\n SEND dim DIM src [dst]      sends a copy of DIM src as a DIMOP line"
    "\n SEND dim NUV nuv.EVENT [dst.EVENT]  sends one NUV event page"
    "\n FL=f: the first FILE= word is sent as RAM= with the file's content."
    "\n Switch words count only as the first or second word. Result 0 when the"
    "\n line went into the DIM's transmit inbox (at most 100 lines), else 1."
    "\n At the receiving side the line runs with the full command language.";

const char* const kEmptyqHelp =
    "\nHelp: EMPTYQ"
    "\n EMPTYQ [FL=?eE] Q=dim [RX] [TX] | Q=_PROC_"
    "\n Empties a DIM's received-command queue (RX) or transmit queue (TX),"
    "\n or with Q=_PROC_ the command queues of the prompt and the background process.";

}  // namespace

void links_registerCommands() {
  plain_registerKinds();
  sms_registerKinds();
  smtp_registerKind();
  mail_registerRxKinds();
  tcp_registerKinds();
  interp_addCommand("COM", cmd_com);
  interp_setHelp("COM", kComHelp);
  interp_addCommand("SEND", cmd_dimSend);
  interp_setHelp("SEND", kSendHelp);
  interp_addCommand("EMPTYQ", cmd_emptyQ);
  interp_setHelp("EMPTYQ", kEmptyqHelp);
  rxtxlog_register();
}

int links_liveThreads() { return rxtx_liveThreads(); }

bool links_waitThreadsEnded(int64_t ms) {
  return rxtx_waitUntil([] { return rxtx_liveThreads() == 0; }, wake_nowMs() + ms);
}
