// What the mail links share: the server words of a side's parameters, the
// period test of a link that works once a period, the log texts noted in a
// side's outMsg, and the wiping of texts that held a secret.
#pragma once
#include <cstdint>
#include <string>

#include "common/text.h"
#include "dim/dim_store.h"
#include "links/io/stream_socket.h"

// Where and how to reach the server, and who logs in (user empty: no login).
struct TmailServer {
  std::string host;
  uint16_t port = 25;
  bool tlsSsl = false;    // TLS from the start
  bool startTls = false;  // STARTTLS after the greeting
  std::string user;
  std::string password;
};

// The connection of the mail clients: 5 s to connect (all addresses) and for
// each TLS handshake, 5 s for each reply line and each send; a failed call
// ends the connection.
constexpr TstreamTimeouts kMailTimeouts{5000, 5000, 5000};
// Sets a client's socket up (time-outs, stop test).
void mail_prepareSocket(TstreamSocket& sock, TioStop stop, TwakeToken* stopWake = nullptr);
// Connects to the server; with tls the TLS handshake follows at once.
bool mail_connect(TstreamSocket& sock, const std::string& host, uint16_t port, bool tls);

// True when a word of params (from word 1 on) is word, compared without
// regard to case.
bool mail_hasWord(const TopArrOfAnsiString& params, const char* word);
// True when a word of params (from word 1 on) begins with key (any case).
bool mail_hasKey(const TopArrOfAnsiString& params, const char* key);
// The server words: SERVER=, PORT=, TLS_SSL=Y, STARTTLS=Y, USER=, PWD= (the
// last of each counts). Without a PORT= word the port is plainPort, or
// tlsPort with TLS_SSL=Y; a PORT= value that is no port gives 0, on which
// the connection fails.
TmailServer mail_serverOf(const TopArrOfAnsiString& params, uint16_t plainPort, uint16_t tlsPort);
// A period of every seconds is due when last (a day serial) is zero or more
// than every seconds before now. A stamp ahead of the clock (the clock was
// set back, or the zone's offset fell) is due as well, so a link never
// stalls until the clock catches up.
bool mail_periodDue(double last, double now, int64_t every);
// Appends each log text (ended by LF) as its own time-stamped note to the
// side's outMsg.
void mail_noteLog(TdimH& d, bool tx, const std::string& log);
// Overwrites a text that held a secret, then empties it.
void mail_wipe(std::string& s);

// True when s holds a control byte (below 32, or 127): such an address could
// end a protocol line and start a command of its own.
bool mail_hasControlByte(const std::string& s);
// True when s holds a CR, an LF or a NUL byte, which no protocol line can
// carry.
bool mail_breaksLine(const std::string& s);
// Why the user name and password may not go to the server over this
// connection ("" when they may): only over TLS, and only when neither holds
// a CR, LF or NUL byte.
std::string mail_loginRefusal(const TmailServer& s, bool overTls);
// The log text of a refused or failed login: "ERROR: login KO\n", with the
// reason in parentheses when there is one.
std::string mail_loginKo(const std::string& reason);
