// Drives the real program through a pseudo-terminal in a fresh temporary
// directory, for end-to-end tests.
#pragma once
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// A fresh temporary directory, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

 private:
  std::string path_;
};

// Path of the built program (from the ZAVOR_BIN environment of the test run).
std::string e2e_binaryPath();

// Standard input for the program: a pipe that carries text and is then closed.
struct PipeInput {
  std::string text;
};

// DISPLAY for the programs that ZavorProcess starts from now on. Empty, the
// default: they are started without one.
void e2e_setChildDisplay(const std::string& display);

// A resource limit (setrlimit) that the programs ZavorProcess starts from now
// on get before exec, beside the ones given before; e2e_clearChildLimits
// drops them all (the children then inherit the test's own limits).
void e2e_setChildLimit(int resource, unsigned long soft, unsigned long hard);
void e2e_clearChildLimits();

class ZavorProcess {
 public:
  // Copies the program into dir (under exeName) and starts it there on a pty.
  // With usePty false, standard input is a pipe that is closed at once.
  ZavorProcess(const TempDir& dir, std::vector<std::string> args = {}, const std::string& exeName = "zavor",
               bool usePty = true);
  // As above with standard input a pipe that carries input.text and is then
  // closed (standard output and error a pipe as well).
  ZavorProcess(const TempDir& dir, std::vector<std::string> args, const std::string& exeName, PipeInput input);
  ~ZavorProcess();

  void send(const std::string& text);       // raw bytes to the terminal
  void sendLine(const std::string& line);   // text + CR
  // Waits until the output (since start) contains text; false on time-out.
  bool expect(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The length of the output so far, to wait for text that comes after it.
  size_t mark();
  // Waits until the output after position from contains text; false on time-out.
  bool expectSince(size_t from, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Output since start, with the bytes read so far.
  std::string output();
  // Waits for the program's end; returns false on time-out (then kills it).
  bool waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  // The raw wait status once the program has ended by itself (-1 before,
  // or when waitExit had to kill it).
  int exitStatus() const { return status_; }
  pid_t pid() const { return pid_; }
  // CPU time (user + system, in clock ticks) used so far, from /proc.
  long cpuTicks();
  // Resident memory in kB, from /proc.
  long residentKb();
  // Sends a signal to the program.
  void signal(int sig);
  // The local-mode flags (c_lflag) the terminal has now, -1 without a pty.
  long terminalLocalModes();

 private:
  void pump(std::chrono::milliseconds wait);
  void start(const TempDir& dir, std::vector<std::string> args, const std::string& exeName, bool usePty,
             const std::string* pipeInput);
  int fd_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_;
  bool pty_ = false;
};

// A UDP port on loopback that was free a moment ago.
int e2e_freeUdpPort();
// A UDP socket bound to a free loopback port (its number in port).
int e2e_boundUdpSocket(int& port);
// Sends text as one datagram to a loopback port.
void e2e_sendUdp(int fd, int port, const std::string& text);
// The same for a TCP port.
int e2e_freeTcpPort();

// Waits for the disclaimer, accepts it and waits for the first prompt; false
// when either does not come.
bool e2e_acceptDisclaimer(ZavorProcess& z);

// Starts the background process at 5 ms ("proc ms=5 run") and polls PROC INFO
// until it reports RUN (a few seconds at the most); false when the command
// gives no prompt.
bool e2e_runBackground(ZavorProcess& z);

// The number READ prints for an address, -1 when there is none.
long e2e_readValue(ZavorProcess& z, const std::string& address);

// Reads the address every 100 ms, up to tries times, until it is want.
bool e2e_waitValue(ZavorProcess& z, const std::string& address, long want, int tries);

// The last 3000 bytes of the output, for failure messages.
std::string e2e_tail(ZavorProcess& z);

// Opens a terminal device (a pty's slave side) read-write, non-blocking, not
// as the controlling terminal, in raw mode; -1 when it cannot be opened.
int e2e_openRawTerminal(const std::string& path);
