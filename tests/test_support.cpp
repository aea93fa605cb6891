#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quillon::test {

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
  std::filesystem::remove_all(path_, ec);
}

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
  if (const char* p = std::getenv("QUILLON_BINARY")) return p;
  return QUILLON_BINARY_PATH;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::map<std::string, std::string>& env) {
  ChildProcess child(argv, cwd, env);
  child.close_stdin();
  ProcessResult r;
  // A hang guard only: these runs end in well under a second.
  auto code = child.wait(std::chrono::seconds(30));
  if (!code) {
    child.signal(SIGKILL);
    code = child.wait(std::chrono::seconds(5));
  }
  r.exit_code = code.value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env, bool pipe_stdout) {
  static int counter = 0;
  auto tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  out_path_ = std::filesystem::temp_directory_path() / ("quillon-child-out-" + tag);
  err_path_ = std::filesystem::temp_directory_path() / ("quillon-child-err-" + tag);
  int in_pipe[2];
  if (pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  int out_pipe[2] = {-1, -1};
  if (pipe_stdout && pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    close(in_pipe[1]);
    int out = pipe_stdout ? out_pipe[1] : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (pipe_stdout) close(out_pipe[0]);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];
  if (pipe_stdout) {
    close(out_pipe[1]);
    stdout_fd_ = out_pipe[0];
  }
}

bool ChildProcess::fill_stdout(std::chrono::steady_clock::time_point deadline) {
  if (stdout_fd_ < 0 || stdout_ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{stdout_fd_, POLLIN, 0};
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

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto lf = stdout_buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, lf + 1);
      stdout_buffer_.erase(0, lf + 1);
      return line;
    }
    if (!fill_stdout(deadline) && (stdout_ended_ || std::chrono::steady_clock::now() >= deadline))
      return std::nullopt;
  }
}

std::string ChildProcess::read_rest(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (stdout_fd_ >= 0 && !stdout_ended_ && std::chrono::steady_clock::now() < deadline) fill_stdout(deadline);
  return std::exchange(stdout_buffer_, {});
}

void ChildProcess::close_stdout() {
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
}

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
  if (stdin_fd_ >= 0 && ::write(stdin_fd_, data.data(), data.size()) < 0) throw std::runtime_error("write stdin");
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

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

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }
std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quillon::test
