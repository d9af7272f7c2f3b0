// Result's invariants are checked by the type itself, not by assert: this file is compiled with
// NDEBUG whatever the build, so the death tests show the checks hold in a release build.
#ifndef NDEBUG
#define NDEBUG
#endif

#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace inverter {
namespace {

TEST(ResultDeathTest, InvariantsHoldWithNDEBUG) {
  // "fast" forks without re-running the binary, which a cross build's tests under qemu-user
  // cannot do; ctest runs this test alone in its process, so no other thread is forked with it.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        Result<int> r{Error()};
        (void)r;
      },
      "fatal: Result built from an empty Error");

  const Result<std::string> failed = Errorf("dial tcp {}: connection refused", "127.0.0.1:1");
  EXPECT_DEATH((void)failed.value(), "fatal: value of a failed Result read: dial tcp 127.0.0.1:1: connection refused");
  EXPECT_DEATH((void)failed->size(), "value of a failed Result read");
  EXPECT_DEATH((void)*Result<int>(Errorf("x")), "value of a failed Result read: x");
  EXPECT_DEATH((void)std::string(Result<std::string>(Errorf("moved")).value()), "value of a failed Result read: moved");
}

}  // namespace
}  // namespace inverter
