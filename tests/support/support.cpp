#include "support.hpp"
#include "tied_child.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

TestHome::TestHome()
{
    auto pattern = (fs::temp_directory_path() / "kest-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    m_root = pattern;
    fs::create_directories(home());
    fs::create_directories(client_data_dir());
}

TestHome::~TestHome()
{
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

std::map<std::string, std::string> TestHome::environment() const
{
    return {
        {"HOME", home().string()},
        {"XDG_DATA_HOME", (home() / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home() / ".config").string()},
        {"XDG_CACHE_HOME", (home() / ".cache").string()},
        {"GW_CLIENT_DATA_DIR", client_data_dir().string()},
        {"GW_DATA_DIR", gw_data_dir().string()},
        {"NO_COLOR", "1"},
    };
}

namespace {

std::vector<std::string> merged_environment(std::map<std::string, std::string> const& extra)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (auto const& [k, v] : extra)
        env.insert_or_assign(k, v);
    std::vector<std::string> out;
    for (auto const& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> const& env, fs::path const& output)
{
    auto env_strings = merged_environment(env);
    auto env_ptrs = pointers(env_strings);
    auto argv_ptrs = pointers(argv);
    kest_testing::ChildSetup setup;
    setup.search_path = true;
    setup.open(0, "/dev/null", O_RDONLY);
    if (!output.empty())
        setup.open(1, output.string(), O_WRONLY | O_CREAT | O_APPEND).dup(1, 2);
    pid_t pid = kest_testing::spawn_tied(argv_ptrs.data(), env_ptrs.data(), setup);
    if (pid > 0)
        m_pid = pid;
}

Child::~Child() { kill(); }

std::optional<int> Child::wait(std::chrono::milliseconds limit)
{
    if (m_status || m_pid <= 0)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        auto r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Child::kill()
{
    if (m_pid <= 0 || m_status)
        return;
    ::kill(-m_pid, SIGTERM);
    if (!wait(std::chrono::milliseconds(3000))) {
        ::kill(-m_pid, SIGKILL);
        wait(std::chrono::milliseconds(3000));
    }
}

RunResult run_program(std::vector<std::string> argv, std::map<std::string, std::string> const& env,
    std::chrono::milliseconds limit)
{
    RunResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return result;
    auto env_strings = merged_environment(env);
    auto env_ptrs = pointers(env_strings);
    auto argv_ptrs = pointers(argv);
    kest_testing::ChildSetup setup;
    setup.search_path = true;
    setup.open(0, "/dev/null", O_RDONLY).dup(out_pipe[1], 1).dup(err_pipe[1], 2);
    pid_t pid = kest_testing::spawn_tied(argv_ptrs.data(), env_ptrs.data(), setup);
    int rc = pid > 0 ? 0 : errno;
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            auto n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
}

int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

std::optional<HttpResponse> http_request(std::string const& method, int port, std::string const& path,
    std::string const& body)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(120);
    httplib::Result r = method == "GET" ? client.Get(path)
        : method == "DELETE"             ? client.Delete(path)
                                         : client.Post(path, body, "application/json");
    if (!r)
        return std::nullopt;
    return HttpResponse {r->status, r->body};
}

fs::path built_program(std::string const& name) { return fs::path(KEST_BUILD_DIR) / name; }

AppSession::AppSession(TestHome const& home, std::map<std::string, std::string> extra_env, std::filesystem::path binary,
    bool first_start)
{
    m_port = free_tcp_port();
    auto env = home.environment();
    for (auto const& [k, v] : extra_env)
        env.insert_or_assign(k, v);
    auto log = home.root() / "driver.log";
    m_driver = std::make_unique<Child>(std::vector<std::string> {"dbus-run-session", "--", "WebKitWebDriver",
                                           "--port=" + std::to_string(m_port), "--host=127.0.0.1"},
        env, log);
    eventually([&] {
        auto r = http_request("GET", m_port, "/status");
        return r && r->status == 200;
    }, std::chrono::seconds(20));
    auto program = binary.empty() ? built_program("vozozor_gateway_app") : binary;
    nlohmann::json caps = {
        {"capabilities",
            {{"alwaysMatch",
                {{"webkitgtk:browserOptions",
                    {{"binary", program.string()}, {"args", {"--automation"}}}}}}}},
    };
    auto r = http_request("POST", m_port, "/session", caps.dump());
    if (!r) {
        m_error = "no answer from WebKitWebDriver";
        return;
    }
    auto reply = nlohmann::json::parse(r->body, nullptr, false);
    if (r->status != 200 || reply.is_discarded() || !reply["value"].contains("sessionId")) {
        m_error = "session refused: " + r->body;
        return;
    }
    m_session = reply["value"]["sessionId"].get<std::string>();
    if (first_start)
        return;
    // A fresh profile opens on the setup wizard. The tests start where a user who finished it
    // would: the flag the wizard leaves is written and the page loaded again with it.
    if (!wait_for("return document.readyState === 'complete'", std::chrono::seconds(20))) {
        m_error = "the page did not load";
        return;
    }
    execute("localStorage.setItem('gw.onboarded', 'true'); setTimeout(() => location.reload(), 0);");
    if (!wait_for("return document.readyState === 'complete' && performance.getEntriesByType('navigation')[0]?.type === 'reload'",
            std::chrono::seconds(20)))
        m_error = "the page did not load again";
}

AppSession::~AppSession()
{
    if (!m_session.empty())
        http_request("DELETE", m_port, "/session/" + m_session);
}

nlohmann::json AppSession::command(std::string const& method, std::string const& path, nlohmann::json const& body)
{
    auto r = http_request(method, m_port, "/session/" + m_session + path, body.is_null() ? "{}" : body.dump());
    if (!r)
        return {{"error", "no answer"}};
    auto reply = nlohmann::json::parse(r->body, nullptr, false);
    if (reply.is_discarded())
        return {{"error", "bad reply"}, {"body", r->body}};
    return reply["value"];
}

nlohmann::json AppSession::execute(std::string const& script, nlohmann::json args)
{
    return command("POST", "/execute/sync", {{"script", script}, {"args", std::move(args)}});
}

nlohmann::json AppSession::execute_async(std::string const& script, nlohmann::json args)
{
    return command("POST", "/execute/async", {{"script", script}, {"args", std::move(args)}});
}

std::string AppSession::screenshot_png()
{
    auto value = command("GET", "/screenshot");
    if (!value.is_string())
        return {};
    auto const& text = value.get_ref<std::string const&>();
    std::string out;
    out.reserve(text.size() * 3 / 4);
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto pos = alphabet.find(c);
        if (pos == std::string_view::npos)
            continue;
        buffer = (buffer << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

bool AppSession::wait_for(std::string const& script, std::chrono::milliseconds limit)
{
    return eventually([&] {
        auto v = execute(script);
        return v.is_boolean() && v.get<bool>();
    }, limit);
}

std::unique_ptr<Child> start_gw(TestHome const& home, std::map<std::string, std::string> const& extra_env)
{
    auto env = home.environment();
    for (auto const& [key, value] : extra_env)
        env[key] = value;
    auto daemon = std::make_unique<Child>(
        std::vector<std::string> {built_program("gw").string(), "serve", "--data-dir", home.gw_data_dir().string()}, env,
        home.root() / "gw.log");
    auto const socket = home.gw_data_dir() / "gw.sock";
    if (!eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(30)))
        return nullptr;
    return daemon;
}

bool socket_answers(fs::path const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

GwDaemon::GwDaemon(fs::path data_dir, std::vector<std::string> extra_args, std::map<std::string, std::string> env)
    : m_data_dir(std::move(data_dir))
    , m_extra_args(std::move(extra_args))
    , m_env(std::move(env))
{
}

GwDaemon::~GwDaemon() { kill(); }

bool GwDaemon::start()
{
    kill();
    fs::create_directories(m_data_dir);
    std::vector<std::string> argv {built_program("gw").string(), "serve", "--data-dir", m_data_dir.string()};
    argv.insert(argv.end(), m_extra_args.begin(), m_extra_args.end());
    m_child = std::make_unique<Child>(std::move(argv), m_env, m_data_dir / "serve.log");
    // A generous limit: a loaded machine or a sanitizer build starts it slowly.
    return eventually([&] { return socket_answers(socket()); }, std::chrono::seconds(30));
}

void GwDaemon::kill()
{
    if (!m_child)
        return;
    // At once, as a crash would: the tests that restart it want no goodbye.
    ::kill(-m_child->pid(), SIGKILL);
    m_child->wait(std::chrono::seconds(5));
    m_child.reset();
}

void GwDaemon::install_bundled() const
{
    fs::create_directories(m_data_dir / "bin");
    fs::create_symlink(built_program("gw"), m_data_dir / "bin" / "gw");
}

bool open_view(AppSession& app, nlohmann::json const& view)
{
    app.execute("sessionStorage.setItem('gw.viewHistory.v1', JSON.stringify({ stack: [arguments[0]], index: 0 }));"
                "setTimeout(() => location.reload(), 0);",
        nlohmann::json::array({ view }));
    return app.wait_for("return performance.getEntriesByType('navigation')[0]?.type === 'reload' && document.readyState === 'complete'",
        std::chrono::seconds(30));
}

nlohmann::json create_local_chat(AppSession& app, std::filesystem::path const& folder) { return create_chat(app, "local", folder); }

nlohmann::json create_chat(AppSession& app, std::string const& host_id, std::filesystem::path const& folder)
{
    // Asked again while the machine's connection comes up; the last failure is the answer. The
    // asking ends well within the driver's 30 s limit on a script, which would hide that answer.
    return app.execute_async(R"JS(
        const [hostId, folder, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
        const ipc = window.__KEST_IPC__;
        const page = window.__kestranePageLoad;
        const end = Date.now() + 20000;
        (async () => {
          if (hostId === 'local') await ipc.invoke('host_connect', { hostId });
          let last = 'no answer';
          while (Date.now() < end) {
            try {
              const r = await ipc.invoke('gw_request', { hostId, method: 'session.create',
                params: { workspace_path: folder, agent_id: 'scripted' }, page });
              return done({ id: r.session.id });
            } catch (e) {
              last = typeof e === 'object' ? JSON.stringify(e) : String(e);
              await new Promise(r => setTimeout(r, 100));
            }
          }
          done({ error: 'no session: ' + last });
        })().catch(e => done({ error: String(e) }));
    )JS",
        {host_id, folder.string()});
}

namespace {

std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}

SshMachine::SshMachine(TestHome const& home, std::string label)
    : m_root(home.root() / ("machine-" + lowercase(label)))
    , m_label(std::move(label))
    , m_daemon(m_root / "gw")
{
    using namespace std::chrono_literals;
    if (m_sshd.problem()) {
        m_problem = *m_sshd.problem();
        return;
    }
    fs::create_directories(this->home());
    m_daemon.environment() = {
        {"HOME", this->home().string()},
        {"XDG_DATA_HOME", (this->home() / ".local/share").string()},
        {"XDG_CONFIG_HOME", (this->home() / ".config").string()},
        {"XDG_CACHE_HOME", (this->home() / ".cache").string()},
        {"GW_DATA_DIR", m_daemon.data_dir().string()},
        {"NO_COLOR", "1"},
    };
    if (!m_daemon.start()) {
        m_problem = "the machine's gw serve did not come up in " + m_daemon.data_dir().string();
        return;
    }
    m_daemon.install_bundled();

    // The pairing string names the machine's endpoint. It is made in a folder of its own: the
    // daemon itself then stays off peer-to-peer (there is no relay here), and the app reaches the
    // machine over SSH, as it does first for every machine installed that way.
    auto const made = run_program({built_program("gw").string(), "p2p", "--enable", "--data-dir", (m_root / "pairing").string(),
                                      "--relay-url", "http://127.0.0.1:" + std::to_string(free_tcp_port())},
        {}, 30s);
    std::istringstream lines(made.out);
    std::string line;
    constexpr std::string_view endpoint = "peer-to-peer is on for endpoint ";
    while (std::getline(lines, line)) {
        if (line.starts_with(endpoint))
            m_host_id = "p2p:" + line.substr(endpoint.size());
        else if (line.starts_with("kestranep2p1:"))
            m_pairing = line;
    }
    if (made.exit_code != 0 || m_host_id.size() != 4 + 64 || m_pairing.empty()) {
        m_problem = "gw p2p --enable made no pairing: " + made.out + made.err;
        return;
    }
    auto const hosts_file = home.client_data_dir() / "ssh_hosts.json";
    auto hosts = nlohmann::json::object();
    if (fs::exists(hosts_file))
        hosts = nlohmann::json::parse(std::ifstream(hosts_file), nullptr, false);
    hosts[m_host_id] = {{"alias", "box"}, {"data_dir", m_daemon.data_dir().string()}};
    std::ofstream(hosts_file) << hosts.dump();
}

std::map<std::string, std::string> SshMachine::app_environment() const
{
    char const* path = std::getenv("PATH");
    return {{"PATH", m_sshd.bin().string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

bool SshMachine::add_to(AppSession& app) const
{
    using namespace std::chrono_literals;
    auto const saved = app.execute_async(R"JS(
        const [hostId, label, pairing, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
        window.__KEST_IPC__.invoke('pairing_save', { hostId, pairing }).then(() => {
          let saved = [];
          try { saved = JSON.parse(localStorage.getItem('gw.gateways') ?? '[]'); } catch {}
          saved = (Array.isArray(saved) ? saved : []).filter(g => g?.id !== hostId);
          saved.push({ id: hostId, label, addr: hostId.slice(4), pairedAt: Date.now() });
          localStorage.setItem('gw.gateways', JSON.stringify(saved));
          window.__kestBeforeMachine = true;
          setTimeout(() => location.reload(), 0);
          done(true);
        }, e => done(typeof e === 'object' ? JSON.stringify(e) : String(e)));
    )JS",
        {m_host_id, m_label, m_pairing});
    if (saved != true)
        return false;
    return app.wait_for("return window.__kestBeforeMachine === undefined && document.readyState === 'complete'", 30s);
}

std::string element_id(nlohmann::json const& found)
{
    if (!found.is_object())
        return {};
    for (auto const& [key, value] : found.items()) {
        if (key.rfind("element-6066", 0) == 0 && value.is_string())
            return value.get<std::string>();
    }
    return {};
}

LoopbackSshd::LoopbackSshd(std::map<std::string, std::string> const& session_env)
{
    using namespace std::chrono_literals;
    auto const sshd = fs::path("/usr/sbin/sshd");
    if (!fs::exists(sshd)) {
        m_problem = "no sshd on this machine (openssh-server)";
        return;
    }
    auto const root = m_dir.root();
    auto keygen = [&](char const* key) {
        return run_program({ "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (root / key).string() }, {}, 20s).exit_code == 0;
    };
    if (!keygen("host_key") || !keygen("client_key") || !keygen("stranger_key")) {
        m_problem = "ssh-keygen failed";
        return;
    }
    fs::copy_file(root / "client_key.pub", root / "authorized_keys");
    fs::permissions(root, fs::perms::owner_all);
    m_port = free_tcp_port();
    // sshd takes the first SetEnv line only, so every variable goes on one.
    std::string setenv = "SetEnv \"HOME=" + home().string() + "\"";
    for (auto const& [name, value] : session_env)
        setenv += " \"" + name + "=" + value + "\"";
    std::ofstream(root / "sshd_config") << "ListenAddress 127.0.0.1\nPort " << m_port << "\nHostKey " << (root / "host_key").string()
                                        << "\nAuthorizedKeysFile " << (root / "authorized_keys").string() << "\nPidFile "
                                        << (root / "sshd.pid").string()
                                        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                           "PubkeyAuthentication yes\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                        << setenv << "\n";
    char const* user = std::getenv("USER");
    std::string const login = user && *user ? user : (::getuid() == 0 ? "root" : "");
    {
        std::ofstream out(root / "ssh_config");
        for (auto const& [alias, key] : { std::pair { "box", "client_key" }, std::pair { "refused", "stranger_key" } })
            out << "Host " << alias << "\n  HostName 127.0.0.1\n  Port " << m_port << "\n  User " << login << "\n  IdentityFile "
                << (root / key).string() << "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile "
                << (root / "known_hosts").string() << "\n";
    }
    fs::create_directories(bin());
    std::ofstream(ssh()) << "#!/bin/sh\nexec /usr/bin/ssh -F '" << config().string() << "' \"$@\"\n";
    fs::permissions(ssh(), fs::perms::owner_all);
    // sshd running as root insists on its privilege separation directory.
    if (::getuid() == 0 && !fs::exists("/run/sshd")) {
        std::error_code ignored;
        fs::create_directories("/run/sshd", ignored);
    }
    m_sshd = std::make_unique<Child>(std::vector<std::string> { sshd.string(), "-D", "-e", "-f", (root / "sshd_config").string() },
        std::map<std::string, std::string> {}, root / "sshd.log");
    auto sshd_log = [&] {
        std::ifstream in(root / "sshd.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    bool exited = false;
    bool const logged_in = eventually(
        [&] {
            exited = exited || m_sshd->wait(10ms).has_value();
            return exited || run_program({ ssh().string(), "-o", "BatchMode=yes", "box", "true" }, {}, 10s).exit_code == 0;
        },
        120s);
    if (exited)
        m_problem = "sshd exited: " + sshd_log();
    else if (!logged_in)
        m_problem = "sshd did not let the test's key log in within two minutes: " + sshd_log();
}

namespace {

std::optional<int> parent_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    // The name in parentheses may hold spaces: the fields after it start past the last ')'.
    auto const close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    char state;
    int parent;
    if (!(rest >> state >> parent))
        return std::nullopt;
    return parent;
}

}

std::vector<int> process_tree(int root)
{
    std::map<int, std::vector<int>> children;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto const name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        int const pid = std::stoi(name);
        if (auto parent = parent_of(pid))
            children[*parent].push_back(pid);
    }
    std::vector<int> tree { root };
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (int child : children[tree[i]])
            tree.push_back(child);
    return tree;
}

fs::path program_of(int pid)
{
    std::error_code ec;
    auto path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? fs::path() : path;
}

bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

}
