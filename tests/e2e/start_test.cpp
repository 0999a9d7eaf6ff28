// Starting the full-screen program.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

TEST(E2eStart, BrokenConfigurationLeavesTheTerminalAlone) {
    Scratch scratch;
    // The table header lacks its closing bracket, so reading the configuration fails.
    scratch.config("version = 1\n[[databases]\n");
    Session s(scratch, {});
    auto status = s.wait_exit();
    ASSERT_TRUE(status) << s.screen();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(s.errors().starts_with("kavlin: parsing " + scratch.config_path.string() + ": ")) << s.errors();
    // The alternate-screen escape must be absent from the output, showing the program exits on the
    // parse error before setting up the terminal.
    EXPECT_EQ(s.final_output().find("\x1b[?1049h"), std::string::npos) << "the alternate screen was entered";
}

}  // namespace
}  // namespace kvtest::e2e
