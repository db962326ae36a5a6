/*
 * Checks that a registration made by a static object runs its callback once by name, and that an
 * unknown name returns false and runs nothing.
 */
#include "ui/KXPKWindowRegistry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int gShown = 0;
TKXWindowRegistration gRegistration("registry-test-window", [] { ++gShown; });

TEST(KXPKWindowRegistryTest, ARegisteredShowerRunsByItsName) {
  gShown = 0;
  EXPECT_TRUE(KXShowRegisteredWindow("registry-test-window"));
  EXPECT_EQ(gShown, 1);
  EXPECT_FALSE(KXShowRegisteredWindow("no-such-window"));
  EXPECT_EQ(gShown, 1);
}

}  // namespace
