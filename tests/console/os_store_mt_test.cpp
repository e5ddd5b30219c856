// OS reports a store that fails because another thread changed the DIMs
// while the program ran.
#include <gtest/gtest.h>

#include <thread>

#include "dim/store_fixture.h"

namespace {

class OsStore : public DimStore {};

TEST_F(OsStore, AFailedStoreIsReportedNotAnsweredZero) {
  struct Case {
    const char* name;
    const char* replacement;  // type of the DIM made in T's place, "" for none
  } cases[] = {{"deleted", ""}, {"replaced by a numeric DIM", "I32"}};
  for (const auto& c : cases) {
    make("T", "STR", 4);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_EQ(run("dimdel fl=e name=T"), "0");
      if (*c.replacement) {
        EXPECT_EQ(run(std::string("dimnew fl=e name=T type=") + c.replacement + " size=4"), "0");
      }
    });
    std::string r = run("os exe=/bin/sh ( -c 'sleep 0.6; echo x' ) OUT=T.0 XCOD=T.1 WAIT=-1");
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
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    run("dimdel fl=e name=T");
    run("dimnew fl=e name=T type=STR size=4");
  });
  std::string r = run("os exe=/bin/sh ( -c 'sleep 0.6; echo x' ) OUT=T.0 WAIT=-1");
  other.join();
  EXPECT_EQ(r, "0");
  EXPECT_EQ(read("T.0").asStr, "x");
}

}  // namespace
