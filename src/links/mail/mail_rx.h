// The receive side of the e-mail links: own small IMAP and POP3 clients over
// TstreamSocket and the IMAP and POP3 link functions of a DIM's receive thread.
//
// A poll logs in, looks at the messages of the INBOX, takes the non-empty
// body lines of the messages whose sender is on the sender list, deletes what
// it took (and, with clean, what it checked and refused) and logs out. The
// log texts are fixed texts: no line of the protocol, no user name and no
// password ever goes into them.
//
// The user name and password go only over TLS (TLS_SSL=Y, or STARTTLS=Y
// that the server took): on a plain connection, or when either holds a CR,
// LF or NUL byte, the login is refused before they leave, and the log text
// "ERROR: login KO" carries the reason.
//
// Bounds: a message over kMailMaxMessage bytes (as the server announces its
// size) is not fetched and stays on the server; its lines may be of any
// length within that bound. A POP3 message that turns out longer than the
// bound is read to its end and left on the server with the same note. A
// reply or literal beyond the bounds, a reply that breaks the protocol or a
// connection that fails ends the session at once with a log text. One poll
// takes the lines of messages up to about kMailMaxMessage bytes; later
// messages wait for the next poll. Every wait is the socket's (5 s per reply,
// sliced so that the stop predicate is seen within a fraction of a second).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "dim/dim_store.h"
#include "links/mail/mail_params.h"

constexpr size_t kMailMaxMessage = 4 * 1024 * 1024;

// What one poll needs. Senders are separated by "/"; an empty entry never
// matches, so an empty list accepts no mail.
struct TmailRxConfig {
  TmailServer server;
  std::string subject;
  std::string senders;
  bool clean = false;
};

// True when the From fields (their values as they came, unfolded, not
// decoded) name at least one address and each of their addresses equals an
// entry of the "/"-separated list, without regard to case. A value that is no
// address list passes nothing.
bool mail_senderAccepted(const std::string& senders, const std::vector<std::string>& fromFields);
// A text as an IMAP quoted string ("\" and the quote escaped), or "" when it
// cannot be one (a CR, an LF, a NUL or a byte over 127).
std::string mail_imapQuoted(const std::string& s);

// POP3 messages deleted in a session whose QUIT got no "+OK" (the connection
// dropped, or the server answered -ERR): the server may have removed them or
// not. They are kept with their lines until a later poll's listing of unique
// ids (UIDL) tells: a message no longer listed is gone and its lines go with
// that poll's lines; one still listed is taken again as any other.
struct TmailPop3Held {
  struct Message {
    std::string uid;
    std::string lines;  // its body lines, each followed by LF
    size_t count = 0;   // how many
  };
  std::string mailbox;  // the server, port and user they came from
  std::vector<Message> messages;
  size_t lines() const;
};

// One IMAP or POP3 poll. text gets the accepted body lines, each followed by
// LF; log gets the log texts, each ending in LF. True when text is not empty.
// IMAP: a message counts as deleted once the tagged OK of EXPUNGE came, or
// its own untagged EXPUNGE reply. POP3: with held, the messages of a QUIT
// without "+OK" are kept there (where the server offers UIDL) and settled by
// the next poll; without held, or without UIDL, their lines are counted in
// the log as lines that may be lost.
bool mail_imapReceive(const TmailRxConfig& cfg, std::string& text, std::string& log, const TioStop& stop = {},
                      TwakeToken* stopWake = nullptr);
bool mail_pop3Receive(const TmailRxConfig& cfg, std::string& text, std::string& log, const TioStop& stop = {},
                      TwakeToken* stopWake = nullptr, TmailPop3Held* held = nullptr);

// The receive side's parameters (the server words, SUBJ=, FROM=, CLEAN=Y;
// without PORT= the protocol's standard port, with or without TLS) and its
// poll period in seconds: the last EVERY= word counts; 0, a negative value or
// not a number gives 180.
TmailRxConfig mail_rxConfig(const TopArrOfAnsiString& params, bool imap);
int64_t mail_rxEvery(const TopArrOfAnsiString& params);

// The receive link functions: when the poll period is due, stamp rx().lastTime
// and poll; True with the accepted lines, each followed by LF. The log texts
// go into the receive side's outMsg, each behind a UTC time stamp. A POP3
// side keeps its held messages in its connection object from one poll to the
// next; disconnecting the side counts the lines still held in its messages.
bool link_imapRx(TdimH& dim, std::string& text);
bool link_pop3Rx(TdimH& dim, std::string& text);

// Puts the IMAP and POP3 receive functions into the link table.
void mail_registerRxKinds();
