// A small frame for the link tests: every command registered, DIMs made
// through the dispatcher, the background process running when a test needs
// received lines to run, polling waits with a deadline, free loopback ports.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pty.h>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/datetime.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "links/core/links_internal.h"
#include "process/process_internal.h"
#include "process/process.h"
#include "support/wait.h"
#include "support/e2e.h"


// A pseudo-terminal pair standing for a serial device: the port opens the
// slave by name; the test reads what arrives at the master.
struct LinkPty {
  int master = -1;
  std::string name;
  LinkPty() {
    char n[256];
    int slave = -1;
    if (openpty(&master, &slave, n, nullptr, nullptr) == 0) {
      name = n;
      close(slave);
    }
  }
  ~LinkPty() { hangUp(); }
  LinkPty(const LinkPty&) = delete;
  LinkPty& operator=(const LinkPty&) = delete;
  // The device goes away.
  void hangUp() {
    if (master >= 0) close(master);
    master = -1;
  }
  // What arrives at the master within ms, up to the first line end.
  std::string readFor(int ms) {
    std::string got;
    const int64_t end = clk_monoMs() + ms;
    fcntl(master, F_SETFL, O_NONBLOCK);
    while (clk_monoMs() < end && got.find('\n') == std::string::npos) {
      char b[256];
      ssize_t n = read(master, b, sizeof b);
      if (n > 0) got.append(b, static_cast<size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }
};

// A UDP port on loopback that was free a moment ago.
inline int freeUdpPort() { return e2e_freeUdpPort(); }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    globals_reset();
    flag_clear(qsf_echo);
    proc_resetState();
    proc_setFixedWaitsMs(0);
    main_registerAllCommands();
    com_setStopWaitMs(5000);
    char tmpl[] = "/tmp/zavor_links_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    clk_setMonoClock(nullptr);
    exec("com fl=e dim=_ALL_ off");
    exec("com fl=e dim=_ALL_ disc");
    if (proc_threadAlive()) exec("proc end");
    waitFor([] { return !proc_threadAlive(); }, 5000);
    proc_resetState();
    dim_releaseAll();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
  static std::string exec(const std::string& line) { return interp_run(line); }
  static TdimPtr dim(const std::string& name) { return dim_find(name); }
  void newDim(const std::string& name, const std::string& type = "i32", int size = 10) {
    ASSERT_EQ(exec("dimnew fl=e name=" + name + " type=" + type + " size=" + std::to_string(size)), "0");
  }
  // Starts the background process and waits until it runs.
  static void procRun() {
    exec("proc fl=e run");
    ASSERT_TRUE(waitFor([] { return proc_running(); }));
  }
  static int get(const std::string& address) {
    std::string r = interp_run("read fl=e " + address);
    try {
      return std::stoi(r);
    } catch (...) {
      return -999999;
    }
  }
  static std::string outMsg(const std::string& name, bool tx) {
    TdimPtr d = dim_find(name);
    std::lock_guard<std::mutex> g(d->linkMutex);
    return (tx ? d->tx().proc : d->rx().proc).outMsg;
  }
  static std::string conn(const std::string& name, bool tx) {
    TdimPtr d = dim_find(name);
    std::lock_guard<std::mutex> g(d->linkMutex);
    return dim_connText(d->side(tx).conn);
  }
  static bool runs(const std::string& name, bool tx) {
    TdimPtr d = dim_find(name);
    return (tx ? d->tx().proc : d->rx().proc).status.load() == rs_run;
  }
  // DIM name of size I32 elements serving the holding registers hrMap (an
  // HR_ADR= value) as a Modbus TCP server on port, with the background
  // process running; returns once the server's side runs.
  void modbusServer(const std::string& name, int size, int port, const std::string& hrMap) {
    procRun();
    newDim(name, "i32", size);
    exec("com fl=e dim=" + name + " ms=1 rxconn rxon rx MBTCP ANY " + std::to_string(port) + " HR_ADR=" + hrMap);
    ASSERT_TRUE(waitFor([&] { return runs(name, false); }));
  }
  // Waits until the side's thread has made n more passes (its pass counter).
  // The side is woken before each look, so an idle side that sleeps until
  // input or a deadline still passes.
  static bool waitSidePasses(const std::string& name, bool tx, int64_t n, int64_t ms = 10000) {
    TdimPtr d = dim_find(name);
    return d && waitPasses([&] { return int64_t{d->side(tx).proc.cycles.load()}; }, n, ms,
                           [&] { d->side(tx).wake(); });
  }
  std::string path(const std::string& f) const { return dir_ + "/" + f; }
  std::string dir_;
};
