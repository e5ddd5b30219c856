// Peers of the mail tests: helper programs started and stopped by the tests
// (the scripted line server, the SMTP sink), the throw-away certificates, and
// the trust setting that points the program's TLS at them.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/wait.h"

extern char** environ;

// The folder of the mail test helpers in the source tree: this header's own.
inline std::string mail_helperDir() {
  const std::string self = __FILE__;
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// Debian's python, which holds the Debian python modules (aiosmtpd).
inline const char* mail_python() { return "/usr/bin/python3"; }

inline std::string mail_readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Makes a certificate authority and a server certificate for sans in dir
// (ca.pem, server.pem, server.key, server-chain.pem).
inline bool mail_makeCerts(const std::string& dir, const std::vector<std::string>& sans = {"DNS:localhost"}) {
  std::string cmd = "'" + mail_helperDir() + "/make_certs.sh' '" + dir + "'";
  for (const auto& s : sans) cmd += " '" + s + "'";
  return std::system(cmd.c_str()) == 0;
}

// Makes the program's TLS trust the authority of a test certificate folder
// (OpenSSL's default verify paths read SSL_CERT_FILE at each connection).
inline void mail_trust(const std::string& caPem) { ::setenv("SSL_CERT_FILE", caPem.c_str(), 1); }

// A helper program, ended (SIGTERM, then SIGKILL) when the object goes.
class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~HelperProcess() { stop(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  bool started() const { return pid_ > 0; }
  // True while the program runs.
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 5000)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits for a helper's ready file and returns the port written in it (0 when
// it did not come).
inline int mail_waitPort(const std::string& readyFile, int ms = 15000) {
  int port = 0;
  waitFor(
      [&] {
        std::ifstream f(readyFile);
        return static_cast<bool>(f >> port) && port > 0;
      },
      ms);
  return port;
}

// The scripted line server (script_server.py) with a script text.
class ScriptServer {
 public:
  struct Options {
    bool implicitTls = false;
    std::string certDir;  // certificate folder for TLS (implicit or a "tls" step)
    int connections = 1;
  };
  ScriptServer(const std::string& workDir, const std::string& name, const std::string& script, const Options& o)
      : ready_(workDir + "/" + name + ".ready"), log_(workDir + "/" + name + ".log") {
    const std::string scriptFile = workDir + "/" + name + ".script";
    std::ofstream(scriptFile) << script;
    ::unlink(ready_.c_str());
    ::unlink(log_.c_str());
    std::vector<std::string> args = {mail_python(), mail_helperDir() + "/script_server.py", "--script", scriptFile,
                                     "--ready", ready_, "--log", log_,
                                     "--connections", std::to_string(o.connections)};
    if (!o.certDir.empty()) {
      args.insert(args.end(), {"--cert", o.certDir + "/server-chain.pem", "--key", o.certDir + "/server.key"});
    }
    if (o.implicitTls) args.push_back("--tls");
    proc_ = std::make_unique<HelperProcess>(args);
    port_ = mail_waitPort(ready_);
  }
  int port() const { return port_; }
  // Every line the server received so far, each followed by LF.
  std::string received() const { return mail_readFile(log_); }
  bool running() { return proc_->running(); }

 private:
  std::string ready_, log_;
  std::unique_ptr<HelperProcess> proc_;
  int port_ = 0;
};

// The SMTP sink (smtp_sink.py): each accepted message as DIR/NNNN.eml with
// its envelope in DIR/NNNN.env; connections and logins counted in files.
class SmtpSink {
 public:
  struct Options {
    std::string certDir;      // certificate folder for TLS
    bool startTls = false;    // offer STARTTLS
    bool implicitTls = false; // TLS from the start
    std::string auth;         // "user:password": login required (over TLS only)
    std::string deliver;      // also drop each message into this maildir's new/
    int port = 0;             // the port to listen on (0: any free one)
    std::vector<std::string> later;  // recipients refused for now (450) at every RCPT TO
  };
  SmtpSink(const std::string& workDir, const std::string& name, const Options& o)
      : dir_(workDir + "/" + name), ready_(workDir + "/" + name + ".ready") {
    ::unlink(ready_.c_str());
    std::vector<std::string> args = {mail_python(), mail_helperDir() + "/smtp_sink.py", "--dir", dir_,
                                     "--ready", ready_};
    if (!o.certDir.empty())
      args.insert(args.end(), {"--cert", o.certDir + "/server-chain.pem", "--key", o.certDir + "/server.key"});
    if (o.startTls) args.push_back("--starttls");
    if (o.implicitTls) args.push_back("--implicit-tls");
    if (!o.auth.empty()) args.insert(args.end(), {"--auth", o.auth});
    if (!o.deliver.empty()) args.insert(args.end(), {"--deliver", o.deliver});
    if (o.port > 0) args.insert(args.end(), {"--port", std::to_string(o.port)});
    for (const auto& l : o.later) args.insert(args.end(), {"--later", l});
    proc_ = std::make_unique<HelperProcess>(args);
    port_ = mail_waitPort(ready_);
  }
  int port() const { return port_; }
  // The messages received so far, in order (CR LF line ends as received).
  std::vector<std::string> messages() const { return numbered(".eml"); }
  std::vector<std::string> envelopes() const { return numbered(".env"); }
  size_t connections() const { return lines("connections"); }
  size_t logins() const { return lines("logins"); }
  // One line "later n ADDR" for each RCPT TO refused for now.
  std::string refusedForNow() const { return mail_readFile(dir_ + "/later"); }

 private:
  std::vector<std::string> numbered(const char* ext) const {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "/%04d%s", n, ext);
      std::ifstream f(dir_ + name, std::ios::binary);
      if (!f) break;
      std::stringstream s;
      s << f.rdbuf();
      out.push_back(s.str());
    }
    return out;
  }
  size_t lines(const char* file) const {
    const std::string t = mail_readFile(dir_ + "/" + file);
    size_t n = 0;
    for (char c : t) n += c == '\n';
    return n;
  }
  std::string dir_, ready_;
  std::unique_ptr<HelperProcess> proc_;
  int port_ = 0;
};
