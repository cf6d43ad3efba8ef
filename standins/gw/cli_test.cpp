/*
 * Runs the command line parser over two tables, one of accepted lines and one of refused lines.
 * The environment is passed in as a value, so the results do not depend on the machine's own
 * GW_DATA_DIR or HOME. Accepted rows check which alternative the variant holds and then its
 * fields; refused rows compare the whole error text.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(CommandLine, ChoosesTheCommandAndTheDataDirectory)
{
    struct Case {
        char const* name;
        std::vector<std::string> args;
        Environment environment;
        std::string command; // "version", "help", "serve" or "pipe"
        std::string data_dir;
        // Rows that leave this out expect an empty object, the parser's own default. The nested
        // braces in the last row build the object {"crlf":true}, not an array.
        nlohmann::json faults = nlohmann::json::object();
    };
    // Together the rows fix the precedence: --data-dir, then GW_DATA_DIR even when empty, then the
    // home directory, then ".".
    Case const cases[] = {
        { "version", { "--version" }, {}, "version", "" },
        { "help", { "--help" }, {}, "help", "" },
        { "serve on GW_DATA_DIR", { "serve" }, { "/srv/gw", "/home/u" }, "serve", "/srv/gw" },
        { "an empty GW_DATA_DIR is the working directory", { "serve" }, { "", "/home/u" }, "serve", "." },
        { "serve under the home directory", { "serve" }, { std::nullopt, "/home/u" }, "serve", "/home/u/.local/share/vozozor-gateway" },
        { "no home directory", { "pipe" }, { std::nullopt, std::nullopt }, "pipe", "./.local/share/vozozor-gateway" },
        { "--data-dir wins over the environment", { "pipe", "--data-dir", "/d" }, { "/srv/gw", "/home/u" }, "pipe", "/d" },
        { "--data-dir=", { "serve", "--data-dir=/e" }, {}, "serve", "/e" },
        { "faults", { "serve", "--faults", R"({"crlf":true})", "--data-dir", "/f" }, {}, "serve", "/f", { { "crlf", true } } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto command = parse_command_line(row.args, row.environment);
        // An ASSERT, because the checks below dereference the result, which is undefined when it
        // holds an error. It ends the whole test, so later rows are not run.
        ASSERT_TRUE(command.has_value()) << command.error();
        if (row.command == "version") {
            EXPECT_TRUE(std::holds_alternative<ShowVersion>(*command));
        } else if (row.command == "help") {
            EXPECT_TRUE(std::holds_alternative<ShowHelp>(*command));
        } else if (row.command == "serve") {
            auto const* serve = std::get_if<ServeOptions>(&*command);
            ASSERT_NE(serve, nullptr);
            // The path is compared as built, without being made absolute, so "." stays ".".
            EXPECT_EQ(serve->data_dir, row.data_dir);
            EXPECT_EQ(serve->faults, row.faults);
        } else {
            auto const* pipe = std::get_if<PipeOptions>(&*command);
            ASSERT_NE(pipe, nullptr);
            EXPECT_EQ(pipe->data_dir, row.data_dir);
        }
    }
}

TEST(CommandLine, RefusesWhatItDoesNotKnow)
{
    struct Case {
        char const* name;
        std::vector<std::string> args;
        char const* error;
    };
    // The two --data-dir rows differ: without a following argument the value is missing, while
    // "--data-dir=" supplies an empty one, and each has its own message.
    Case const cases[] = {
        { "nothing", {}, "no command given" },
        { "an unknown command", { "start" }, "unknown command: start" },
        { "--version with more", { "--version", "now" }, "unknown command: --version" },
        { "faults are for serve only", { "pipe", "--faults", "{}" }, "unknown option for gw pipe: --faults" },
        { "an unknown option", { "serve", "--port", "1" }, "unknown option for gw serve: --port" },
        { "a missing value", { "serve", "--data-dir" }, "--data-dir needs a value" },
        { "an empty directory", { "serve", "--data-dir=" }, "--data-dir needs a directory" },
        { "faults that are not JSON", { "serve", "--faults", "crlf" }, "--faults: not JSON" },
        { "faults with a bad member", { "serve", "--faults", R"({"x":1})" }, "--faults: unknown member `x`" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // An empty environment is enough, since these rows fail before the default directory is
        // worked out.
        auto command = parse_command_line(row.args, {});
        ASSERT_FALSE(command.has_value());
        EXPECT_EQ(command.error(), row.error);
    }
}

} // namespace
} // namespace gw
