// A private IMAP and POP3 server for the mail tests: Debian's dovecot run in
// the foreground with a configuration file of its own, on four free loopback
// ports (IMAP, IMAPS, POP3, POP3S), with one mailbox user, a maildir in the
// test's folder and a throw-away certificate authority whose server
// certificate names "localhost" and 127.0.0.1.
//
// The maildir belongs to an unprivileged user: Debian's "mail" user when the
// tests run as root, the test's own user otherwise (dovecot then runs all its
// processes as that user). Messages are put in by writing into the maildir
// as a delivery agent would.
#pragma once
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mail_peers.h"
#include "support/e2e.h"

// True when a TCP connection to 127.0.0.1:port succeeds now.
inline bool mail_tcpAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class DovecotServer {
 public:
  DovecotServer() = default;
  ~DovecotServer() { stop(); }
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Starts the server in dir (made if absent; its mode becomes 0755, as
  // dovecot's own users must pass through it) for one user. False with the
  // reason (and the server's log) in why.
  bool start(const std::string& dir, const std::string& user, const std::string& password, std::string& why);
  void stop() { proc_.reset(); }

  int imapPort() const { return ports_[0]; }
  int imapsPort() const { return ports_[1]; }
  int pop3Port() const { return ports_[2]; }
  int pop3sPort() const { return ports_[3]; }
  // The authority's certificate (for mail_trust).
  std::string caFile() const { return dir_ + "/certs/ca.pem"; }
  // The certificate folder (for a scripted server the same authority vouches for).
  std::string certDir() const { return dir_ + "/certs"; }
  // The maildir of the user (cur, new and tmp below it).
  std::string maildir() const { return dir_ + "/home/Maildir"; }
  // The server's log so far, for failure messages.
  std::string log() const { return mail_readFile(dir_ + "/dovecot.log"); }

  // Puts a message into the mailbox (into new/, owned by the mailbox user).
  void deliver(const std::string& raw);
  // The messages in the mailbox now (new/ and cur/), sorted by file name,
  // each cut after maxBytes.
  std::vector<std::string> messages(size_t maxBytes = 64 * 1024) const;
  // Removes every message file (the server finds them gone at its next look).
  void clear();

 private:
  void own(const std::string& path) const {
    if (geteuid() == 0 && chown(path.c_str(), uid_, gid_) != 0) {
      // The test then fails on the server's access, with its log.
    }
  }
  std::string dir_;
  int ports_[4] = {0, 0, 0, 0};
  std::unique_ptr<HelperProcess> proc_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int delivered_ = 0;
};

inline bool DovecotServer::start(const std::string& dir, const std::string& user, const std::string& password,
                                 std::string& why) {
  namespace fs = std::filesystem;
  auto writeFile = [](const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), 0644);
  };
  dir_ = dir;
  const bool root = geteuid() == 0;
  if (root) {
    passwd* pw = getpwnam("mail");
    if (!pw) {
      why = "no user \"mail\" for the mailbox";
      return false;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  } else {
    uid_ = geteuid();
    gid_ = getegid();
  }
  for (const char* sub : {"", "/run", "/state", "/home", "/home/Maildir", "/home/Maildir/cur", "/home/Maildir/new",
                          "/home/Maildir/tmp"})
    fs::create_directories(dir + sub);
  // The login processes run as dovecot's own users and reach run/ through dir.
  chmod(dir.c_str(), 0755);
  for (const char* sub : {"/home", "/home/Maildir", "/home/Maildir/cur", "/home/Maildir/new", "/home/Maildir/tmp"}) {
    chmod((dir + sub).c_str(), 0700);
    own(dir + sub);
  }

  if (!mail_makeCerts(dir + "/certs", {"DNS:localhost", "IP:127.0.0.1"})) {
    why = "test certificates not made";
    return false;
  }

  for (int& p : ports_) p = e2e_freeTcpPort();
  writeFile(dir + "/users", user + ":{PLAIN}" + password + "\n");

  std::string conf;
  conf += "protocols = imap pop3\n";
  conf += "listen = 127.0.0.1\n";
  conf += "base_dir = " + dir + "/run\n";
  conf += "state_dir = " + dir + "/state\n";
  conf += "instance_name = zavor-test-" + std::to_string(ports_[0]) + "\n";
  conf += "log_path = " + dir + "/dovecot.log\n";
  conf += "ssl = yes\n";
  conf += "ssl_cert = <" + dir + "/certs/server-chain.pem\n";
  conf += "ssl_key = <" + dir + "/certs/server.key\n";
  conf += "ssl_min_protocol = TLSv1.2\n";
  conf += "disable_plaintext_auth = no\n";
  conf += "auth_mechanisms = plain login\n";
  // Tests log in wrongly on purpose; no growing penalty for the next test.
  conf += "login_trusted_networks = 127.0.0.0/8\n";
  conf += "auth_failure_delay = 0 secs\n";
  conf += "first_valid_uid = " + std::to_string(uid_) + "\n";
  conf += "first_valid_gid = " + std::to_string(gid_) + "\n";
  conf += "mail_location = maildir:~/Maildir\n";
  conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + dir + "/users\n}\n";
  conf += "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid_) + " gid=" + std::to_string(gid_) +
          " home=" + dir + "/home\n}\n";
  const std::string chroot = root ? "" : "  chroot =\n";
  conf += "service imap-login {\n" + chroot + "  inet_listener imap {\n    port = " + std::to_string(ports_[0]) +
          "\n  }\n  inet_listener imaps {\n    port = " + std::to_string(ports_[1]) + "\n    ssl = yes\n  }\n}\n";
  conf += "service pop3-login {\n" + chroot + "  inet_listener pop3 {\n    port = " + std::to_string(ports_[2]) +
          "\n  }\n  inet_listener pop3s {\n    port = " + std::to_string(ports_[3]) + "\n    ssl = yes\n  }\n}\n";
  // No growing delay after failed logins (the tests fail logins on purpose).
  conf += "service anvil {\n" + chroot + "  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  conf += "service imap {\n  process_limit = 16\n}\nservice pop3 {\n  process_limit = 16\n}\n";
  if (!root) {
    // Without root every process is the test's own user.
    const passwd* pw = getpwuid(uid_);
    const group* gr = getgrgid(gid_);
    const std::string me = pw ? pw->pw_name : std::to_string(uid_);
    conf += "default_internal_user = " + me + "\n";
    conf += "default_internal_group = " + (gr ? std::string(gr->gr_name) : std::to_string(gid_)) + "\n";
    conf += "default_login_user = " + me + "\n";
  }
  writeFile(dir + "/dovecot.conf", conf);

  proc_ = std::make_unique<HelperProcess>(
      std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", dir + "/dovecot.conf"});
  const bool up = waitFor(
      [this] {
        if (!proc_->running()) return true;
        for (int p : ports_)
          if (!mail_tcpAccepts(p)) return false;
        return true;
      },
      20000);
  if (!up || !proc_->running()) {
    why = "dovecot did not start: " + log();
    proc_.reset();
    return false;
  }
  return true;
}

inline void DovecotServer::deliver(const std::string& raw) {
  char seq[16];
  snprintf(seq, sizeof seq, "%06d", ++delivered_);
  const std::string name = std::to_string(time(nullptr)) + ".M" + seq + "P" + std::to_string(getpid()) + ".zavortest";
  const std::string tmp = maildir() + "/tmp/" + name;
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << raw;
  chmod(tmp.c_str(), 0600);
  own(tmp);
  std::filesystem::rename(tmp, maildir() + "/new/" + name);
}

inline void DovecotServer::clear() {
  namespace fs = std::filesystem;
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(maildir() + sub, ec)) fs::remove(e.path(), ec);
  }
}

inline std::vector<std::string> DovecotServer::messages(size_t maxBytes) const {
  namespace fs = std::filesystem;
  std::vector<std::string> names, out;
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(maildir() + sub, ec)) names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return fs::path(a).filename() < fs::path(b).filename();
  });
  for (const auto& n : names) {
    std::ifstream in(n, std::ios::binary);
    std::string head(maxBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(maxBytes));
    head.resize(static_cast<size_t>(in.gcount()));
    out.push_back(std::move(head));
  }
  return out;
}

