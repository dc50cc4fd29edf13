// Fixture for tests that need an initialised library: initialises it for
// each test and shuts it down afterwards, so every test starts from the
// same state (no images, no contexts).
#pragma once

#include <gtest/gtest.h>

#include "zeva.h"

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS); }
    void TearDown() override { ZEVA_Finalize(); }
};
