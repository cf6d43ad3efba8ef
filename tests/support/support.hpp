// What the cross-folder tests share: temporary homes, child processes, free ports, and a small
// WebDriver client that drives the real program through WebKitGTK's driver.
//
//   TestHome home;                          // HOME, XDG and client data dirs under a temp folder
//   AppSession app(home);                   // starts WebKitWebDriver and the program under it
//   auto title = app.execute("return document.title");
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A temporary folder removed when the object goes; holds a home for the program under test.
class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(TestHome const&) = delete;
    TestHome& operator=(TestHome const&) = delete;

    std::filesystem::path const& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path client_data_dir() const { return m_root / "client"; }
    std::filesystem::path gw_data_dir() const { return m_root / "gw"; }
    // The environment a program under test runs with: HOME, XDG folders and the data folders here.
    std::map<std::string, std::string> environment() const;

private:
    std::filesystem::path m_root;
};

// A child process with its own process group, killed with the group when the object goes.
class Child {
public:
    // `env` entries are added to (or replace in) this process's environment.
    Child(std::vector<std::string> argv, std::map<std::string, std::string> const& env = {},
        std::filesystem::path const& output = {});
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    int pid() const { return m_pid; }
    // Waits for the exit, at most `limit`; nullopt when it did not exit in time.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void kill();

private:
    int m_pid = -1;
    std::optional<int> m_status;
};

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (at most `limit`) and collects its output.
RunResult run_program(std::vector<std::string> argv, std::map<std::string, std::string> const& env,
    std::chrono::milliseconds limit);

int free_tcp_port();

// Minimal HTTP helpers for loopback test servers and the WebDriver protocol.
struct HttpResponse {
    int status = 0;
    std::string body;
};
std::optional<HttpResponse> http_request(std::string const& method, int port, std::string const& path,
    std::string const& body = {});

// The program under WebKitWebDriver, in a private D-Bus session so that parallel tests do not meet
// each other's single-instance application.
class AppSession {
public:
    // `binary` is the program to drive; the application itself unless a test names another. The page
    // starts as after the setup wizard unless `first_start` asks for a fresh profile's first screen.
    explicit AppSession(TestHome const& home, std::map<std::string, std::string> extra_env = {},
        std::filesystem::path binary = {}, bool first_start = false);
    ~AppSession();

    bool started() const { return !m_session.empty() && m_error.empty(); }
    std::string const& error() const { return m_error; }

    // W3C WebDriver commands on the session.
    nlohmann::json command(std::string const& method, std::string const& path, nlohmann::json const& body = nullptr);
    nlohmann::json execute(std::string const& script, nlohmann::json args = nlohmann::json::array());
    nlohmann::json execute_async(std::string const& script, nlohmann::json args = nlohmann::json::array());
    std::string screenshot_png();
    // Waits until `script` returns true, at most `limit`.
    bool wait_for(std::string const& script, std::chrono::milliseconds limit);

private:
    std::unique_ptr<Child> m_driver;
    int m_port = 0;
    std::string m_session;
    std::string m_error;
};

// Path of a program built next to the test binaries (set by CMake).
std::filesystem::path built_program(std::string const& name);

// The stand-in `gw serve` on the home's gateway data directory, returned once its socket is there;
// null when it did not come within 30 s (a loaded machine starts it slowly). `extra_env` is added
// to the home's environment.
std::unique_ptr<Child> start_gw(TestHome const& home, std::map<std::string, std::string> const& extra_env = {});

// Whether something accepts connections on the unix socket at `path`.
bool socket_answers(std::filesystem::path const& path);

// The stand-in `gw serve` on `data_dir`, from start() until kill() or the object goes. Arguments
// and environment entries are added to the command line and to this process's environment.
class GwDaemon {
public:
    explicit GwDaemon(std::filesystem::path data_dir, std::vector<std::string> extra_args = {},
        std::map<std::string, std::string> env = {});
    ~GwDaemon();
    GwDaemon(GwDaemon const&) = delete;
    GwDaemon& operator=(GwDaemon const&) = delete;

    // Starts it (again) and waits, at most 30 s, until its socket answers; whether it did.
    bool start();
    // Kills it at once (SIGKILL), as a crash would.
    void kill();
    // What the next start() runs with.
    std::map<std::string, std::string>& environment() { return m_env; }
    // Puts the built `gw` at DATA/bin/gw, where an SSH install leaves it.
    void install_bundled() const;

    std::filesystem::path socket() const { return m_data_dir / "gw.sock"; }
    std::filesystem::path const& data_dir() const { return m_data_dir; }

private:
    std::filesystem::path m_data_dir;
    std::vector<std::string> m_extra_args;
    std::map<std::string, std::string> m_env;
    std::unique_ptr<Child> m_child;
};

// sshd on 127.0.0.1 for the current user, with keys made for it: the host "box" of its client
// configuration logs in with the authorized key, "refused" with a key it does not know. Its
// sessions run with HOME in its own folder, so a login shell reads none of the machine user's
// startup files: those can take seconds a command on a loaded machine and turn every login slow.
// problem() says why it could not start (no sshd, or no login within two minutes).
class LoopbackSshd {
public:
    // `session_env` is set in every session beside HOME.
    explicit LoopbackSshd(std::map<std::string, std::string> const& session_env = {});
    LoopbackSshd(LoopbackSshd const&) = delete;
    LoopbackSshd& operator=(LoopbackSshd const&) = delete;

    std::optional<std::string> const& problem() const { return m_problem; }
    int port() const { return m_port; }
    // The client configuration that names "box" and "refused".
    std::filesystem::path config() const { return m_dir.root() / "ssh_config"; }
    // An `ssh` that runs the real client with that configuration, in a folder of its own for PATH.
    std::filesystem::path ssh() const { return bin() / "ssh"; }
    std::filesystem::path bin() const { return m_dir.root() / "bin"; }
    // HOME in its sessions.
    std::filesystem::path home() const { return m_dir.home(); }

private:
    TestHome m_dir;
    int m_port = 0;
    std::unique_ptr<Child> m_sshd;
    std::optional<std::string> m_problem;
};

// Opens `view` ({"kind": "chat", ...} and the like) as the window's navigation does when it comes
// back to it: the view history is set and the page reloaded. Whether the page came back in time.
bool open_view(AppSession& app, nlohmann::json const& view);

// A chat in `folder` on this computer's daemon, made through the page's own bridge (connecting the
// machine first): {"id": ...}, or {"error": ...}.
nlohmann::json create_local_chat(AppSession& app, std::filesystem::path const& folder);
// The same on the machine `host_id`, which the page has connected (or connects at its start).
nlohmann::json create_chat(AppSession& app, std::string const& host_id, std::filesystem::path const& folder);

// A machine other than this computer, for the real window: the stand-in `gw serve` in folders of
// its own, installed over SSH as a user's machine is. The loopback sshd logs in as "box"; the
// daemon's `gw` is at DATA/bin/gw, where an install leaves it; the client's ssh_hosts.json routes
// the machine's host id to "box" and DATA; and add_to() pairs it in the page with a pairing string
// the stand-in's own `gw p2p --enable` printed. The app then dials it over SSH, as it dials every
// machine installed that way. problem() says why it could not be made; sshd_problem() is set
// when that is the loopback sshd (none on this machine, or no login in time), which tests skip on
// as every test of a real sshd does.
class SshMachine {
public:
    SshMachine(TestHome const& home, std::string label);
    SshMachine(SshMachine const&) = delete;
    SshMachine& operator=(SshMachine const&) = delete;

    std::optional<std::string> const& problem() const { return m_problem; }
    std::optional<std::string> const& sshd_problem() const { return m_sshd.problem(); }
    std::string const& host_id() const { return m_host_id; }
    std::string const& label() const { return m_label; }
    // Its user's home, where the daemon runs and shows folders (chats' folders go under it).
    std::filesystem::path home() const { return m_root / "home"; }
    GwDaemon& daemon() { return m_daemon; }
    // What the app's environment needs to reach it: the loopback `ssh` first on PATH.
    std::map<std::string, std::string> app_environment() const;
    // Pairs it in the page as "Pair a machine" does (the pairing handed to the native side, the
    // machine saved under its label), then loads the page again: the page connects its saved
    // machines at every start. Whether the page took it.
    bool add_to(AppSession& app) const;

private:
    std::filesystem::path m_root;
    std::string m_label;
    LoopbackSshd m_sshd;
    GwDaemon m_daemon;
    std::string m_host_id;
    std::string m_pairing;
    std::optional<std::string> m_problem;
};

// The element reference of a WebDriver find-element answer; empty when there is none.
std::string element_id(nlohmann::json const& found);

// `root` and every process below it, however deep, root first.
std::vector<int> process_tree(int root);
// The program a process runs (its /proc/PID/exe); empty when it cannot be read.
std::filesystem::path program_of(int pid);

// Polls `condition` until it holds, at most `limit`; whether it held.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit);

}
