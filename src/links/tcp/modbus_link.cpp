// The Modbus TCP links: a client that turns command lines into requests and
// stores the replies' values through DIMOP lines, and a holding-register
// server over a DIM. DIM values move only through command lines that the
// background process runs.
#include <algorithm>

#include "common/datetime.h"
#include "common/numbers.h"
#include "common/random.h"
#include "common/wake.h"
#include "links/core/links_internal.h"
#include "links/tcp/modbus_frame.h"
#include "links/tcp/tcp_links.h"
#include "process/process.h"

namespace {

constexpr int kReplyMs = 1000;
// The server's read gap: a request whose bytes pause longer is cut.
constexpr int kServerReadMs = 30;
// After a reply the pass goes on with the client's next request when it
// starts within this gap, up to as many requests as a pass takes received
// lines; the side's sleep time then comes before the next pass.
constexpr int kNextRequestGapMs = 5;
static_assert(kNextRequestGapMs <= kServerReadMs);
constexpr size_t kRequestsPerPass = kRxLinesPendingMax;
constexpr int64_t kClientSilenceMs = 5000;
constexpr int kReplyWritableMs = 1500;
// The largest Modbus TCP frame: header, unit and 253 bytes of PDU.
constexpr size_t kMaxFrame = 260;

// The server's one connection is let go when its client has had no request
// answered for this long (counted from its accept before the first).
bool silentTooLong(int64_t lastAnsweredMs) { return clk_monoMs() - lastAnsweredMs > kClientSilenceMs; }

std::string word(const TopArrOfAnsiString& params, size_t i) { return i < params.size() ? params[i] : std::string(); }

TopArrOfByte bytesOf(const std::string& s) { return TopArrOfByte(s.begin(), s.end()); }

std::string hexOf(const TopArrOfByte& b) {
  std::string h;
  str_bytesToHex(h, b);
  return h;
}

bool asNumber(const std::string& text, int64_t& v) { return num_parseInt(str_trim(text), v); }

// A number word, or a DIM address read through the transmit request slot.
bool numberOrRead(TdimH& dim, const std::string& text, int64_t& v) {
  if (asNumber(text, v)) return true;
  return !text.empty() && asNumber(link_request(dim, true, "READ FL=e " + text), v);
}

// The rest of a word after its long key or its first letter.
std::string restOf(const std::string& w, const char* longKey) {
  const std::string k = longKey;
  return w.compare(0, k.size(), k) == 0 ? w.substr(k.size()) : w.substr(1);
}

}  // namespace

void mb_buildRequest(TopArrOfByte& request, TdimH& dim, const std::string& line, std::string& error) {
  request.clear();
  error.clear();
  TmbRequest r;
  r.transaction = static_cast<uint16_t>(1 + rnd_below(64000));
  r.function = 0;
  r.unit = 0;
  TopArrOfAnsiString words;
  for (const auto& w : str_split(str_upper(str_normalized(line)), ' '))
    if (!w.empty()) words.push_back(w);
  for (const auto& w : words) {
    int64_t v = 0;
    if (w.rfind("D=", 0) == 0 || w.rfind("DEST=", 0) == 0) continue;
    if (w[0] == 'F') {
      r.function = mb_functionCode(restOf(w, "FUN="));
      if (r.function < 0) error = "function code " + w + " not known";
    } else if (w[0] == 'A') {
      if (numberOrRead(dim, restOf(w, "ADR="), v)) r.address = v;
      else error = "address " + w + " is not a number";
    } else if (w[0] == 'C') {
      if (numberOrRead(dim, restOf(w, "CNT="), v)) r.quantity = v;
      else error = "quantity " + w + " is not a number";
    } else if (w.rfind("UI=", 0) == 0) {
      if (asNumber(w.substr(3), v)) r.unit = v;
      else error = "unit identifier " + w + " is not a number";
    } else {
      r.values.push_back(w);
    }
    if (!error.empty()) return;
  }
  // Values read from DIMs: S=address[:n] stands for n values from there.
  TopArrOfAnsiString values;
  for (const auto& v : r.values) {
    std::string src;
    if (!str_keyValue(v, "S=", src) && !str_keyValue(v, "SRC=", src)) {
      values.push_back(v);
      continue;
    }
    int64_t n = 1;
    const size_t colon = src.rfind(':');
    if (colon != std::string::npos) {
      if (!asNumber(src.substr(colon + 1), n)) {
        error = "count in " + v + " is not a number";
        return;
      }
      src.resize(colon);
    }
    std::string result;
    if (n > 0) result = link_request(dim, true, mb_dimopReadLine(src, n));
    size_t got = 0;
    for (const auto& w : str_split(str_normalized(result), ' '))
      if (!w.empty()) {
        values.push_back(w);
        ++got;
      }
    if (got == 0) {
      error = "no values from " + v;
      return;
    }
  }
  r.values = std::move(values);
  if (r.function <= 0) {
    error = "no function code";
    return;
  }
  if (!mb_applyQuantity(r, error)) return;
  request = mb_encodeRequest(r, error);
}

bool link_mbTcpTx(TdimH& dim, std::string& line, int32_t& state) {
  const TlinkParams paramsHeld = link_params(dim, true);
  const TopArrOfAnsiString& params = *paramsHeld;
  const std::string host = word(params, 1), port = word(params, 2);
  std::string dest;
  for (const auto& w : str_split(str_upper(str_normalized(line)), ' ')) {
    if (w.rfind("D=", 0) == 0 || w.rfind("DEST=", 0) == 0) {
      dest = w.substr(w.find('=') + 1);
      break;
    }
  }
  std::shared_ptr<TstreamSocket> sock = tcp_sideSocket(dim, true);
  TopArrOfByte request;
  std::string error, message;
  mb_buildRequest(request, dim, line, error);
  const std::string asked = str_normalized(line);
  line.clear();
  if (request.empty()) {
    link_addNote(dim, true, "...request error: " + error + " in: " + asked + " ");
    return true;
  }
  if (!sock) {
    line = "ERR_connect";
    link_addNote(dim, true, "...connect error: no TCP connection ");
    return true;
  }
  link_stopWithSide(*sock, dim.tx());
  sock->resetLastError();
  // A connection the server closed is opened again rather than written to.
  if (state == 2 && !sock->stillConnected()) state = 1;
  if (state != 2) {
    if (!sock->connect(host, port)) {
      line = "ERR_connect";
      link_addNote(dim, true, "...connect error: " + sock->lastErrorDesc() + " ");
      return true;
    }
    state = 2;
  }
  if (!sock->sendAll(std::string(request.begin(), request.end()))) {
    line = "ERR_send";
    state = 1;
    link_addNote(dim, true, "...send error: " + sock->lastErrorDesc() + ".");
    return true;
  }
  // One reply, read until its length field is complete (a reply may come in
  // more than one segment).
  const int64_t deadline = wake_nowMs() + kReplyMs;
  std::string got = sock->readSome(kReplyMs, kMaxFrame);
  for (size_t want = mb_frameLength(got); !got.empty() && (want == 0 || got.size() < want);
       want = mb_frameLength(got)) {
    const int64_t left = deadline - wake_nowMs();
    if (left <= 0) break;
    const std::string more = sock->readSome(static_cast<int>(left), kMaxFrame - got.size());
    if (more.empty()) break;
    got += more;
  }
  if (got.empty()) {
    line = "ERR_timeout";
    if (sock->lastError() == kIoErrClosed) state = 1;
    link_addNote(dim, true, "...reply timeout");
    return true;
  }
  const size_t whole = mb_frameLength(got);
  if (whole > 0 && got.size() > whole) got.resize(whole);
  const TopArrOfByte reply = bytesOf(got);
  TopArrOfAnsiString values;
  const std::string fault = mb_checkReply(request, reply, !dest.empty(), values);
  if (!fault.empty()) message = fault + hexOf(reply);
  const int fc = request[7];
  if (fault.empty() && !dest.empty() && fc >= 1 && fc <= 4 && proc_running()) {
    dim.tx().cmd.put(mb_dimopCopyLine(dest, static_cast<int64_t>(values.size()), str_join(values, " ")));
  }
  if (!message.empty()) link_addNote(dim, true, message);
  return true;
}

bool mb_serveRequest(TdimH& dim, TopArrOfByte& frame, std::string& text) {
  const TmbMapping map = mb_parseMapping(*link_params(dim, false));
  return mb_serveFrame(map, frame, text, [&dim](const std::string& cmd) { return link_request(dim, false, cmd); });
}

namespace {

// One request off the connection: what comes first within firstMs, then
// more while the pieces follow each other within the read gap, up to one
// whole frame (bytes of the next request stay buffered). A request cut by a
// longer gap comes back short and gets no reply. A stop ends the wait at
// once. A wake-up for other work ends the wait for the first bytes when
// firstWake is given (the pass then ends and the thread sees to it); once a
// request has begun it lets the read go on and is kept for the pass.
std::string readRequest(TstreamSocket& client, int firstMs, TwakeToken* firstWake) {
  std::string request;
  for (int wait = firstMs;; wait = kServerReadMs) {
    const std::string more = client.readSome(wait, kMaxFrame, request.empty() ? firstWake : nullptr);
    if (more.empty()) break;
    request += more;
    const size_t whole = mb_frameLength(request);
    if (whole > 0 && request.size() >= whole) {
      client.unread(request.substr(whole));
      request.resize(whole);
      break;
    }
    if (request.size() > kMaxFrame) break;
  }
  return request;
}

// Serves one request of an allowed sender: true when its reply went out. A
// served write whose reply could go out adds its DIMOP line to text, one
// line per write.
bool serveOne(TdimH& dim, TstreamSocket& client, const std::string& request, std::string& text, std::string& message) {
  TopArrOfByte frame = bytesOf(request);
  std::string line;
  // No reply is due for an unmapped request or one cut by a pause in its
  // bytes: nothing is sent, so there is no reply error either.
  if (!mb_serveRequest(dim, frame, line) || frame.empty()) return false;
  // The read's own end (a time-out) is no fault of the reply.
  client.resetLastError();
  if (!client.canWrite(kReplyWritableMs)) {
    if (client.lastError() != 0 && client.lastError() != kIoErrStopped)
      message += "...reply error." + client.lastErrorDesc() + " ";
    return false;
  }
  if (!line.empty()) text += (text.empty() ? "" : "\n") + line;
  if (client.sendAll(std::string(frame.begin(), frame.end()), kReplyWritableMs)) return true;
  message += "...reply error." + client.lastErrorDesc() + " ";
  return false;
}

}  // namespace

bool link_mbTcpRx(TdimH& dim, std::string& text, std::string& tail, int32_t& state, std::shared_ptr<TstreamSocket>& client,
                  int64_t& lastTimeMs, size_t* served) {
  text.clear();
  tail.clear();
  if (served) *served = 0;
  const TlinkParams paramsHeld = link_params(dim, false);
  const TopArrOfAnsiString& params = *paramsHeld;
  std::shared_ptr<TstreamSocket> listener = tcp_rxBegin(dim, client, text);
  if (!listener) return false;
  std::string message;
  bool sent = false;
  tcp_acceptStep(*listener, state, client, lastTimeMs, text, &dim.rx().wakeToken());
  if (state == 2 && !client) state = 4;
  // A client that asks again right after each reply is served in the same
  // pass, up to a bound, while its next request starts within a short gap.
  if (state == 2) link_stopWithSide(*client, dim.rx());
  for (size_t n = 0; state == 2 && n < kRequestsPerPass; ++n) {
    // The first wait of a pass ends on any wake-up of the side. Later ones
    // end only on a stop: the background process's answers wake the side
    // too, and one may still be pending.
    const std::string request = n == 0 ? readRequest(*client, kServerReadMs, &dim.rx().wakeToken())
                                       : readRequest(*client, kNextRequestGapMs, nullptr);
    const int err = client->lastError();
    if (request.empty()) {
      if (err == kIoErrClosed || (err != 0 && err != kIoErrTimeout && err != kIoErrStopped)) state = 4;
      else if (silentTooLong(lastTimeMs)) state = 4;
      break;
    }
    if (served) ++*served;
    if (!link_senderAllowed(params, client->peerIp())) {
      // A refused peer would hold the server's one connection: it is closed.
      message += "...sender " + client->peerIp() + " not allowed ";
      state = 4;
      break;
    }
    if (serveOne(dim, *client, request, text, message)) {
      sent = true;
      lastTimeMs = clk_monoMs();
    } else if (client->lastError() == kIoErrStopped) {
      break;
    } else if (silentTooLong(lastTimeMs)) {
      // Bytes that never make a request it can answer (one trickled every
      // few seconds) keep no client on the one connection longer than
      // silence does.
      state = 4;
      break;
    }
  }
  if (state == 4) {
    clk_sleepMs(10);
    if (client) client->close();
    client.reset();
    state = 0;
  }
  if (!message.empty()) link_addNote(dim, false, message);
  return sent;
}
