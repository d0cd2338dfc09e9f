#include <gtest/gtest.h>
TEST(RunLog, Placeholder) {}
