// Addresses of the link sockets: the one port parser and the one resolver.
#pragma once
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

// One socket address (IPv4 or IPv6).
struct TioAddress {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family() const { return sa.ss_family; }
  // The numeric host: dotted IPv4, or IPv6 text (an IPv4 address mapped into
  // IPv6 is given in dotted form, so sender lists compare as for IPv4).
  std::string ip() const;
  int port() const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&sa); }
  sockaddr* raw() { return reinterpret_cast<sockaddr*>(&sa); }
};

// A port number: decimal digits only (blanks around them are ignored), 1 to
// 65535, with allowZero also 0. False for anything else.
bool io_parsePort(const std::string& text, bool allowZero, int& port);

// True when text is a numeric dotted IPv4 address ("10.0.0.1").
bool io_isIpv4(const std::string& text);
// True when text is a numeric IPv4 or IPv6 address.
bool io_isIpLiteral(const std::string& text);

struct TioResolve {
  int family = AF_UNSPEC;  // AF_INET: IPv4 only; AF_UNSPEC: IPv6 and IPv4
  int socktype = SOCK_STREAM;
  bool numericOnly = false;  // no name look-up: a host that is no address is kIoErrBadAddress
  bool allowZeroPort = false;
  bool passive = false;      // an empty host is the wildcard address (for bind)
};

// Resolves host (a name or a numeric address) and port into the addresses to
// try, in the system's order. False with err (an io_error code) and detail
// (the resolver's own text, may be empty) set: kIoErrBadPort, kIoErrNoHost,
// kIoErrBadAddress.
bool io_resolve(const std::string& host, const std::string& port, const TioResolve& how, std::vector<TioAddress>& out,
                int& err, std::string& detail);
