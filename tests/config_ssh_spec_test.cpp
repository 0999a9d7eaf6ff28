/*
 * Tests parse_ssh_spec, which turns a [user@]host[:port] text into an SshSpec of optional user,
 * host and optional port, or into an error message. The accepted table shows trimming, bracket
 * stripping, port parsing and how colons in bare IPv6 hosts are read. The refused table fixes the
 * exact message for each kind of bad input, including which check wins when several apply.
 */
#include "config/ssh_spec.h"

#include <gtest/gtest.h>

namespace {

using kv::SshSpec;

// Builds the expected value in field order user, host, port.
SshSpec spec(std::optional<std::string> user, std::string host, std::optional<uint16_t> port) {
    return SshSpec{std::move(user), std::move(host), port};
}

TEST(SshSpecTest, Parses) {
    struct Case {
        const char* text;
        SshSpec want;
    } cases[] = {
        {" \tme@bastion.example:2222 \n", spec("me", "bastion.example", 2222)},
        {"bastion", spec(std::nullopt, "bastion", std::nullopt)},
        {"my_alias-2", spec(std::nullopt, "my_alias-2", std::nullopt)},
        {"h:+022", spec(std::nullopt, "h", 22)},
        {"h:65535", spec(std::nullopt, "h", 65535)},
        {"[::1]", spec(std::nullopt, "::1", std::nullopt)},
        {"u@[::1]:2222", spec("u", "::1", 2222)},
        {"[fe80::1%eth0]:22", spec(std::nullopt, "fe80::1%eth0", 22)},
        {"[bastion]", spec(std::nullopt, "bastion", std::nullopt)},
        {"::1", spec(std::nullopt, "::1", std::nullopt)},
        {"::", spec(std::nullopt, "::", std::nullopt)},
        {"fe80::1:2222", spec(std::nullopt, "fe80::1:2222", std::nullopt)},
        {"1:2:3:4:5:6:7:8", spec(std::nullopt, "1:2:3:4:5:6:7:8", std::nullopt)},
        {"::ffff:192.0.2.1", spec(std::nullopt, "::ffff:192.0.2.1", std::nullopt)},
        {"1:2:3:4:5:6:1.2.3.4", spec(std::nullopt, "1:2:3:4:5:6:1.2.3.4", std::nullopt)},
        {"192.0.2.1:22", spec(std::nullopt, "192.0.2.1", 22)},
    };
    for (const auto& c : cases) {
        auto r = kv::parse_ssh_spec(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(SshSpecTest, Refuses) {
    // "a@b@host" gets the user message, so the text is split at its last '@' and the user "a@b"
    // fails the character check.
    const std::string chars_user = "ssh user may only contain letters, digits, '.', '-', '_' and ':'";
    const std::string chars_host = "ssh host may only contain letters, digits, '.', '-', '_' and ':'";
    // Appended when a multi-colon host is not a valid IPv6 address; "fe80::1%eth0" is refused
    // bare, though its bracketed form with a port is accepted.
    const std::string bracket = " \xE2\x80\x94 for an IPv6 jump host with a port, bracket it: [::1]:2222";
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {"", "ssh spec is empty \xE2\x80\x94 want [user@]host[:port]"},
        {" \t\xE3\x80\x80", "ssh spec is empty \xE2\x80\x94 want [user@]host[:port]"},
        {"-oProxyCommand=x ssh://h", "ssh spec is [user@]host[:port], not a URL"},
        {"a@b@host", chars_user},
        {"@host", "ssh spec has an empty user"},
        {"me@", "ssh spec has an empty host"},
        {":22", "ssh spec has an empty host"},
        {"[]", "ssh spec has an empty host"},
        {"[]:22", "ssh spec has an empty host"},
        {" [::1 ", "malformed ssh spec [::1"},
        {"[::1]x", "malformed ssh spec [::1]x"},
        {"[::1]:", " is not a port number"},
        {"host:a:b", "malformed ssh spec host:a:b" + bracket},
        {"1:2:3:4:5:6:7:8:9", "malformed ssh spec 1:2:3:4:5:6:7:8:9" + bracket},
        {"1::2::3", "malformed ssh spec 1::2::3" + bracket},
        {"fe80::1%eth0", "malformed ssh spec fe80::1%eth0" + bracket},
        {"::ffff:1.2.3.256", "malformed ssh spec ::ffff:1.2.3.256" + bracket},
        {"host:", " is not a port number"},
        {"host:0", "0 is not a port number"},
        {"host:65536", "65536 is not a port number"},
        {"host:-22", "-22 is not a port number"},
        {"host:+", "+ is not a port number"},
        {"host:2 2", "2 2 is not a port number"},
        {"host:99999999999999999999", "99999999999999999999 is not a port number"},
        {"-me@host:x", "x is not a port number"},
        {"-me@host", "ssh user may not start with '-'"},
        {"-oProxyCommand", "ssh host may not start with '-'"},
        {"b\xC3\xA4stion", chars_host},
        {"bas tion", chars_host},
        {"me@bas;tion", chars_host},
    };
    // A text holding "://" is refused as a URL before any other check. "-me@host:x" reports the
    // port, so the port is checked before the user's leading '-'. An empty port gives a message
    // starting with a space, and 0 and 65536 are refused while 65535 is accepted, so ports run
    // from 1 to 65535.
    for (const auto& c : cases) {
        auto r = kv::parse_ssh_spec(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.want) << c.text;
    }
}

}  // namespace
