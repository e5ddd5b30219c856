/*
 * Turns socket addresses into numeric text and port numbers, checks port and address text, and
 * resolves a host and port through getaddrinfo into TioAddress values. io_resolve checks the port
 * with io_parsePort before any look-up and passes it on as plain decimal with AI_NUMERICSERV, so
 * the system never looks up a service name.
 */
#include "links/io/io_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

#include "common/numbers.h"
#include "common/text.h"
#include "links/io/io_error.h"

std::string TioAddress::ip() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, buf, sizeof buf);
  } else if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) ::inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
    else ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  // An unknown family leaves buf all zeros, so the result is empty.
  return buf;
}

int TioAddress::port() const {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

bool io_parsePort(const std::string& text, bool allowZero, int& port) {
  const std::string t = str_trim(text);
  // After trimming, " 080 " is "080": three characters, accepted as 80.
  if (t.empty() || t.size() > 5) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  int64_t v = 0;
  // Five digits can still exceed 65535 (99999), hence the bound after the conversion.
  if (!num_parseInt(t, v) || v > 65535 || (v == 0 && !allowZero)) return false;
  port = static_cast<int>(v);
  return true;
}

bool io_isIpv4(const std::string& text) {
  in_addr a{};
  return !text.empty() && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool io_isIpLiteral(const std::string& text) {
  in6_addr a{};
  return io_isIpv4(text) || (!text.empty() && ::inet_pton(AF_INET6, text.c_str(), &a) == 1);
}

bool io_resolve(const std::string& host, const std::string& port, const TioResolve& how, std::vector<TioAddress>& out,
                int& err, std::string& detail) {
  out.clear();
  detail.clear();
  int p = 0;
  if (!io_parsePort(port, how.allowZeroPort, p)) {
    err = kIoErrBadPort;
    return false;
  }
  const std::string h = str_trim(host);
  if (h.empty() && !how.passive) {
    err = kIoErrNoHost;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = how.family;
  hints.ai_socktype = how.socktype;
  hints.ai_flags = (how.numericOnly ? AI_NUMERICHOST : 0) | (how.passive ? AI_PASSIVE : 0) | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(p);
  // With passive and an empty host, the null node asks getaddrinfo for the wildcard address.
  const int gai = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &list);
  if (gai != 0 || !list) {
    if (list) ::freeaddrinfo(list);
    err = how.numericOnly ? kIoErrBadAddress : kIoErrNoHost;
    // detail stays empty for numeric-only look-ups and for EAI_SYSTEM.
    if (!how.numericOnly && gai != 0 && gai != EAI_SYSTEM) detail = gai_strerror(gai);
    return false;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    // An entry too large for sockaddr_storage is skipped; when every entry is skipped the call
    // fails with kIoErrNoHost.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TioAddress t;
    std::memcpy(&t.sa, a->ai_addr, a->ai_addrlen);
    t.len = a->ai_addrlen;
    out.push_back(t);
  }
  ::freeaddrinfo(list);
  if (out.empty()) {
    err = kIoErrNoHost;
    return false;
  }
  return true;
}
