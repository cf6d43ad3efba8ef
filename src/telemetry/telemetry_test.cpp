/*
 * Checks the settings file, the status, start-up without an address, and the way from a stack text
 * to a crash event. Tests that touch files work in a temporary directory of their own and give the
 * store a function returning it, so the process-wide store and the user's real data stay out of
 * play. Most cases are rows of a table, with the row's name or line as the trace that tells which
 * one failed. A new store on the same directory stands for the next start of the program.
 */
#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using nlohmann::json;
using telemetry::Settings;
using telemetry::SettingsStore;

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/telemetry-test-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    // Removes everything below as well, so tests may leave files and folders behind.
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string read(std::filesystem::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(std::filesystem::path const& path, std::string_view text) { std::ofstream(path) << text; }

// Checks the shape of a version 4 UUID, not each digit: 36 characters, a hyphen after the first
// eight and the version digit 4 at index 14.
bool is_install_id(std::string const& id) { return id.size() == 36 && id[14] == '4' && id[8] == '-'; }

// Has the shape of a real install id but a fixed value, so a test can tell an id that was kept
// from a newly made one.
std::string const KEPT_ID = "0b5d6c1e-7f4a-4b2c-8d9e-1a2b3c4d5e6f";

TEST(Settings, LoadTellsMissingFromDamaged)
{
    // `keeps_id` means that the id in the file survives the load, otherwise a new one must appear.
    // `rewritten` means that loading writes the file, which happens exactly when an id had to be
    // made.
    struct Row {
        char const* name;
        std::optional<std::string> file; // nothing: no file at all
        bool crash_reports;
        bool usage;
        bool keeps_id;
        bool rewritten;
    };
    // The rows with a damaged file expect both choices off even where the text says true:
    // {"crash_reports": "yes", "usage": true} loses its usage too. An empty id is different: it is
    // a valid string, so the choices beside it are kept and only the id is replaced.
    Row const rows[] = {
        {"no file: the defaults", std::nullopt, true, false, false, true},
        {"only a refusal of crash reports", R"({"crash_reports": false})", false, false, false, true},
        {"all three keys and one more", R"({"usage": true, "crash_reports": true, "install_id": ")" + KEPT_ID
                + R"(", "later": 1})",
            true, true, true, false},
        {"an empty id is replaced", R"({"crash_reports": true, "usage": true, "install_id": ""})", true, true, false, true},
        // A file that cannot be trusted may have held a refusal: crash reports stay off.
        {"not JSON", "crash_reports=false", false, false, false, true},
        {"a value of the wrong type", R"({"crash_reports": "yes", "usage": true})", false, false, false, true},
        {"a key given twice", R"({"crash_reports": false, "crash_reports": true})", false, false, false, true},
        {"text after the object", R"({"crash_reports": true} x)", false, false, false, true},
        {"not an object", R"([true])", false, false, false, true},
        {"a null id", R"({"crash_reports": true, "install_id": null})", false, false, false, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The "client" folder does not exist in the row without a file, so that row also checks
        // that the store creates its directory.
        auto data = dir.path() / "client";
        if (row.file) {
            std::filesystem::create_directories(data);
            write(data / "telemetry.json", *row.file);
        }
        // The lambda refers to `data`, which is declared before the store and so outlives it.
        SettingsStore store([&] { return data; });
        auto loaded = store.get();
        EXPECT_EQ(loaded.crash_reports, row.crash_reports);
        EXPECT_EQ(loaded.usage, row.usage);
        if (row.keeps_id)
            EXPECT_EQ(loaded.install_id, KEPT_ID);
        else
            EXPECT_TRUE(is_install_id(loaded.install_id)) << loaded.install_id;
        // A file with a usable id must stay byte for byte as it was, including the unknown key
        // "later"; any other must now hold exactly what was loaded.
        auto text = read(data / "telemetry.json");
        if (row.rewritten)
            EXPECT_EQ(text, telemetry::settings_text(loaded));
        else
            EXPECT_EQ(text, *row.file);
        // Loaded once: a change of the file is not seen by this process.
        write(data / "telemetry.json", R"({"crash_reports": true, "usage": true})");
        EXPECT_EQ(store.get(), loaded);
    }
}

TEST(Settings, TheFileHoldsTheThreeKeysInOrder)
{
    // Compares the whole text, so a change of indent, key order or final newline fails here.
    EXPECT_EQ(telemetry::settings_text({.crash_reports = false, .usage = true, .install_id = KEPT_ID}),
        "{\n  \"crash_reports\": false,\n  \"usage\": true,\n  \"install_id\": \"" + KEPT_ID + "\"\n}");
}

TEST(Settings, ADamagedFileStaysARefusalAtTheNextStart)
{
    TempDir dir;
    // The text breaks off inside a value, as after an interrupted write.
    write(dir.path() / "telemetry.json", "{\"crash_reports\": fal");
    Settings first = SettingsStore([&] { return dir.path(); }).get();
    // The first store has replaced the broken text by a valid refusal with a new id. Equality
    // includes that id, so this passes only if the second store read it from the file and did not
    // refuse a second time with another id.
    Settings next = SettingsStore([&] { return dir.path(); }).get();
    EXPECT_FALSE(first.crash_reports);
    EXPECT_EQ(next, first);
}

TEST(Settings, AnUnreadableFileIsARefusalKeptInMemory)
{
    TempDir dir;
    // A folder where the file should be: it cannot be read, nor written over.
    std::filesystem::create_directories(dir.path() / "telemetry.json");
    SettingsStore store([&] { return dir.path(); });
    auto loaded = store.get();
    EXPECT_FALSE(loaded.crash_reports);
    EXPECT_TRUE(is_install_id(loaded.install_id));
    // The id could not be saved, so only the cache can give the same one twice; loading again
    // would make a new id.
    EXPECT_EQ(store.get().install_id, loaded.install_id);
}

TEST(Settings, SetReplacesOnlyWhatIsGivenAndAlwaysWrites)
{
    TempDir dir;
    SettingsStore store([&] { return dir.path(); });
    // Loads the defaults and creates the id that each later change has to carry along.
    auto first = store.get();

    auto usage_on = store.set(std::nullopt, true);
    ASSERT_TRUE(usage_on) << usage_on.error();
    // Only usage was given, so crash reports keep their default and the id stays.
    EXPECT_EQ(*usage_on, (Settings {.crash_reports = true, .usage = true, .install_id = first.install_id}));
    EXPECT_EQ(read(dir.path() / "telemetry.json"), telemetry::settings_text(*usage_on));

    // Without any choice the file is still written whole again.
    write(dir.path() / "telemetry.json", "{}");
    auto same = store.set(std::nullopt, std::nullopt);
    ASSERT_TRUE(same);
    // The "{}" put into the file has no effect, because a change starts from the cached settings
    // and not from the file.
    EXPECT_EQ(*same, *usage_on);
    EXPECT_EQ(read(dir.path() / "telemetry.json"), telemetry::settings_text(*usage_on));

    // false is a choice of its own, distinct from no value, so both settings must really change.
    auto refused = store.set(false, false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(store.get(), (Settings {.crash_reports = false, .usage = false, .install_id = first.install_id}));
}

TEST(Settings, AFailedWriteChangesNothing)
{
    TempDir dir;
    auto data = dir.path() / "client";
    SettingsStore store([&] { return data; });
    // Fills the cache and creates the folder, so that `before` is what must survive both failures.
    auto before = store.get();

    // The data directory becomes a file: nothing can be written below it.
    std::filesystem::remove_all(data);
    write(data, "not a folder");
    // Fails while creating the directory, before any attempt to write the file.
    auto failed = store.set(false, true);
    ASSERT_FALSE(failed);
    // The prefix comes from the store and the rest from the system error, here ENOTDIR, which is
    // 20.
    EXPECT_EQ(failed.error(), "saving telemetry.json: Not a directory (os error 20)");
    EXPECT_EQ(store.get(), before);

    // The file itself a folder: the write is refused there.
    std::filesystem::remove(data);
    // Now the directory is fine and the write itself has to fail. The inner folder keeps
    // telemetry.json from being an empty directory.
    std::filesystem::create_directories(data / "telemetry.json" / "x");
    failed = store.set(false, true);
    ASSERT_FALSE(failed);
    // Only the prefix is compared, so the test does not depend on which step of the write reports
    // the error.
    EXPECT_TRUE(failed.error().starts_with("saving telemetry.json: ")) << failed.error();
    EXPECT_EQ(store.get(), before);
}

TEST(State, FollowsTheBuildValues)
{
    // Neither choice has its default value, so a status that ignored the settings would fail in
    // each row.
    Settings const settings {.crash_reports = false, .usage = true, .install_id = KEPT_ID};
    struct Row {
        char const* name;
        telemetry::Config config;
        bool available;
        std::optional<telemetry::UsageConfig> usage;
    };
    // The rows show that the address and the key work independently, each enabling its own service
    // only. In the last one the host " / " is trimmed to "/", then to nothing, so the default host
    // is used and loses its own final slash.
    Row const rows[] = {
        {"nothing built in", {}, false, std::nullopt},
        {"white space is nothing", {.crash_report_dsn = " \t", .analytics_key = "  "}, false, std::nullopt},
        {"an address", {.crash_report_dsn = " https://k@o.example/1 "}, true, std::nullopt},
        {"a key and a host", {.analytics_key = " phc_key ", .analytics_host = " https://eu.i.example.com/// "}, false,
            telemetry::UsageConfig {"phc_key", "https://eu.i.example.com"}},
        {"a key without a host", {.analytics_key = "phc_key", .analytics_host = " / ", .default_analytics_host = "https://d.example/"},
            false, telemetry::UsageConfig {"phc_key", "https://d.example"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(telemetry::state_of(settings, row.config),
            (telemetry::TelemetryState {.crash_reports = false, .usage = true, .crash_reports_available = row.available,
                .usage_config = row.usage, .install_id = KEPT_ID}));
    }
}

TEST(State, JsonTextKeepsItsKeysInOrder)
{
    // usage_config is left unset and must appear as null, not be missing, so the page finds the
    // same five keys each time.
    telemetry::TelemetryState state {.crash_reports = true, .usage = false, .install_id = KEPT_ID};
    EXPECT_EQ(state.json_text(), R"({"crash_reports":true,"usage":false,"crash_reports_available":false,"usage_config":null,"install_id":")"
            + KEPT_ID + R"("})");
    state.usage_config = telemetry::UsageConfig {"k", "https://h"};
    // Parsed before comparing, so this checks the two values but not the order of the inner keys.
    EXPECT_EQ(json::parse(state.json_text())["usage_config"], (json {{"key", "k"}, {"host", "https://h"}}));
}

TEST(Init, WithoutAnAddressNothingStartsAndNothingIsRead)
{
    // The environment variable points the client data directory at this folder, so a settings file
    // written by mistake would show up here.
    TempDir dir;
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
    // Three blanks count as no address, so init() returns before it loads any settings.
    auto guard = telemetry::init({.crash_report_dsn = "   ", .app_version = "0.1.1"});
    ::unsetenv("GW_CLIENT_DATA_DIR");
    EXPECT_EQ(guard, nullptr);
    EXPECT_FALSE(gw_telemetry::ACTIVE);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "telemetry.json"));
    // Reports are dropped without a trace: there is no client to take them.
    telemetry::report_error("Error", "boom", std::nullopt, false);
    // Asks the client directly, past the check in report_error(), and it must refuse the event as
    // well by giving no value.
    EXPECT_EQ(gw_telemetry::capture_event(json {{"message", "m"}}), std::nullopt);
}

TEST(StackLine, ParsesTheFormsOfScriptEngines)
{
    struct Row {
        char const* line;
        std::optional<telemetry::JsFrame> frame;
    };
    // Ten characters over the limit for function names, so the cut is visible.
    std::string const long_name(130, 'f');
    // In "at ::1:2" the last two colons separate the numbers, which leaves ":" as the file. The
    // number 18446744073709551615 is the largest that fits in 64 bits and is accepted, while the
    // next one is refused. In "a.js::2" the line number is empty, in "a.js:1" a colon is missing,
    // and "++2" still has a plus after the first is removed.
    Row const rows[] = {
        {"at render (app.js:12:5)", telemetry::JsFrame {"app.js", 12, 5, "render"}},
        {"render@app.js:12:5", telemetry::JsFrame {"app.js", 12, 5, "render"}},
        {"at app.js:3:9", telemetry::JsFrame {"app.js", 3, 9, std::nullopt}},
        {"@app.js:3:9", telemetry::JsFrame {"app.js", 3, 9, std::nullopt}},
        {"   at X.y (kestrane://localhost/assets/index-a1.js:1:2)  ", telemetry::JsFrame {"kestrane://localhost/assets/index-a1.js", 1, 2, "X.y"}},
        {"at async Promise.all (http://h:1420/a.js:+7:+8)", telemetry::JsFrame {"http://h:1420/a.js", 7, 8, "async Promise.all"}},
        // The last " (" decides, whatever the brackets around it.
        {"at f (a (b).js:1:2))", telemetry::JsFrame {"b).js", 1, 2, "f (a"}},
        {"at ::1:2", telemetry::JsFrame {":", 1, 2, std::nullopt}},
        {"at :1:2", telemetry::JsFrame {"", 1, 2, std::nullopt}},
        {"at big (a.js:18446744073709551615:0)", telemetry::JsFrame {"a.js", 18446744073709551615ull, 0, "big"}},
        {"at f (a:b:c)", std::nullopt},
        {"at f (a.js:1)", std::nullopt},
        {"at f (a.js:-1:2)", std::nullopt},
        {"at f (a.js:1:+)", std::nullopt},
        {"at f (a.js:1:++2)", std::nullopt},
        {"at f (a.js::2)", std::nullopt},
        {"at f (a.js:18446744073709551616:1)", std::nullopt},
        {"TypeError: x is not a function", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // Compares the optionals as a whole, so a refused line must give no frame, not an empty
        // one.
        EXPECT_EQ(telemetry::parse_js_stack_line(row.line), row.frame);
    }
    auto cut = telemetry::parse_js_stack_line("at " + long_name + " (a.js:1:1)");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->function, std::string(120, 'f'));
}

TEST(PageError, BecomesOneExceptionWithItsFramesOutermostFirst)
{
    std::string const name100(100, 'N');
    std::string frames_late;
    for (int i = 0; i < 50; ++i)
        frames_late += "not a frame\n";
    frames_late += "at late (a.js:1:1)\n";
    // Mixes both line endings and both engine styles. The first line holds the message and gives
    // no frame, and the last has no line break but must still be read.
    std::string const three = "TypeError: boom\r\n    at inner (a.js:3:1)\r\n    at middle (b.js:2:1)\n    outer@c.js:1:1";
    struct Row {
        char const* name;
        std::string error_name;
        std::optional<std::string> stack;
        bool handled;
        json exception;
    };
    // The column is fixed at 1, so the frames in the stack texts here all end in ":1".
    auto frame = [](char const* file, int line, char const* function) {
        return json {{"filename", file}, {"lineno", line}, {"colno", 1}, {"in_app", true}, {"function", function}};
    };
    // The text goes from inner to outer, so the expected list starts with "outer" from c.js. The
    // other rows have no "stacktrace" key at all. The 100-character name is expected with 80, and
    // an empty name as "Error".
    Row const rows[] = {
        {"three frames in the opposite order", "TypeError", three, false,
            {{"type", "TypeError"}, {"value", "boom"}, {"mechanism", {{"type", "webview"}, {"handled", false}}},
                {"stacktrace", {{"frames", {frame("c.js", 1, "outer"), frame("b.js", 2, "middle"), frame("a.js", 3, "inner")}}}}}},
        {"an empty name", "", std::nullopt, true,
            {{"type", "Error"}, {"value", "boom"}, {"mechanism", {{"type", "webview"}, {"handled", true}}}}},
        {"a long name is cut", name100, std::nullopt, false,
            {{"type", std::string(80, 'N')}, {"value", "boom"}, {"mechanism", {{"type", "webview"}, {"handled", false}}}}},
        {"frames after the 50th line are not looked at", "Error", frames_late, false,
            {{"type", "Error"}, {"value", "boom"}, {"mechanism", {{"type", "webview"}, {"handled", false}}}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto event = telemetry::page_error_event(row.error_name, "boom",
            row.stack ? std::optional<std::string_view>(*row.stack) : std::nullopt, row.handled);
        // Compares the complete event, so an additional key, such as an empty stack trace, fails
        // as surely as a missing one.
        EXPECT_EQ(event,
            (json {{"level", "error"}, {"platform", "javascript"}, {"exception", {{"values", {row.exception}}}},
                {"tags", {{"surface", "webview"}}}}))
            << event.dump(2);
    }
}

}
