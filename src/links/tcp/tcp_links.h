// The TCP and Modbus TCP links and their connection kinds.
//
//   COM DIM=x TX TCP host port          lines as frames to a TCP peer
//   COM DIM=x RX TCP ANY|a/b port [localaddr] [BUFSIZE=kb]
//   COM DIM=x TX MBTCP host port        Modbus TCP client
//   COM DIM=x RX MBTCP ANY|a/b port [localaddr] HR_ADR=DIM.start:count
//
// The transmit side holds a TCP client socket in tx().link; the receive side a
// listening socket in rx().link and, in that object, the accepted connection
// and the other state the receive links keep between calls. Link functions
// note problems in the side's outMsg behind a time stamp and give failure
// words beginning "ERR_" for the threads to act on.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/text.h"
#include "dim/dim_store.h"
#include "links/io/stream_socket.h"

// Adds the TCP and MBTCP rows to the link table.
void tcp_registerKinds();

// Sends text as one frame over the side's socket (state 1: connect first,
// 2: connected). Always True; on failure text becomes "ERR_connect",
// "ERR_send" or "ERR_reconnect", else it is emptied.
bool link_tcpTx(TdimH& dim, std::string& text, int32_t& state);

// Waits for a connection and reads frames from it (state 10 start, 1
// waiting for a connection, 2 connected). True when a line from an allowed
// sender was taken; text then holds the decoded lines, each followed by
// LF CR. A receive error or 15 s without a connection or a line gives
// "ERR_receive" or "ERR_connect" (False), and the connection is released.
bool link_tcpRx(TdimH& dim, std::string& text, std::string& tail, int32_t& state, std::shared_ptr<TstreamSocket>& client,
                int64_t& lastTimeMs);

// Builds a Modbus request from a command line (FUN=/F, ADR=/A, CNT=/C,
// UI=, values, S=/SRC=DIM-address[:n]); empty on any error, with the reason
// in error.
void mb_buildRequest(TopArrOfByte& request, TdimH& dim, const std::string& line, std::string& error);

// Client link (state 1 connect, 2 connected): sends the request of line,
// checks the reply and queues the DIMOP line that stores its values in the
// DIM named by D=/DEST=. Always True; failures give "ERR_connect",
// "ERR_send" or "ERR_timeout".
bool link_mbTcpTx(TdimH& dim, std::string& line, int32_t& state);

// Server: turns the request in frame into its reply for the mapping of the
// DIM's receive list; a served register write also gives its DIMOP line.
bool mb_serveRequest(TdimH& dim, TopArrOfByte& frame, std::string& text);

// Server link (states 10 start, 1 waiting, 2 reading, 0 closed: start
// again at 10). One call serves the requests that follow each other closely
// on the connection, at most 100: after a reply it goes on while the next
// request starts within a few ms. text gets the DIMOP line of each served
// write (lines separated by LF). True when a reply was sent; served (when
// given) counts the requests read. lastTimeMs is when the client's last
// request was answered (its accept before that): 5 s after it the client is
// let go, whatever bytes it sent meanwhile.
bool link_mbTcpRx(TdimH& dim, std::string& text, std::string& tail, int32_t& state, std::shared_ptr<TstreamSocket>& client,
                  int64_t& lastTimeMs, size_t* served = nullptr);

// ---- shared by the TCP and Modbus links

// The socket in a side's slot, or null.
std::shared_ptr<TstreamSocket> tcp_sideSocket(TdimH& dim, bool tx);
// What both receive links do first: the listening socket of the side (null,
// with text "ERR_connect", when the side has none), its waits tied to the
// receive thread, both sockets' last errors cleared.
std::shared_ptr<TstreamSocket> tcp_rxBegin(TdimH& dim, std::shared_ptr<TstreamSocket>& client, std::string& text);
// The first steps of both receive links: state 10 starts the silence clock
// and goes to 1; state 1 accepts a connection that comes within 1 s (state
// 2, clock restarted) or, after 15 s without one, gives "ERR_connect". A
// woken wake token (the side's) ends the wait at once.
void tcp_acceptStep(TstreamSocket& listener, int32_t& state, std::shared_ptr<TstreamSocket>& client, int64_t& lastTimeMs,
                    std::string& text, TwakeToken* wake = nullptr);
