// The fixture of the LOG tests: the link fixture with DIM P and no settling
// time before records are collected.
#pragma once
#include "links/link_fixture.h"
#include "links/core/rxtx_log.h"

class LogFixture : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    rxtxlog_setSettleMs(0);
    newDim("P");
  }
  void TearDown() override {
    rxtxlog_setSettleMs(1000);
    LinkTest::TearDown();
  }
};
