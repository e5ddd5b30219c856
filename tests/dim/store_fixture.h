// A clean DIM store with every command attached, output captured.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "interp/subst.h"

class DimStore : public ::testing::Test {
 protected:
  // Brings the shared state to a known start: commands registered, globals reset, the DIM list
  // emptied, no process-status callback, no substitution or symbol table, and any output captured
  // so far thrown away.
  void SetUp() override {
    main_registerAllCommands();
    globals_reset();
    dim_releaseAll();
    dim_setProcStatusFn(nullptr);
    substTable.store(nullptr);
    symbolTable.store(nullptr);
    out.take();
  }
  // Clears what a test may have set on the shared state, so a loaded table or callback never
  // carries over into the next test.
  void TearDown() override {
    dim_setProcStatusFn(nullptr);
    substTable.store(nullptr);
    symbolTable.store(nullptr);
    dim_releaseAll();
  }
  static std::string run(const std::string& line) { return interp_run(line); }
  // Makes a DIM quietly.
  static void make(const std::string& name, const std::string& type, int size = 100) {
    ASSERT_EQ(run("dimnew fl=e name=" + name + " type=" + type + " size=" + std::to_string(size)), "0");
    ASSERT_TRUE(dim_find(name)) << name;
  }
  // Checks the success flag against expectOk, so read(addr, false) asserts that an address is
  // rejected; the value is returned either way.
  static TdimVal read(const std::string& address, bool expectOk = true) {
    TdimVal v;
    EXPECT_EQ(dim_accessElement(address, v, 'R'), expectOk) << address;
    return v;
  }
  static bool write(const std::string& address, const TdimVal& v) {
    TdimVal copy = v;
    return dim_accessElement(address, copy, 'W');
  }
  static std::string text(const std::string& address, const std::string& typeSpec = "") {
    std::string r;
    dim_readValueText(r, address, typeSpec);
    return r;
  }
  OutCapture out;
};
