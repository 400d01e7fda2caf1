/*
 * Checks that the current process's argument list is not empty and that its first word names the
 * test program's file.
 */
#include "platform/ProcessArguments.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velantrix {
namespace {

TEST(ProcessArguments, StartsWithTheProgram) {
    const auto words = currentProcessArguments();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(std::filesystem::path(words.front()).filename(), "tests_platform");
}

}  // namespace
}  // namespace velantrix
