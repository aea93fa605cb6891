/*
 * Support code for the tests: temporary directories and file I/O, child processes with captured
 * output and a hang guard, polling waits, and on Linux rerunning a single test in a private mount
 * namespace with its own hosts file. It also builds a throwaway CA with the openssl tool and
 * provides raw loopback TCP and HTTP clients. ChildProcess sends stdout to a temp file or a pipe
 * and stderr to a temp file, which out() and err() read back. run_process wraps it by closing
 * stdin, waiting, and killing on timeout. rerun_in_private_mount_namespace passes the current
 * namespace id to the rerun copy, which in_private_mount_namespace then compares.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mount.h>
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

// Declared so exec_image can walk the current environment and run_tool can pass it to
// posix_spawnp.
extern char** environ;

namespace quillon::test {

// Tries up to 100 random names and keeps the first one create_directory makes new. An existing
// name returns false and retries; other filesystem errors throw from create_directory itself.
TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / ("quillon-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create temp dir");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

// A missing or unreadable file gives an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::filesystem::path quillon_binary() {
  // QUILLON_BINARY in the environment overrides the built-in path.
  if (const char* p = std::getenv("QUILLON_BINARY")) return p;
  return QUILLON_BINARY_PATH;
}

// Called in the forked child before exec. The parent pid is compared after prctl, so a parent that
// ended before the request still makes the child exit with 127.
void end_with_parent(pid_t parent) {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  // The parent may have ended before the call: then no signal would ever come.
  if (::getppid() != parent) _exit(127);
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  ChildProcess child(argv, cwd, env);
  // Closing stdin at once means any read by the child sees end-of-file instead of waiting for
  // input.
  child.close_stdin();
  ProcessResult r;
  // A hang guard only: these runs end long before it.
  auto code = child.wait(limit);
  // On timeout the child is killed and given five more seconds. If even that wait fails, the exit
  // code is reported as -1.
  if (!code) {
    child.signal(SIGKILL);
    code = child.wait(std::chrono::seconds(5));
  }
  r.exit_code = code.value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// Builds the argv and envp arrays for execve. Each inherited entry whose name drop accepts is left
// out, and extra entries are appended. Pointers are taken only after every string is in place, so
// no later push_back moves a string they point into.
ExecImage exec_image(const std::vector<std::string>& argv, const std::function<bool(std::string_view)>& drop,
                     std::vector<std::string> extra) {
  ExecImage image;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The name is the text before the first '='; an entry without '=' counts as a name in full.
    if (!drop(entry.substr(0, entry.find('=')))) image.env_text.emplace_back(entry);
  }
  for (auto& e : extra) image.env_text.push_back(std::move(e));
  image.arg_text = argv;
  for (auto& e : image.env_text) image.envp.push_back(e.data());
  image.envp.push_back(nullptr);
  for (auto& a : image.arg_text) image.argv.push_back(a.data());
  image.argv.push_back(nullptr);
  return image;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env, bool pipe_stdout) {
  // Combining the pid with the counter keeps output file names distinct across ChildProcess
  // objects in this process and across concurrent test processes.
  static int counter = 0;
  auto tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  out_path_ = std::filesystem::temp_directory_path() / ("quillon-child-out-" + tag);
  err_path_ = std::filesystem::temp_directory_path() / ("quillon-child-err-" + tag);
  std::vector<std::string> extra;
  for (const auto& [k, v] : env) extra.push_back(k + "=" + v);
  auto image = exec_image(
      argv, [&](std::string_view name) { return env.contains(std::string(name)); }, std::move(extra));
  int in_pipe[2];
  if (pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  int out_pipe[2] = {-1, -1};
  if (pipe_stdout && pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  // Taken before fork so the child can compare getppid against it.
  const pid_t parent = ::getpid();
  pid_ = fork();
  if (pid_ == 0) {
    end_with_parent(parent);
    dup2(in_pipe[0], 0);
    close(in_pipe[1]);
    // stdout goes to the pipe when pipe_stdout is set and to the out_path_ file otherwise; stderr
    // always goes to err_path_.
    int out = pipe_stdout ? out_pipe[1] : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (pipe_stdout) close(out_pipe[0]);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // argv[0] is used as a path with no PATH search. A failed chdir or execve ends the child with
    // 127, which wait then reports as the exit code.
    execve(image.argv[0], image.argv.data(), image.envp.data());
    _exit(127);
  }
  // The parent keeps only the write end of stdin and the read end of stdout, so each side sees
  // end-of-file when the other closes.
  close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];
  if (pipe_stdout) {
    close(out_pipe[1]);
    stdout_fd_ = out_pipe[0];
  }
}

// Waits until deadline for pipe data and appends one read of up to 64 KiB. Returns false with no
// pipe, on timeout, or at end. A read of 0 or an error marks the stream ended for good.
bool ChildProcess::fill_stdout(std::chrono::steady_clock::time_point deadline) {
  if (stdout_fd_ < 0 || stdout_ended_) return false;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{stdout_fd_, POLLIN, 0};
  // A deadline already passed is clamped to 0, so poll checks once without blocking.
  if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
  if (n <= 0) {
    stdout_ended_ = true;
    return false;
  }
  stdout_buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// Returns one line including its '\n'. A final fragment without a newline is never returned here
// and stays buffered for read_rest.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto lf = stdout_buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, lf + 1);
      stdout_buffer_.erase(0, lf + 1);
      return line;
    }
    // A failed fill ends the wait only when the stream has ended or the deadline has passed;
    // otherwise the loop tries again.
    if (!fill_stdout(deadline) && (stdout_ended_ || std::chrono::steady_clock::now() >= deadline))
      return std::nullopt;
  }
}

// Returns everything buffered plus whatever arrives before end or deadline, leaving the buffer
// empty.
std::string ChildProcess::read_rest(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (stdout_fd_ >= 0 && !stdout_ended_ && std::chrono::steady_clock::now() < deadline)
    fill_stdout(deadline);
  return std::exchange(stdout_buffer_, {});
}

void ChildProcess::close_stdout() {
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
}

// Kills and reaps a still-running child, then closes both pipes and removes the output files, so
// out() and err() only work before destruction.
ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  close_stdin();
  close_stdout();
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

void ChildProcess::write_stdin(const std::string& data) {
  // Once stdin is closed, writes are silently skipped.
  if (stdin_fd_ >= 0 && ::write(stdin_fd_, data.data(), data.size()) < 0)
    throw std::runtime_error("write stdin");
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

// The reaped status is cached in exit_code_, so later calls return it without calling waitpid on a
// pid already reaped. A death by signal maps to 128 plus the signal number, so SIGKILL gives 137.
// Polls every 5 ms until the deadline.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A zero-limit wait, which also reaps a child that has just ended.
bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }
std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

// Polls pred every 10 ms, evaluating it at least once even with a zero limit. An Error from pred
// counts as not yet and is retried. At the deadline, the message is rethrown as runtime_error only
// if the last try threw; otherwise the result is false.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::optional<std::string> failure;
    try {
      if (pred()) return true;
    } catch (const Error& e) {
      failure = e.render();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (failure)
        throw std::runtime_error("still failing after " + std::to_string(limit.count()) + " ms: " + *failure);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

#ifdef __linux__
namespace {

constexpr const char* kParentMountNs = "QUILLON_TEST_PARENT_MNT_NS";

// The link text identifies the namespace, so equal texts mean the same namespace; nullopt when it
// cannot be read.
std::optional<std::string> mount_ns(const char* proc_path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::optional<std::string> unshare_path() {
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

}  // namespace

// The copy's namespace must differ from its parent's and, where that is readable, from init's:
// a marker inherited by some unrelated process never leads to mounting over the real files.
bool in_private_mount_namespace() {
  const char* parent = std::getenv(kParentMountNs);
  auto self = mount_ns("/proc/self/ns/mnt");
  if (parent == nullptr || !self || *self == parent) return false;
  auto init = mount_ns("/proc/1/ns/mnt");
  // When init's namespace cannot be read, the comparison with the parent decides alone.
  return !init || *init != *self;
}

// Needs root and the unshare tool. Reruns this binary, filtered to test_name, in a new mount
// namespace with private propagation, putting the current namespace id in kParentMountNs. Returns
// a skip reason instead of a result when it cannot run.
NamespaceRun rerun_in_private_mount_namespace(const std::string& test_name, std::chrono::milliseconds limit) {
  NamespaceRun run;
  if (::geteuid() != 0) {
    run.skipped = "needs root for a private mount namespace";
    return run;
  }
  auto unshare = unshare_path();
  auto self = mount_ns("/proc/self/ns/mnt");
  if (!unshare || !self) {
    run.skipped = "unshare(1) or /proc/self/ns/mnt not available";
    return run;
  }
  TempDir dir;
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  run.result = run_process({*unshare, "-m", "--propagation", "private", exe, "--gtest_filter=" + test_name},
                           dir.path(), {{kParentMountNs, *self}}, limit);
  // A nonzero exit without gtest's RUN banner means unshare or exec failed before the test
  // started, so it counts as a skip, not a failure.
  if (run.result.exit_code != 0 && run.result.out.find("[ RUN      ]") == std::string::npos)
    run.skipped = "unshare -m did not run: " + run.result.err;
  return run;
}

// Skipping is allowed unless CI is exactly "true".
bool namespace_skip_allowed() {
  const char* ci = std::getenv("CI");
  return ci == nullptr || std::string_view(ci) != "true";
}

std::string namespace_run_failure(const NamespaceRun& run) {
  const auto& r = run.result;
  // Success needs exit 0, the single-pass summary, and no SKIPPED anywhere, so an inner test that
  // skipped counts as a failure.
  if (r.exit_code == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos &&
      r.out.find("SKIPPED") == std::string::npos)
    return "";
  return "in the private mount namespace (exit " + std::to_string(r.exit_code) + "):\n" + r.out + r.err;
}

// Bind-mounts the given hosts text over /etc/hosts and an nsswitch.conf naming only files, so host
// lookups in this namespace use just that text.
HostsFileMount::HostsFileMount(const std::string& hosts) {
  // Keep every mount change from propagating anywhere, whatever unshare(1) set up.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error("cannot make the mounts private");
  write_file(dir_ / "hosts", hosts);
  write_file(dir_ / "nsswitch.conf", "hosts: files\n");
  if (::mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount((dir_ / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("cannot bind-mount the hosts file");
}
#endif

void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  auto log = cwd / "tools.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Descriptor 1 is opened first, so duplicating it onto 2 sends stderr to the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed:\n" + read_file(log));
}

// One CA per test process, made on first use in a temporary directory that lasts until the process
// exits.
const TestCa& TestCa::instance() {
  static TempDir dir;
  static TestCa ca(dir.path());
  return ca;
}

TestCa::TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {
  // An existing ca.pem and ca.key pair in dir is reused instead of regenerated.
  if (std::filesystem::exists(dir_ / "ca.pem") && std::filesystem::exists(dir_ / "ca.key")) return;
  run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=quillon test CA"},
           dir_);
}

TestCa::ServerCert TestCa::issue(const std::filesystem::path& out_dir, const std::string& stem,
                                 const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ips) const {
  std::string san = "subjectAltName=";
  bool first = true;
  // exchange returns the old value of first and sets it to false, so only the first entry lacks a
  // leading comma.
  for (const auto& n : dns_names) san += (std::exchange(first, false) ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) san += (std::exchange(first, false) ? "IP:" : ",IP:") + ip;
  ServerCert out{out_dir / (stem + ".pem"), out_dir / (stem + ".key")};
  std::string cn = dns_names.empty() ? ips.at(0) : dns_names.front();
  run_tool({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:P-256",
            "-nodes",
            "-keyout",
            out.key.string(),
            "-out",
            out.cert.string(),
            "-days",
            "1",
            "-subj",
            "/CN=" + cn,
            "-CA",
            ca_file().string(),
            "-CAkey",
            (dir_ / "ca.key").string(),
            "-addext",
            san,
            "-addext",
            "basicConstraints=critical,CA:FALSE"},
           out_dir);
  return out;
}

}  // namespace quillon::test

// ---- Raw HTTP ----
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace quillon::test {

// Blocks SIGTERM and SIGINT in the calling thread so that sigwait in wait() receives them. Threads
// created afterwards inherit the mask; a thread started earlier with them unblocked could take the
// signal by its default action.
StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

// When stdin is a pipe, a detached thread reads until end-of-file or error and then sends SIGTERM.
// Closing the pipe's write end, as ChildProcess::close_stdin does, therefore stops the process
// like a signal. Returns after either signal arrives.
void StopSignals::wait() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    std::thread([] {
      char buf[256];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&set_, &sig);
}

// The port is released on return, so it is only likely to be free when the caller binds it.
int free_tcp_port() {
  auto [fd, port] = listen_on_loopback("free port");
  ::close(fd);
  return port;
}

// Bound but never listening, so connections to port_ are refused for as long as the object holds
// it.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // No SO_REUSEADDR: with it another socket that sets it too could bind the same port.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind a refusing port");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// Binding port 0 lets the kernel choose; getsockname reads back the port it chose. The caller owns
// the returned descriptor.
LoopbackListen listen_on_loopback(const char* what, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(what) + " cannot listen");
  }
  return {fd, ntohs(addr.sin_port)};
}

// Names are compared case-insensitively, and the first matching header wins.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [n, v] : headers)
    if (lower(n) == lower(name)) return v;
  return std::nullopt;
}

RawHttpConnection::RawHttpConnection(int port, const std::string& host) {
  sockaddr_storage storage{};
  socklen_t len;
  // A host containing ':' is taken as IPv6; any other host is taken as IPv4.
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0)
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
}

RawHttpConnection::~RawHttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    // Partial sends loop until every byte is out.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Unlike fill_stdout, a deadline already passed returns false without polling. A recv of 0 or an
// error marks end-of-stream for good.
bool RawHttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Reads up to the blank line that ends the header block. Headers split at their first colon, with
// leading spaces trimmed. HEAD and 1xx replies get no body. With Content-Length, exactly that many
// bytes are taken and any extra is kept for the next reply; without it, the body runs to close or
// deadline.
std::optional<HttpReply> RawHttpConnection::read_reply(bool head_request, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  HttpReply reply;
  std::istringstream head(buffer_.substr(0, end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200 OK"
  if (line.size() < 12) return std::nullopt;
  // Characters 9 to 11 of the status line are the code: "HTTP/1.1 200 OK" gives 200.
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  buffer_.erase(0, end + 4);
  if (head_request || reply.status / 100 == 1) return reply;
  if (auto length = reply.header("Content-Length")) {
    const size_t n = std::stoul(*length);
    while (buffer_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    reply.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  } else {
    // With no length, the body is whatever arrived before the peer closed or the deadline passed;
    // it is returned in either case.
    while (fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

// Any data read while waiting is appended to the buffer. Returns true once recv reports end, or
// false if the deadline comes first.
bool RawHttpConnection::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_)
    if (!fill(deadline)) break;
  return eof_;
}

// A one-shot exchange: the connection closes when conn leaves scope after the reply is read.
std::optional<HttpReply> raw_http_exchange(int port, const std::string& request, bool head_request) {
  RawHttpConnection conn(port);
  if (!conn.send(request)) return std::nullopt;
  return conn.read_reply(head_request);
}

}  // namespace quillon::test
