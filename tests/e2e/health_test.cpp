// The health-check tool's tab through the fake tool, and the tool misbehaving:
// hanging past its time-out, printing something that is not its JSON.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

Options shop_options() {
    Options o = options_with(pg_env());
    o.env.push_back({"SHOP_URL", canary_url()});
    return o;
}

TEST(E2eHealthTab, EveryViewThroughTheTool) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    Session s(scratch, shop_options());
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.keys({"2"});
    ASSERT_TRUE(s.wait_for("Blocked sessions")) << "Inspect\n" << s.screen();
    struct Case {
        const char* view;
        const char* shows;
    };
    for (auto c : {Case{"Queries", "select * from orders where id = $1"}, Case{"Indexes", "orders_note_idx"},
                   Case{"Tables", "stock"}, Case{"Why", "checkout slower"}}) {
        s.keys({"Right"});
        EXPECT_TRUE(s.wait_for(c.shows)) << c.view << "\n" << s.screen();
    }
    s.keys({"/"});
    s.type("ask why did checkout get slower?");
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("ASK  grounded on ruvok's findings")) << s.screen();
    EXPECT_TRUE(s.wait_for("The slowest query is the checkout lookup.")) << s.screen();
    bool asked = false;
    for (auto& rec : scratch.ruvok_records())
        asked = asked || rec.find("arg=ask\n") != std::string::npos;
    EXPECT_TRUE(asked);
}

TEST(E2eHealthTab, MalformedOutputIsAnErrorNotACrash) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    scratch.ruvok("stdout={\"server\": [1, 2\n");
    Session s(scratch, shop_options());
    ASSERT_TRUE(s.wait_for("Unavailable · unexpected ruvok output: inspect context: ")) << s.screen();
    EXPECT_TRUE(s.wait_for("○ shop")) << s.screen();
    s.keys({"2"});
    EXPECT_TRUE(s.wait_for(" Inspect ")) << s.screen();
    EXPECT_TRUE(s.running());
}

}  // namespace
}  // namespace kvtest::e2e
