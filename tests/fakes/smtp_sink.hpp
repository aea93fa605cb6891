// A real SMTP server for tests: Debian's aiosmtpd on a free loopback port, with the handler
// in tests/fakes/smtp_sink.py recording each accepted mail into a directory of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quillon::test {

struct ReceivedMail {
  std::string sender;
  std::vector<std::string> recipients;
  std::string data;  // the message as the server received it, dot-stuffing undone
};

class SmtpSink {
 public:
  // Starts aiosmtpd and waits until it accepts connections (another port when one is taken).
  SmtpSink();
  // Stops it by its process id.
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  // The mails received so far, in order.
  std::vector<ReceivedMail> mails() const;
  // Waits until at least `count` mails arrived; returns all of them (fewer on time-out).
  std::vector<ReceivedMail> wait_for(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The server's own output, for a failing test's report.
  std::string log() const;

 private:
  bool launch();
  TempDir dir_;
  std::filesystem::path mail_dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace quillon::test
