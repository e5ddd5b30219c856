// The TCP links: command lines as Base64 frames over one TCP connection,
// and the TCP and MBTCP rows of the link table.
#include <algorithm>

#include "common/datetime.h"
#include "common/wake.h"
#include "links/io/io_address.h"
#include "links/io/stream_socket.h"
#include "links/io/udp.h"
#include "links/core/links_internal.h"
#include "links/tcp/tcp_frame.h"
#include "links/tcp/tcp_links.h"

namespace {

constexpr int kReconnectTries = 6;
constexpr int kReconnectGapMs = 1000;
constexpr int64_t kSilenceMs = 15000;

std::string word(const TopArrOfAnsiString& params, size_t i) { return i < params.size() ? params[i] : std::string(); }

}  // namespace

std::shared_ptr<TstreamSocket> tcp_sideSocket(TdimH& dim, bool tx) {
  return std::dynamic_pointer_cast<TstreamSocket>(link_object(dim, tx));
}

std::shared_ptr<TstreamSocket> tcp_rxBegin(TdimH& dim, std::shared_ptr<TstreamSocket>& client, std::string& text) {
  std::shared_ptr<TstreamSocket> listener = tcp_sideSocket(dim, false);
  if (!listener || !listener->isListening()) {
    text = "ERR_connect";
    return nullptr;
  }
  link_stopWithSide(*listener, dim.rx());
  listener->resetLastError();
  if (client) client->resetLastError();
  return listener;
}

void tcp_acceptStep(TstreamSocket& listener, int32_t& state, std::shared_ptr<TstreamSocket>& client, int64_t& lastTimeMs,
                    std::string& text, TwakeToken* wake) {
  if (state == 10) {
    lastTimeMs = clk_monoMs();
    state = 1;
  }
  if (state != 1) return;
  client = listener.accept(1000, wake);
  if (client) {
    lastTimeMs = clk_monoMs();
    state = 2;
    return;
  }
  if (clk_monoMs() - lastTimeMs > kSilenceMs) text = "ERR_connect";
}

bool link_tcpTx(TdimH& dim, std::string& text, int32_t& state) {
  const std::string frame = tcp_buildFrame(text);
  text.clear();
  const TlinkParams paramsHeld = link_params(dim, true);
  const TopArrOfAnsiString& params = *paramsHeld;
  const std::string host = word(params, 1), port = word(params, 2);
  std::string message;
  std::shared_ptr<TstreamSocket> sock = tcp_sideSocket(dim, true);
  if (!sock) {
    text = "ERR_connect";
    message = "...connect error: no TCP connection ";
  } else {
    link_stopWithSide(*sock, dim.tx());
    sock->resetLastError();
    if (state != 2) {
      if (sock->connect(host, port)) {
        state = 2;
      } else {
        message = "...connect error: " + sock->lastErrorDesc() + " ";
        text = "ERR_connect";
      }
    }
    // A connection the peer has closed takes bytes without complaint and
    // loses them, so it is looked at before the frame goes out.
    if (state == 2 && text.empty() && !(sock->stillConnected() && sock->sendAll(frame))) {
      bool again = false;
      for (int i = 0; i < kReconnectTries && !again && !link_stopAsked(dim.tx().proc); ++i) {
        if (i > 0 && !link_pause(dim, true, kReconnectGapMs)) break;
        again = sock->connect(host, port);
      }
      if (!again) {
        message = "...reconnect error: " + sock->lastErrorDesc() + " ";
        text = "ERR_reconnect";
      } else if (!sock->sendAll(frame)) {
        message = "...send error: " + sock->lastErrorDesc() + " ";
        text = "ERR_send";
      }
    }
  }
  if (!message.empty()) link_addNote(dim, true, message);
  return true;
}

bool link_tcpRx(TdimH& dim, std::string& text, std::string& tail, int32_t& state, std::shared_ptr<TstreamSocket>& client,
                int64_t& lastTimeMs) {
  text.clear();
  const TlinkParams paramsHeld = link_params(dim, false);
  const TopArrOfAnsiString& params = *paramsHeld;
  const size_t limit = tcp_bufLimit(params);
  std::shared_ptr<TstreamSocket> listener = tcp_rxBegin(dim, client, text);
  if (!listener) return false;
  std::string message, line;
  bool taken = false;
  TwakeToken* wake = &dim.rx().wakeToken();
  tcp_acceptStep(*listener, state, client, lastTimeMs, text, wake);
  if (state == 2 && client) {
    link_stopWithSide(*client, dim.rx());
    const int64_t now = clk_monoMs();
    const int wait = static_cast<int>(std::clamp<int64_t>(lastTimeMs + kSilenceMs - now, 0, 1000));
    if (client->readLine(line, TlineEnd::crlf, wait, limit, wake)) {
      lastTimeMs = clk_monoMs();
      if (link_senderAllowed(params, client->peerIp())) taken = true;
      else link_countLoss(dim, false, "sender " + client->peerIp() + " not allowed", 1);
    } else if (client->lastDropped() > 0) {
      lastTimeMs = now;
      message = "...receive buffer overflow: " + std::to_string(client->lastDropped()) + " characters dropped ";
    } else if (client->lastError() == kIoErrStopped ||
               (client->lastError() == kIoErrTimeout && now - lastTimeMs < kSilenceMs)) {
      // Nothing whole yet: what came stays buffered for the next call.
    } else {
      message = "...receive error: " + client->lastErrorDesc();
      if (listener->lastError() != 0) message += " - " + listener->lastErrorDesc();
      message += " ";
      text = "ERR_receive";
    }
  }
  if (!taken && str_startsWithCi(text, "ERR_") && client) {
    client->close();
    client.reset();
  }
  if (taken) {
    const size_t dropped = tcp_assemble(tail, line, limit, text);
    if (dropped > 0) message = "...receive buffer overflow: " + std::to_string(dropped) + " characters dropped ";
  }
  if (!message.empty()) link_addNote(dim, false, message);
  return taken;
}

namespace {

// The caller-held state of the links lives in the side's socket, so a
// reopened side starts afresh. A transmit side without a socket gets a
// scratch state (the link then reports the missing connection).
int32_t& txState(TdimH& d, int32_t& scratch) {
  std::shared_ptr<TstreamSocket> s = tcp_sideSocket(d, true);
  return s ? s->held.state : scratch;
}

// The receive state; null (text "ERR_connect") without a listening socket.
// A side whose connection was released starts again at 10.
TstreamCallerState* rxState(TdimH& d, TlinkRxState& st) {
  std::shared_ptr<TstreamSocket> l = tcp_sideSocket(d, false);
  if (!l || !l->isListening()) {
    st.text = "ERR_connect";
    return nullptr;
  }
  TstreamCallerState& h = l->held;
  if (h.state == 0 || (h.state == 2 && !h.client)) h.state = 10;
  return &h;
}

// The TCP socket opener: the receive side listens on the port of word 2
// (local address word 3 when it is a numeric IPv4 or IPv6 address, else
// any IPv4 address); the
// transmit side connects when it first sends.
TlinkOpened tcpOpen(TdimH&, bool tx, const TopArrOfAnsiString& p, std::shared_ptr<TdimLink>& obj, std::string& why) {
  auto sock = std::make_shared<TstreamSocket>();
  sock->timeouts = kTcpLinkTimeouts;
  if (tx) {
    sock->held.state = 1;
  } else {
    const std::string local = p.size() >= 4 && io_isIpLiteral(p[3]) ? p[3] : "0.0.0.0";
    if (!sock->listen(local, p.at(2))) {
      why = "TCP error: cannot listen on " + local + ":" + p.at(2) + ": " + sock->lastErrorDesc();
      return TlinkOpened::absent;
    }
  }
  obj = sock;
  return TlinkOpened::made;
}

TlinkDone errWord(const std::string& text) {
  return str_startsWithCi(text, "ERR_") ? TlinkDone::failed : TlinkDone::done;
}

TlinkDone tcpTx(TdimH& d, TlinkTxState& st) {
  int32_t scratch = 1;
  link_tcpTx(d, st.line, txState(d, scratch));
  return errWord(st.line);
}

TlinkDone tcpRx(TdimH& d, TlinkRxState& st) {
  TstreamCallerState* h = rxState(d, st);
  if (h && link_tcpRx(d, st.text, h->tail, h->state, h->client, h->lastTimeMs)) return TlinkDone::done;
  const TlinkDone r = errWord(st.text);
  st.text.clear();
  return r;
}

TlinkDone mbTx(TdimH& d, TlinkTxState& st) {
  int32_t scratch = 1;
  link_mbTcpTx(d, st.line, txState(d, scratch));
  return errWord(st.line);
}

TlinkDone mbRx(TdimH& d, TlinkRxState& st) {
  TstreamCallerState* h = rxState(d, st);
  size_t served = 0;
  if (h) link_mbTcpRx(d, st.text, h->tail, h->state, h->client, h->lastTimeMs, &served);
  // A pass that served requests did work, replies or not.
  if (served > 0) st.worked = true;
  // A served write gives its line; a served read queues nothing.
  const TlinkDone r = errWord(st.text);
  if (r != TlinkDone::done) st.text.clear();
  return r;
}

}  // namespace

void tcp_registerKinds() {
  const TlinkKind tcp{.kind = "TCP", .sides = ls_both, .wordsNeeded = 3, .open = tcpOpen, .tx = tcpTx, .rx = tcpRx};
  link_registerKind(tcp);

  TlinkKind mb = tcp;
  mb.kind = "MBTCP";
  mb.tx = mbTx;
  mb.rx = mbRx;
  link_registerKind(mb);
}
