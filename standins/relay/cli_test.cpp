/*
 * Runs the command-line parser on one full set of options and on a table of argument lists that
 * must fail. The table compares whole error messages, so any change of wording in the parser has
 * to be repeated here.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RelayCommandLine, ReadsWhereToListenAndWhomToAdmit)
{
    auto id = p2p::SecretKey::generate().public_key();
    // The bracketed IPv6 address covers the bracket removal and the split at the last colon. The
    // file named after --admit need not exist, since parsing just stores the path.
    auto line = relay::parse_command_line({ "--listen", "[::1]:3340", "--admit-id", id.to_string(), "--admit", "/tmp/ids",
        "--authority", "relay.test:443", "--ping-interval-ms", "200", "--silence-limit-ms", "900" });
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(line->listen, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 3340));
    EXPECT_EQ(line->admit_ids, std::vector { id });
    EXPECT_EQ(line->admit_file, std::filesystem::path("/tmp/ids"));
    EXPECT_EQ(line->authorities, std::vector<std::string> { "relay.test:443" });
    EXPECT_EQ(line->ping_interval, std::chrono::milliseconds(200));
    EXPECT_EQ(line->silence_limit, std::chrono::milliseconds(900));
}

TEST(RelayCommandLine, RefusesWhatItCannotUse)
{
    auto id = p2p::SecretKey::generate().public_key().to_string();
    // One argument list and the exact message it must produce.
    struct Row {
        std::vector<std::string> args;
        char const* error;
    };
    // Each list carries one mistake, with the options around it valid where the parser would
    // otherwise stop at something else. The values "xyz" and "x1" reach different checks of the id
    // parser, its length rule and its character rule. The lone "--listen" fails for want of a
    // value before the option is looked at.
    for (auto const& row : std::vector<Row> {
             { { "--admit-id", id }, "--listen is required" },
             { { "--listen", "127.0.0.1:1" }, "give --admit FILE or --admit-id ID: a relay admits no one by default" },
             { { "--listen", "localhost:1", "--admit-id", id }, "--listen wants an IP address, not \"localhost\"" },
             { { "--listen", "127.0.0.1:70000", "--admit-id", id }, "--listen wants a port from 0 to 65535, not \"70000\"" },
             { { "--listen", "127.0.0.1", "--admit-id", id }, "--listen wants ADDRESS:PORT, not \"127.0.0.1\"" },
             { { "--listen", "127.0.0.1:1", "--admit-id", "xyz" }, "--admit-id xyz: a base32 text cannot be 3 characters long" },
             { { "--listen", "127.0.0.1:1", "--admit-id", "x1" }, "--admit-id x1: not a base32 character: '1'" },
             { { "--listen", "127.0.0.1:1", "--admit-id", id, "--ping-interval-ms", "0" }, "--ping-interval-ms wants a number of milliseconds, not \"0\"" },
             { { "--listen", "127.0.0.1:1", "--admit-id", id, "--authority", "a b" }, "--authority wants HOST or HOST:PORT, not \"a b\"" },
             { { "--listen", "127.0.0.1:1", "--admit", "a", "--admit", "b" }, "--admit may be given once" },
             { { "--listen", "127.0.0.1:1", "--admit-id", id, "--verbose", "1" }, "unknown option \"--verbose\"" },
             { { "--listen" }, "--listen needs a value" },
         }) {
        // Names the row in a failure, as the rows share the same assertions.
        SCOPED_TRACE(row.error);
        auto line = relay::parse_command_line(row.args);
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error(), row.error);
    }
}

}
