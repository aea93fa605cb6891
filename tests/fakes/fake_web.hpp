// A scripted web server for tests, reached as the plain-HTTP proxy: it reads one request
// per connection and hands the socket and the request target (absolute form when it is
// used as the proxy) to the script, which writes the answer. It runs on a thread of its
// own, one connection at a time.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon::test {

class FakeWeb {
 public:
  using tcp = boost::asio::ip::tcp;
  using Script = std::function<void(tcp::socket&, const std::string& target)>;

  explicit FakeWeb(Script script)
      : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWeb() {
    stopping_ = true;
    // Wakes the accept with a connection of our own.
    try {
      tcp::socket s(io_);
      s.connect(acceptor_.local_endpoint());
    } catch (...) {
    }
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::asio::streambuf buf;
      boost::asio::read_until(socket, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
      }
      try {
        script_(socket, target);
      } catch (...) {
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  Script script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

inline void send_all(boost::asio::ip::tcp::socket& s, std::string_view bytes) {
  boost::asio::write(s, boost::asio::buffer(bytes.data(), bytes.size()));
}

// A whole answer with Content-Length and Connection: close; `extra` is header lines.
inline std::string answer(std::string_view status_line, std::string_view body, std::string_view extra = {}) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status_line,
                     body.size(), extra, body);
}

}  // namespace quillon::test
