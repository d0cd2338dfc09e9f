#include <gtest/gtest.h>
TEST(VariableLine, Placeholder) {}
