#include <gtest/gtest.h>
#include "base/log.h"
TEST(Log, Placeholder) { EXPECT_EQ(0, log_printf(LVL_ERROR, "x\r\n")); }
