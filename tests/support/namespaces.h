// Tests that need a network of their own re-run their program inside private
// namespaces ("unshare" with the given flags), where loopback is the only
// interface. The outer test starts the inner run; the inner tests skip
// themselves anywhere else. An environment variable tells the two apart.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Runs a shell command; its exit status, -1 when it did not exit.
inline int ns_run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Whether this run is the inner one (insideVar set).
inline bool ns_inside(const char* insideVar) { return std::getenv(insideVar) != nullptr; }

// The outer test: re-runs this program under "unshare <flags>" with only the
// tests of filter, and expects them to pass. Skips where the tools are
// missing or such namespaces are not allowed (what: what is then not tested).
inline void ns_runInside(const char* insideVar, const char* flags, const char* filter, const char* what) {
  if (ns_inside(insideVar)) GTEST_SKIP() << "the outer run";
  if (ns_run("command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare or ip missing (scripts/setup installs util-linux and iproute2)";
  if (ns_run(std::string("unshare ") + flags + " true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "these namespaces (" << flags << ") are not allowed here; " << what << " is not tested";
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  const std::string cmd =
      std::string(insideVar) + "=1 unshare " + flags + " '" + buf + "' --gtest_filter='" + filter + "'";
  EXPECT_EQ(ns_run(cmd), 0) << "the tests inside the namespaces failed (output above)";
}
