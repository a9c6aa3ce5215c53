// A test suite that shares one icecast2 server on loopback among its tests.
#pragma once

#include <gtest/gtest.h>

#include "IcecastServer.h"
#include "Prerequisite.h"
#include "Subprocess.h"

class IcecastSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new IcecastServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!ProgramAvailable("icecast2")) PREREQUISITE_MISSING() << "icecast2 is not installed";
    ASSERT_TRUE(server_->Ready()) << server_->Logs();
  }
  static inline IcecastServer* server_ = nullptr;
};
