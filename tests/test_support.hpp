// Small helpers shared by the tests: temporary directories and running the real binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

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

// Runs a program to its end with closed standard input, in `cwd` (killed after 30 s).
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::map<std::string, std::string>& env = {});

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

// Polls `pred` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace quillon::test
