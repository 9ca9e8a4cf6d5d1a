// Test support: a small HTTP/1.1 server on a thread of its own. It answers each
// request on its own connection with the next canned answer (raw bytes, sent in
// pieces when asked) and records what it received, chunked bodies decoded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct http_peer_request {
  std::string head;  // request line and header lines
  std::string body;  // decoded
};

class http_peer {
public:
  // Listen on 127.0.0.1 at `port` (0: any). port() tells which.
  explicit http_peer(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~http_peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  // Queue an answer for a later request. `pieces` > 1 sends it in that many
  // parts with a short pause between them. Without a queued answer a request
  // gets "200 OK" with an empty body.
  void answer(const std::string& raw, int pieces = 1) {
    std::lock_guard guard(mutex_);
    answers_.push_back({raw, pieces, ""});
  }
  // Queue an answer that never ends: `head`, then `piece` again and again
  // until the client closes the connection (or 20 s pass, or the peer
  // stops). endless_sent() tells how many bytes of pieces went out.
  void answer_endless(const std::string& head, const std::string& piece) {
    std::lock_guard guard(mutex_);
    answers_.push_back({head, 1, piece});
  }
  uint64_t endless_sent() const { return endless_sent_; }

  // A whole answer with a Date header and a chunked body.
  static std::string chunked(const std::string& status, const std::string& body, const std::string& date) {
    std::string raw = "HTTP/1.1 " + status + "\r\nDate: " + date + "\r\nTransfer-Encoding: chunked\r\n" +
                      "Connection: close\r\n\r\n";
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", body.size());
    if (!body.empty()) raw += size + body + "\r\n";
    return raw + "0\r\n\r\n";
  }

  // Requests received so far (copies).
  std::vector<http_peer_request> requests() {
    std::lock_guard guard(mutex_);
    return requests_;
  }
  size_t request_count() {
    std::lock_guard guard(mutex_);
    return requests_.size();
  }

private:
  struct canned {
    std::string raw;
    int pieces;
    std::string endless;  // sent after `raw` for ever when not empty
  };

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      close(c);
    }
  }

  // Read until `done(received)` or the peer closes or 5 s pass.
  template <class D>
  static bool read_until(int c, std::string* received, D&& done) {
    for (int waited = 0; !done(*received) && waited < 5000;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        waited += 20;
        continue;
      }
      char chunk[4096];
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      received->append(chunk, static_cast<size_t>(n));
    }
    return done(*received);
  }

  static std::string header_value(const std::string& head, const char* name) {
    std::string lower;
    for (char ch : head) lower += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find(std::string("\r\n") + name + ":");
    if (at == std::string::npos) return "";
    size_t from = at + 3 + strlen(name);
    size_t end = head.find("\r\n", from);
    std::string v = head.substr(from, end - from);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    return v;
  }

  void handle(int c) {
    std::string in;
    if (!read_until(c, &in, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; })) return;
    size_t head_end = in.find("\r\n\r\n") + 4;
    http_peer_request request{in.substr(0, head_end - 2), ""};
    std::string rest = in.substr(head_end);
    if (header_value(request.head, "expect") == "100-continue") send_all(c, "HTTP/1.1 100 Continue\r\n\r\n");
    if (!header_value(request.head, "transfer-encoding").empty()) {
      read_until(c, &rest, [](const std::string& r) { return r.find("0\r\n\r\n") != std::string::npos; });
      for (size_t at = 0;;) {
        size_t line = rest.find("\r\n", at);
        if (line == std::string::npos) break;
        size_t size = strtoul(rest.substr(at, line - at).c_str(), nullptr, 16);
        if (size == 0) break;
        request.body += rest.substr(line + 2, size);
        at = line + 2 + size + 2;
      }
    } else if (std::string length = header_value(request.head, "content-length"); !length.empty()) {
      size_t n = strtoul(length.c_str(), nullptr, 10);
      read_until(c, &rest, [n](const std::string& r) { return r.size() >= n; });
      request.body = rest.substr(0, n);
    }
    canned reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 1, ""};
    {
      std::lock_guard guard(mutex_);
      requests_.push_back(request);
      if (!answers_.empty()) {
        reply = answers_.front();
        answers_.pop_front();
      }
    }
    size_t step = reply.raw.size() / static_cast<size_t>(reply.pieces > 0 ? reply.pieces : 1) + 1;
    for (size_t at = 0; at < reply.raw.size(); at += step) {
      send_all(c, reply.raw.substr(at, step));
      if (reply.pieces > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reply.endless.empty()) send_until_closed(c, reply.endless);
    shutdown(c, SHUT_WR);
  }

  // Send `piece` again and again, without ever blocking for long, until a
  // send fails (the client closed), 20 s pass or the peer stops.
  void send_until_closed(int c, const std::string& piece) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t at = 0;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLOUT, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = send(c, piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      at = (at + static_cast<size_t>(n)) % piece.size();
      endless_sent_ += static_cast<uint64_t>(n);
    }
  }

  static void send_all(int c, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> endless_sent_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::deque<canned> answers_;
  std::vector<http_peer_request> requests_;
};

} // namespace test_support
