// Deep nesting on a worker thread's 4 MiB stack: DIM command chains, IF in
// IF and deeply nested expressions end in error results, never a crash.
#include <future>

#include "common/thread.h"
#include "expr/expr.h"
#include "dim/store_fixture.h"

namespace {

// Runs f on a thread with the program's worker stack and waits for it.
template <typename F>
void onWorker(F f) {
  std::promise<void> done;
  auto fut = done.get_future();
  ASSERT_TRUE(thr_startDetached([&] {
    f();
    done.set_value();
  }));
  fut.wait();
}

}  // namespace

class DataNesting : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    flag_clear(qsf_echo);
    make("S", "STR", 100);
    make("D", "I32", 4);
  }
  static void store(int k, const std::string& text) {
    ASSERT_EQ(run("write fl=e S." + std::to_string(k) + " " + text), "0");
  }
};

TEST_F(DataNesting, ChainsEndInErrors) {
  store(0, "exe S.0");
  store(1, "if cmp = 1 , 1 then exe S.1");
  store(2, "exe S.3");
  store(3, "if cmp = D.0 , 0 then exe S.2 else exe S.2");
  std::string r0, r1, r2, r3;
  onWorker([&] {
    r0 = run("exe S.0");
    r1 = run("exe S.1");
    r2 = run("exe S.2");
    r3 = run("if cmp = 1 , 1 then exe S.1");
  });
  EXPECT_EQ(r0, "_ERR_");
  EXPECT_EQ(r1, "-1");
  EXPECT_EQ(r2, "-1");
  EXPECT_EQ(r3, "-1");
}

TEST_F(DataNesting, DeepestExpressionAtTheEndOfALongChain) {
  // 60 DIM commands, each running the next, the last a PUT of an expression
  // nested as deeply as the language allows.
  for (int k = 0; k < 60; ++k) store(k, "exe S." + std::to_string(k + 1));
  int depth = kExprNestMax - 1;
  store(60, "put D.0 " + std::string(depth, '(') + "41 + 1" + std::string(depth, ')'));
  store(61, "put D.1 " + std::string(depth + 1, '(') + "1" + std::string(depth + 1, ')'));
  std::string r, deep, tooDeep;
  onWorker([&] {
    r = run("exe S.0");
    deep = run("eval " + std::string(depth, '(') + "1" + std::string(depth, ')'));
    tooDeep = run("exe S.61");
  });
  EXPECT_EQ(r, "0");
  EXPECT_EQ(run("read fl=e D.0"), "42");
  EXPECT_EQ(deep, "1");
  EXPECT_EQ(tooDeep, "_ERR_");
  EXPECT_EQ(run("read fl=e D.1"), "0");
}
