// Small helpers shared by the tests: temporary directories and running the real binary.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quillon::test {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Path of the built quillon executable.
std::filesystem::path quillon_binary();

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// In a child between fork and exec: the child gets SIGKILL when the thread that forked it
// ends, also when the test process is killed, so no peer outlives its test. `parent` is the
// forking process's id, taken before the fork (a parent gone before the call is seen too).
// Only async-signal-safe calls: usable in a child of a threaded process.
void end_with_parent(pid_t parent);

// Runs a program to its end with closed standard input, in `cwd` (killed after `limit`).
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// What a child is started with, all made before the fork: between fork and exec in a
// threaded process only async-signal-safe calls are sound (setenv or malloc may wait there
// for ever on a lock that another thread held at the fork). The environment is this
// process's less the names `drop` refuses, then `extra` ("NAME=value"); `envp` and `argv`
// point into the texts and end with a null pointer.
struct ExecImage {
  ExecImage() = default;
  ExecImage(ExecImage&&) = default;  // a move keeps the texts where the pointers point
  ExecImage(const ExecImage&) = delete;
  std::vector<std::string> env_text, arg_text;
  std::vector<char*> envp, argv;
};
ExecImage exec_image(const std::vector<std::string>& argv, const std::function<bool(std::string_view)>& drop,
                     std::vector<std::string> extra);

// A running child process whose standard input stays an open pipe until close_stdin();
// standard output and error go to files in `cwd`, or standard output to a pipe that the
// test reads (`pipe_stdout`).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               const std::map<std::string, std::string>& env = {}, bool pipe_stdout = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_stdin(const std::string& data);
  void close_stdin();
  void signal(int sig);
  // Waits up to `limit` for the exit; returns the exit code, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  // With a piped standard output: the next line, LF included, or nullopt when none came
  // within `limit` (or the output ended first).
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Everything up to the end of the output (waits at most `limit`), lines not yet taken
  // by read_line included.
  std::string read_rest(std::chrono::milliseconds limit);
  // Closes the read end: the child's next write fails.
  void close_stdout();
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_buffer_;
  bool stdout_ended_ = false;
  // Reads once what the pipe holds, waiting at most until `deadline`; false when nothing came.
  bool fill_stdout(std::chrono::steady_clock::time_point deadline);
  std::optional<int> exit_code_;
  std::filesystem::path out_path_, err_path_;
};

// Polls `pred` every 10 ms until it holds or `limit` passes. An Error from `pred` (a store
// the program is writing, a peer not up yet) counts as "not yet"; when the last poll before
// the limit still threw, wait_until throws a std::runtime_error with that Error's whole chain.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// For a store or program call outside an EXPECT: an Error it throws reaches the test as a
// std::runtime_error carrying the whole rendered chain (gtest prints only what(), the
// outermost context).
//   auto conn = test::or_fail([&] { return open_store(path); });
template <class F>
decltype(auto) or_fail(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Error& e) {
    throw std::runtime_error(e.render());
  }
}

#ifdef __linux__
// Names from a hosts file of the test's own for the system resolver, seen by the test body and
// every process it starts (the real binary too), and by nothing else: the test re-runs itself
// under `unshare -m`, and only that copy bind-mounts the files over /etc/hosts and
// /etc/nsswitch.conf ("hosts: files", so no DNS server is ever asked). It mounts nothing when it
// cannot be sure the namespace is its own. Use QUILLON_WITH_HOSTS_FILE at the top of a test body.

// True only in the copy of a test that rerun_in_private_mount_namespace started.
bool in_private_mount_namespace();

struct NamespaceRun {
  std::optional<std::string> skipped;  // why the copy could not run (no root, no unshare(1))
  ProcessResult result;
};
// Runs this test executable again with `--gtest_filter=<test_name>` in a private mount namespace
// (killed after `limit`, a hang guard).
NamespaceRun rerun_in_private_mount_namespace(const std::string& test_name,
                                              std::chrono::milliseconds limit = std::chrono::minutes(5));
// False under CI=true, where every test must run: a copy that cannot get its namespace
// there is a failure, not a skip.
bool namespace_skip_allowed();
// The copy's verdict: an empty text when it ran its one test and passed, else what went wrong.
std::string namespace_run_failure(const NamespaceRun& run);

// Inside the private namespace: makes every mount private, then mounts `hosts` (the lines of a
// hosts file) and "hosts: files". Throws std::runtime_error when a mount fails.
class HostsFileMount {
 public:
  explicit HostsFileMount(const std::string& hosts);

 private:
  TempDir dir_;
};
#endif

// Runs a tool found on PATH to its end in `cwd`, its output appended to `cwd`/tools.log;
// throws std::runtime_error with that log when it fails.
void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

// A throwaway certificate authority made with the openssl tool (P-256, valid for a day)
// that signs the TLS fronts of the test peers, so one SSL_CERT_FILE trusts them all.
class TestCa {
 public:
  // The process's CA, made on first use and removed at exit.
  static const TestCa& instance();
  // Takes the CA in `dir` (ca.pem, ca.key) when it is there, else makes one there.
  explicit TestCa(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  struct ServerCert {
    std::filesystem::path cert;  // PEM
    std::filesystem::path key;   // PEM, PKCS#8
  };
  // A server certificate for the DNS names and IP addresses, written as `stem`.pem and
  // `stem`.key into `out_dir`.
  ServerCert issue(const std::filesystem::path& out_dir, const std::string& stem,
                   const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;

 private:
  std::filesystem::path dir_;
};

// The lifetime of a standalone fake program: SIGTERM and SIGINT are blocked when it is made
// (before any thread starts, so every thread inherits the mask), and `wait` returns on either,
// or once standard input is a pipe whose writer has gone (the test that started it ended).
class StopSignals {
 public:
  StopSignals();
  void wait();

 private:
  sigset_t set_;
};

}  // namespace quillon::test

#ifdef __linux__
// In the test's first run: re-runs the test in a private namespace, reports its verdict and
// returns (a skip without root, a failure under CI=true). In that copy: declares `var`, the
// mounted hosts file, and goes on.
#define QUILLON_WITH_HOSTS_FILE(var, hosts)                                                  \
  if (!::quillon::test::in_private_mount_namespace()) {                                      \
    const auto* quillon_info_ = ::testing::UnitTest::GetInstance()->current_test_info();     \
    auto quillon_run_ = ::quillon::test::rerun_in_private_mount_namespace(                   \
        std::string(quillon_info_->test_suite_name()) + "." + quillon_info_->name());        \
    if (quillon_run_.skipped) {                                                              \
      if (!::quillon::test::namespace_skip_allowed())                                        \
        GTEST_FAIL() << *quillon_run_.skipped << " (CI=true: this test must run, not skip)"; \
      GTEST_SKIP() << *quillon_run_.skipped;                                                 \
    }                                                                                        \
    auto quillon_failure_ = ::quillon::test::namespace_run_failure(quillon_run_);            \
    EXPECT_TRUE(quillon_failure_.empty()) << quillon_failure_;                               \
    return;                                                                                  \
  }                                                                                          \
  ::quillon::test::HostsFileMount var(hosts)
#endif

namespace quillon::test {

// A TCP port on 127.0.0.1 that was free a moment ago (another process may take it before
// the caller binds it; callers that start a server retry on "Address already in use").
int free_tcp_port();

// A port on 127.0.0.1 that refuses every connection for as long as this lives: its socket is
// bound and never listens, so no other socket can take the port meanwhile. A port only found
// free, or that of a server that has gone, may have a listener of a test running alongside
// by the time it is tried.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A socket listening on 127.0.0.1 at a port the system chose, and that port; throws
// std::runtime_error("<what> cannot listen") when it cannot.
struct LoopbackListen {
  int fd;
  int port;
};
LoopbackListen listen_on_loopback(const char* what, int backlog = 8);

// One HTTP response as it came over the wire.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // The first header of that name (any letter case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

// A raw HTTP/1.x connection to a loopback server: bytes in, parsed responses out. Reads a
// body by Content-Length (or to the end of the connection without one).
class RawHttpConnection {
 public:
  // `host` is an IPv4 or IPv6 literal.
  explicit RawHttpConnection(int port, const std::string& host = "127.0.0.1");
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  // Sends the bytes; false when the connection refused them.
  bool send(const std::string& bytes);
  // The next response (a HEAD response has no body whatever its Content-Length says);
  // nullopt when the connection ended or `limit` passed before a whole one came.
  std::optional<HttpReply> read_reply(bool head_request = false,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closed the connection within `limit` (bytes still unread count
  // as not closed).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Reads more into buffer_; false at the end of the connection or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<HttpReply> raw_http_exchange(int port, const std::string& request, bool head_request = false);

}  // namespace quillon::test
