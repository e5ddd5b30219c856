// Device configuration: NUVCONFR reads the stored configuration of the
// devices of a NUV DIM's network into a text file, NUVCONFW writes such a
// text back, optionally reading every item back to compare it.
//
// Neither touches a port: both run ordinary command lines (FLAG, PUT, READ,
// SEND) through the dispatcher, so the frames leave through the DIM's
// transmit thread and the answers come back through its receive thread,
// which keeps the last decoded line in the DIM's REPLY item.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "interp/interp.h"

// One item of a device block: its name (upper case, without "PUT_") and the
// number of fields of a matching reply split at "___" (label, node,
// "GET_" + name, receiver, values); minFields true for "this many or more".
struct TnuvConfItem {
  const char* name;
  int fields;
  bool minFields;
};

// The item of that name (upper case, without "PUT_"), or nullptr.
const TnuvConfItem* nuvconf_findItem(const std::string& name);

// Asks a device for one item ("put_info", "PUT_OUTMAP", ...) and waits for
// its reply in the DIM's REPLY item. result := "\\\" + the item name
// without "PUT_", upper case, + "= " + the reply's values joined by blanks +
// LF; or the same head and "= ERROR_INIT_REPLY", "= ERROR_SEND",
// "= ERROR_REPLY_READ" or "= ERROR_REPLY_TOMEOUT [" + last reply text + "]".
// The wait for the reply starts when the DIM's transmit link is done with
// the request, so lines queued before it do not eat its time. The wait ends
// early when the program or the background process running it stops.
void nuvconf_queryItem(std::string& result, const std::string& dimName, const std::string& node,
                       const std::string& item);
// Its first step: empties the REPLY item; true when that worked.
bool nuvconf_queryItem_initReply(const std::string& dimName);

// One device block ("\\\NUV= DIM.NODE", the items, "\\\END", an empty line)
// appended to text. False (with "\\\END", an empty line and what was
// gathered) when the DIM is no NUV DIM, the node is no device node or the
// device kind cannot be told from its INFO line.
bool nuvconf_readDevice(const std::string& dimName, const std::string& node, std::string& text);

// Waits until the DIM's transmit inbox and queue are empty (the last line
// put by SEND has been taken by the transmit thread), woken by the transmit
// link as it takes and finishes lines. Gives up when the link takes or
// finishes no line for a while, the DIM has gone, its transmit thread has
// ended or drops its queue, or the program or the background process
// running the command is stopping; false then.
bool nuvconf_waitTxDrained(const std::string& dimName);

// What became of one line sent to a NUV DIM.
enum class TnuvSent {
  refused,  // SEND did not take it
  left,     // the transmit link wrote its frame: it left the port
  notLeft,  // the link was done with it and sent nothing (no port, a refused
            // frame, a bus that stayed busy)
  unknown,  // the link never reported it: the transmit thread stopped or
            // dropped its queue, or did not move for a while
  stopped,  // the program or the background process running the command is
            // stopping: nobody waited for it
};
// Runs "send fl=e " + dimName + " " + rest (quiet unless told otherwise) and
// waits until the transmit link is done with that line.
TnuvSent nuvconf_send(const std::string& dimName, const std::string& rest, bool quiet = true);

// Switches the DIM's phase mode on behind the lines waiting in its transmit
// queue: a line of the option word alone, waited for as nuvconf_send does,
// then the PHASE item set. False when the wait gave up (the mode is set all
// the same) or the item could not be set.
bool nuvconf_phaseOnBehindQueue(const std::string& dimName);

// True when a configuration exchange is to end now: the program is stopping,
// or the background process that runs the command is asked to end.
bool nuvconf_stopping();

// A console copy of a configuration line ("ITEM= values", with or without
// the three backslashes) or of a command line, with the values of the
// password items (ADMPWD, IO1PWD, IO2PWD, IO3PWD) masked.
std::string nuvconf_masked(const std::string& line);
// True when the DIM list holds a NUV DIM of exactly this name.
bool nuvconf_isNuvDim(const std::string& name);
// True for the four password item names (upper case).
bool nuvconf_isPasswordItem(const std::string& item);

// NUVCONFR and NUVCONFW.
void cmd_nuvConfR(std::string& result, std::vector<std::string>& words);
void cmd_nuvConfW(std::string& result, std::vector<std::string>& words);

// Shared by both commands (nuv_conf_steps.cpp).
// Examines the command's words, own(word) taking those it knows (false: a
// parameter error). True when the command may run: no FL=? (result then
// holds the help), no HELP and no parameter error; result is "1" otherwise.
template <class F>
bool nuvconf_examine(TcmdArgs& a, F own) {
  bool bad = false;
  if (!a.examine([&](const std::string& w) { return own(w) || (bad = true, false); })) return false;
  a.result = "1";
  return a.run && !bad;
}
// Sends ENTERCONFMODE or EXITCONFMODE with each node's stored ADMPWD to all
// fourteen device nodes of the DIM, with the messages of either command.
void nuvconf_sendConfMode(const TcmdArgs& a, const std::string& dim, bool enter);
// The closing steps that FL=X, FL=P and FL=0 ask for, in that order. With
// FL=P phase mode is switched on once the transmit thread has done the
// NOPHASE lines queued before (they switch it off), before this returns.
void nuvconf_finish(const TcmdArgs& a, const std::string& dim);
// Runs a composed command line; true when its result is "0".
bool nuvconf_run(const std::string& line);
