// DIM records, the DIM list, DIMNEW, DIMDEL and DIMDELALL.
#include "dim/store_fixture.h"

#include <atomic>

#include "dim/dim_internal.h"

namespace {

// Returned to the store through dim_setProcStatusFn; while it is 2, DIMDELALL deletes nothing and
// prints nothing.
std::atomic<int32_t> gProcStatus{0};
int32_t procStatus() { return gProcStatus.load(); }

// Names in list order, taken from a snapshot.
std::vector<std::string> names() {
  std::vector<std::string> n;
  for (auto& d : dim_snapshot()) n.push_back(d->name);
  return n;
}

}  // namespace

// Every data type gets a record of the asked size with an upper-case name and type, element values
// reading 0 through asI64, a TX sleep of 10 ms, and no links, queues or parameters. Log defaults
// are a 60-second period and 100 KB.
TEST_F(DimStore, NewDimOfEveryTypeWithItsDefaults) {
  const char* types[] = {"byte", "i16", "u16", "i32", "u32", "i64", "u64", "r32", "r64", "dt", "str"};
  for (const char* t : types) {
    std::string name = std::string("d_") + t;
    EXPECT_EQ(run(std::string("dimnew name=") + name + " type=" + t + " size=5"), "0") << t;
    TdimPtr d = dim_find(name);
    ASSERT_TRUE(d) << t;
    EXPECT_EQ(d->name, str_upper(name));
    EXPECT_EQ(d->typeName, str_upper(t));
    EXPECT_TRUE(d->isData());
    EXPECT_EQ(d->dataLen(), 5);
    TdimVal v = read(name + ".4");
    EXPECT_EQ(v.asI64, 0) << t;
    EXPECT_EQ(v.typeName, str_upper(t));
    EXPECT_EQ(d->tx().proc.sleepMs.load(), 10);
  }
  TdimPtr d = dim_find("D_I16");
  EXPECT_EQ(d->tx().conn, TconnState::none);
  EXPECT_EQ(d->rx().conn, TconnState::none);
  EXPECT_TRUE(d->tx().paramList().empty() && d->txQueue.empty() && d->txInbox.empty());
  EXPECT_FALSE(d->back || d->backSym || d->atTxTurn || d->tx().atOk || d->rx().atOk);
  EXPECT_EQ(d->rx().cmd.handedCount(), 0u);
  EXPECT_FALSE(d->show.ready());
  EXPECT_EQ(d->tx().proc.command.load(), 0);
  EXPECT_EQ(d->rx().proc.status.load(), 0);
  EXPECT_EQ(d->rx().proc.cycles.load(), 0);
  EXPECT_EQ(d->tx().proc.reconnect.load(), 0);
  EXPECT_EQ(d->tx().log.periodSec.load(), 60);
  EXPECT_EQ(d->rx().log.maxKB.load(), 100);
  EXPECT_FALSE(d->rx().log.enabled || d->rx().log.useRegex);
  EXPECT_EQ(d->tx().log.fileName, "");
  EXPECT_GT(d->created, 40000.0);
  EXPECT_GE(d->changed.load(), d->created);
  EXPECT_FALSE(d->tx().link || d->rx().link);
  EXPECT_EQ(names().size(), 11u);
  EXPECT_EQ(names()[0], "D_BYTE");  // creation order
}

// Without SIZE the length is 100, so index 99 reads and index 100 is rejected.
TEST_F(DimStore, NewDimMessagesAndDefaultSize) {
  EXPECT_EQ(run("dimnew NAME=abc TYPE=i16"), "0");
  EXPECT_EQ(out.take(), "...creating new DIM ABC:I16....\n...new DIM ABC:I16 created.\n");
  EXPECT_EQ(dim_find("abc")->dataLen(), 100);
  EXPECT_EQ(read("abc.99").asI16, 0);
  read("abc.100", false);
  // NEWDIM and the one-letter words N, T and S work like DIMNEW, NAME, TYPE and SIZE, and an empty
  // S= is not an error.
  EXPECT_EQ(run("newdim n=s1 t=str s="), "0");  // short words, empty size ignored
  EXPECT_EQ(dim_find("S1")->dataLen(), 100);
}

// SIZE=7 is ignored: the NUV holds 1728 elements, TX sleeps 100 ms and RX 10. IO starts at 3 in D
// rows and 2 in A and B rows, while CHG and PREV pages and K fields start at 0 and string fields
// empty.
TEST_F(DimStore, NuvDimStartValues) {
  EXPECT_EQ(run("dimnew fl=e name=plant type=nuv size=7"), "0");
  TdimPtr d = dim_find("PLANT");
  ASSERT_TRUE(d && d->isNuv());
  EXPECT_EQ(d->dataLen(), 1728);
  EXPECT_EQ(d->tx().proc.sleepMs.load(), 100);
  EXPECT_EQ(d->rx().proc.sleepMs.load(), 10);
  EXPECT_EQ(read("plant.rx.d0.io").asByte, 3);
  EXPECT_EQ(read("plant.sts.d8.io").asByte, 3);
  EXPECT_EQ(read("plant.rx.a1.io").asByte, 2);
  EXPECT_EQ(read("plant.sts.b7.io").asByte, 2);
  EXPECT_EQ(read("plant.chg.a1.io").asByte, 0);
  EXPECT_EQ(read("plant.prev.d0.io").asByte, 0);
  EXPECT_EQ(read("plant.rx.a1.k1").asByte, 0);
  EXPECT_EQ(read("plant.a1.admpwd").asStr, "");
  EXPECT_EQ(read("plant.reply").asStr, "");
}

// No bad line may change the list. Size errors (over 1000, negative, not a number, overflowing)
// return 2. A name starting with _, a duplicate, an unknown type, or a missing NAME or TYPE return
// 0 with at most a message. HELP prints help.
TEST_F(DimStore, NewDimBadInputLeavesTheListUnchanged) {
  make("X", "I16");
  struct Case {
    const char* line;
    const char* result;
    std::string output;
  } cases[] = {
      {"dimnew name=a type=i16 size=1001", "2", "DIMNEW err.2: parameter \"SIZE=1001\" not valid.\n"},
      {"dimnew name=a type=i16 size=-1", "2", "DIMNEW err.2: parameter \"SIZE=-1\" not valid.\n"},
      {"dimnew name=a type=i16 s=x", "2", "DIMNEW err.2: parameter \"S=X\" not valid.\n"},
      {"dimnew name=a type=i16 size=99999999999999999999", "2",
       "DIMNEW err.2: parameter \"SIZE=99999999999999999999\" not valid.\n"},
      {"dimnew name=_x type=i16", "0", ""},
      {"dimnew name=x type=u16", "0", "...error creating new DIM: X already exists.\n"},
      {"dimnew name=a type=foo", "0",
       "...creating new DIM A:FOO....\n...error creating new DIM: type FOO not implemented.\n"},
      {"dimnew name=a", "0", ""},
      {"dimnew type=i16", "0", ""},
      {"dimnew name=a type=i16 help", "0", interp_helpOf("DIMNEW") + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.line), c.result) << c.line;
    EXPECT_EQ(out.take(), c.output) << c.line;
    EXPECT_EQ(names(), std::vector<std::string>{"X"}) << c.line;
    EXPECT_EQ(dim_find("X")->typeName, "I16");
  }
}

// Size 0 is allowed and has no element 0; 1000 is accepted; $10 is hex, so 16 elements. An unknown
// word returns 1 but the DIM is still made.
TEST_F(DimStore, NewDimSizeLimitsAndExtraWords) {
  EXPECT_EQ(run("dimnew fl=e name=z type=byte size=0"), "0");
  EXPECT_EQ(dim_find("Z")->dataLen(), 0);
  read("z.0", false);
  EXPECT_EQ(run("dimnew fl=e name=k type=byte size=1000"), "0");
  EXPECT_EQ(dim_find("K")->dataLen(), 1000);
  EXPECT_EQ(run("dimnew fl=e name=h type=byte size=$10"), "0");
  EXPECT_EQ(dim_find("H")->dataLen(), 16);
  EXPECT_EQ(run("dimnew name=e type=i32 bogus"), "1");
  EXPECT_EQ(out.take(),
            "DIMNEW err.1: parameter \"BOGUS\" not valid.\n...creating new DIM E:I32....\n...new DIM E:I32 created.\n");
  EXPECT_TRUE(dim_find("E"));
  // The last error wins; a size error still stops the creation.
  EXPECT_EQ(run("dimnew fl=e name=f type=i32 size=2000 bogus"), "1");
  EXPECT_FALSE(dim_find("F"));
  // The result is the error of the last bad word: with SIZE first the unknown word's 1 wins, with
  // SIZE last SIZE's 2 wins. Creation stops in both cases because SIZE failed.
  EXPECT_EQ(run("dimnew fl=e name=f type=i32 bogus size=2000"), "2");
  EXPECT_FALSE(dim_find("F"));
}

TEST_F(DimStore, HelpAndFlags) {
  // FL=? returns the help text as the result instead of printing it, and creates nothing even with
  // NAME and TYPE around it.
  EXPECT_EQ(run("dimnew name=a fl=? type=i16"), interp_helpOf("DIMNEW"));
  EXPECT_EQ(out.take(), "");
  EXPECT_FALSE(dim_find("A"));
  // Words before the FL=? word have acted.
  make("A", "I16");
  // NAME=a came before FL=?, yet A is not deleted.
  EXPECT_EQ(run("dimdel name=a fl=?"), interp_helpOf("DIMDEL"));
  EXPECT_TRUE(dim_find("A"));
  EXPECT_EQ(run("dimnew fl=eE name=b type=i16"), "0");  // "e" beats "E"
  EXPECT_EQ(out.take(), "");
  // With the echo flag cleared, output is off even without FL=e, and the DIM is still created.
  flag_clear(qsf_echo);
  EXPECT_EQ(run("dimnew name=c type=i16"), "0");
  EXPECT_EQ(out.take(), "");
  EXPECT_TRUE(dim_find("C"));
}

// Lookup ignores case, names are stored upper case, and list indexes follow creation order.
// Deleting TWO moves THREE from index 2 to 1, and a new TWO goes to the end. dim_make throws on
// type None or a negative size.
TEST_F(DimStore, FindIgnoresCaseAndListKeepsOrder) {
  make("ONE", "BYTE");
  make("two", "BYTE");
  make("Three", "BYTE");
  EXPECT_EQ(dim_find("one"), dim_find("ONE"));
  EXPECT_EQ(dim_find("tHrEe")->name, "THREE");
  EXPECT_EQ(dim_listIndexOf("three"), 2);
  EXPECT_FALSE(dim_find("four"));
  EXPECT_FALSE(dim_add(dim_make("One", TdimType::I16, 1)));  // names are unique without regard to case
  EXPECT_EQ(run("dimdel fl=e name=two"), "0");
  EXPECT_EQ(names(), (std::vector<std::string>{"ONE", "THREE"}));
  EXPECT_EQ(dim_listIndexOf("THREE"), 1);
  make("two", "BYTE");
  EXPECT_EQ(names(), (std::vector<std::string>{"ONE", "THREE", "TWO"}));
  EXPECT_THROW(dim_make("BAD", TdimType::None, 1), std::exception);
  EXPECT_THROW(dim_make("BAD", TdimType::I16, -1), std::exception);
}

// A DIM with TX or RX connected, TX status 2 or RX status 4 is refused with a message and kept.
// Each setting is undone before the next, so each case is checked alone. DELDIM with N= works like
// DIMDEL.
TEST_F(DimStore, DimDelMessagesAndRefusals) {
  make("A", "U32");
  EXPECT_EQ(run("dimdel name=zz"), "0");
  EXPECT_EQ(out.take(), "...error deleting DIM: ZZ no exists\n");
  TdimPtr a = dim_find("A");
  auto busy = [&](auto set, auto clear) {
    set();
    EXPECT_EQ(run("deldim n=a"), "0");
    EXPECT_EQ(out.take(), "...error deleting DIM A. RX/TX process still running or connected.\n");
    EXPECT_TRUE(dim_find("A"));
    clear();
  };
  busy([&] { a->tx().conn = TconnState::on; }, [&] { a->tx().conn = TconnState::off; });
  busy([&] { a->rx().conn = TconnState::on; }, [&] { a->rx().conn = TconnState::off; });
  busy([&] { a->tx().proc.status = 2; }, [&] { a->tx().proc.status = 0; });
  busy([&] { a->rx().proc.status = 4; }, [&] { a->rx().proc.status = 0; });
  // An unknown word gives 1 but the delete still runs; DIMDEL without a name prints nothing.
  EXPECT_EQ(run("dimdel name=a extra"), "1");
  EXPECT_EQ(out.take(), "DIMDEL err.1: parameter \"EXTRA\" not valid.\n...deleting DIM A\n...DIM A:U32 deleted\n");
  EXPECT_FALSE(dim_find("A"));
  EXPECT_EQ(run("dimdel"), "0");
  EXPECT_EQ(out.take(), "");
}

// Deleting only takes the record out of the list: the held pointer keeps it readable, and this
// holder ends as its sole owner.
TEST_F(DimStore, DeletedDimLivesWhileHeld) {
  make("H", "STR", 3);
  TdimVal v;
  v.asStr = "kept";
  ASSERT_TRUE(write("H.1", v));
  TdimPtr held = dim_find("H");
  EXPECT_EQ(run("dimdel fl=e name=h"), "0");
  EXPECT_FALSE(dim_find("H"));
  // The holder still reads the record it holds.
  TdimVal r;
  EXPECT_TRUE(dim_readElem(*held, 1, r));
  EXPECT_EQ(r.asStr, "kept");
  EXPECT_EQ(held.use_count(), 1);
}

// DIMDELALL deletes what it can, reports each refused DIM, and names the ones left at the end.
// Once B is disconnected, DELALLDIM empties the list.
TEST_F(DimStore, DimDelAllEndsAndReportsRefusals) {
  make("A", "I16");
  make("B", "NUV");
  make("C", "STR");
  dim_find("B")->rx().conn = TconnState::on;
  EXPECT_EQ(run("dimdelall"), "0");
  std::string o = out.take();
  EXPECT_NE(o.find("...DIM A:I16 deleted"), std::string::npos);
  EXPECT_NE(o.find("...error deleting DIM B. RX/TX process still running or connected."), std::string::npos);
  EXPECT_NE(o.find("...DIM C:STR deleted"), std::string::npos);
  EXPECT_NE(o.find("...error deleting all DIMs, not deleted: B\n"), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{"B"});
  dim_find("B")->rx().conn = TconnState::off;
  EXPECT_EQ(run("delalldim fl=e"), "0");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(dim_count(), 0u);
}

// LIST with DIMDELALL only lists. With the callback returning 0, an unknown word gives 1 but every
// DIM is deleted.
TEST_F(DimStore, DimDelAllWordsAndBackgroundProcess) {
  make("A", "I16");
  make("B", "R64");
  EXPECT_EQ(run("dimdelall list"), "0");
  std::string o = out.take();
  EXPECT_EQ(o.rfind("2 DIM found\n", 0), 0u) << o;
  EXPECT_EQ(dim_count(), 2u);
  dim_setProcStatusFn(procStatus);
  gProcStatus = 2;
  EXPECT_EQ(run("dimdelall"), "0");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(dim_count(), 2u);
  gProcStatus = 0;
  EXPECT_EQ(run("dimdelall fl=e what"), "1");
  EXPECT_EQ(dim_count(), 0u);
  EXPECT_EQ(run("dimdelall help"), "0");
  EXPECT_EQ(out.take(), interp_helpOf("DIMDELALL") + "\n");
}

// dim_make upper-cases the name, so a record added directly is found, indexed and addressed like
// one made by DIMNEW.
TEST_F(DimStore, RecordsMadeDirectlyKeepUpperCaseNames) {
  ASSERT_TRUE(dim_add(dim_make("low", TdimType::I16, 2)));
  EXPECT_EQ(dim_find("LOW")->name, "LOW");
  EXPECT_EQ(dim_listIndexOf("low"), 0);
  TdimAdrData r = dim_resolveAddress("low.1");
  EXPECT_FALSE(r.invalid);
  EXPECT_EQ(r.listIndex, 0);
  EXPECT_EQ(run("read fl=e low.1"), "0");
}

// dim_removeExact matches the record, not the name: the deleted old A returns false and leaves the
// new STR A in place, and null also returns false.
TEST_F(DimStore, RemoveExactLeavesANewDimOfTheSameName) {
  make("A", "I16");
  TdimPtr old = dim_find("A");
  ASSERT_EQ(run("dimdel fl=e name=a"), "0");
  make("A", "STR");
  EXPECT_FALSE(dim_removeExact(old));
  EXPECT_EQ(dim_find("A")->typeName, "STR");
  EXPECT_TRUE(dim_removeExact(dim_find("A")));
  EXPECT_EQ(dim_count(), 0u);
  EXPECT_FALSE(dim_removeExact(nullptr));
}

// A pointer held across dim_releaseAll stays valid, and the name can be used again.
TEST_F(DimStore, ReleaseAll) {
  make("A", "I16");
  TdimPtr held = dim_find("A");
  dim_releaseAll();
  EXPECT_EQ(dim_count(), 0u);
  EXPECT_FALSE(dim_find("A"));
  EXPECT_EQ(held->name, "A");
  make("A", "BYTE");  // the name is free again
}
