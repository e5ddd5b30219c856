// OS reports a store that fails because another thread changed the DIMs
// while the program ran.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "dim/store_fixture.h"
#include "support/e2e.h"

namespace {

class OsStore : public DimStore {
 protected:
  TempDir dir;
  // The program: says it started, waits until the test lets it go on (at
  // most about 10 s), then prints "x".
  std::string gatedProgram() const {
    return "os exe=/bin/sh ( -c 'touch " + dir.file("started") + " && i=0 && while [ ! -e " + dir.file("go") +
           " ] && [ $i -lt 1000 ] ; do sleep 0.01 ; i=$((i+1)) ; done && echo x' )";
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return stat(dir.file(name).c_str(), &st) == 0;
  }
  // On another thread: waits until the program runs, changes the DIMs, then
  // lets the program end.
  std::thread whileItRuns(std::function<void()> change) {
    std::remove(dir.file("started").c_str());
    std::remove(dir.file("go").c_str());
    return std::thread([this, change] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!exists("started") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      change();
      dir.write("go", "");
    });
  }
};

TEST_F(OsStore, AFailedStoreIsReportedNotAnsweredZero) {
  struct Case {
    const char* name;
    const char* replacement;  // type of the DIM made in T's place, "" for none
  } cases[] = {{"deleted", ""}, {"replaced by a numeric DIM", "I32"}};
  for (const auto& c : cases) {
    make("T", "STR", 4);
    std::thread other = whileItRuns([&] {
      EXPECT_EQ(run("dimdel fl=e name=T"), "0");
      if (*c.replacement) {
        EXPECT_EQ(run(std::string("dimnew fl=e name=T type=") + c.replacement + " size=4"), "0");
      }
    });
    std::string r = run(gatedProgram() + " OUT=T.0 XCOD=T.1 WAIT=-1");
    other.join();
    EXPECT_EQ(r, "_ERR_") << c.name;
    std::string o = out.take();
    EXPECT_NE(o.find("...error: the exit code could not be stored at T.1\n"), std::string::npos) << c.name << o;
    EXPECT_NE(o.find("...error: the standard output could not be stored at T.0\n"), std::string::npos) << c.name;
    // The DIM made meanwhile is untouched.
    if (*c.replacement) {
      EXPECT_EQ(read("T.0").asI32, 0);
    }
    dim_releaseAll();
  }
  // A DIM deleted and made again as STR takes the values: the name names it.
  make("T", "STR", 4);
  std::thread other = whileItRuns([&] {
    run("dimdel fl=e name=T");
    run("dimnew fl=e name=T type=STR size=4");
  });
  std::string r = run(gatedProgram() + " OUT=T.0 WAIT=-1");
  other.join();
  EXPECT_EQ(r, "0");
  EXPECT_EQ(read("T.0").asStr, "x");
}

}  // namespace
