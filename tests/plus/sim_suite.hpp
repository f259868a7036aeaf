#pragma once
// One vSphere simulator for a whole test suite, with the account the Plus
// tests sign in as (a vCenter model, so that file listings and several hosts
// are there).
#include <gtest/gtest.h>

#include <string>

#include "sim/harness.hpp"

namespace km::plus::testing {

inline const std::string kSimUser = "auditor@vsphere.local";
inline const std::string kSimPass = "Kestrel pass 7!";

class SimSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim = new kmtest::Sim({"-model", "vpx", "-user", kSimUser, "-pass", kSimPass});
    ASSERT_TRUE(sim->ready());
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }

  static inline kmtest::Sim* sim = nullptr;
};

}  // namespace km::plus::testing
