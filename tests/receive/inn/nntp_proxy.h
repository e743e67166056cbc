/*
 * Sits between a client and a news server on loopback. The constructor binds a listener to a
 * kernel-chosen loopback port and starts an acceptor thread, which spawns one Relay thread per
 * client. Each Relay opens its own connection to the upstream port and passes the greeting on. It
 * then reads client commands line by line: refused ones are answered locally with 430 and
 * recorded, and all others are forwarded, with the status line relayed back and, for codes in
 * HasText, the dot-terminated block after it. The socket list and the refused list are shared
 * under mutex_. The destructor stops the acceptor first, then shuts down every socket so blocked
 * workers return, joins them, and only then closes the descriptors.
 */
#pragma once
// The INN suite's own news proxy: it passes every command of a client to a
// news server and the replies back, except the commands a test refuses,
// which it answers itself with "430 no such article". So a test can make
// the real server look as if it lacked some articles.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamso::test {

class NntpProxy {
 public:
  // Commands for which `refuse` says true are answered with 430.
  NntpProxy(uint16_t upstream, std::function<bool(const std::string& command)> refuse)
      : upstream_(upstream), refuse_(std::move(refuse)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
    sockaddr_in a = Loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Once the destructor shuts the listener down, accept fails or a late connection arrives
        // with stopping_ set; either way the thread ends, closing any socket it was just handed.
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::lock_guard lock(mutex_);
        sockets_.push_back(fd);
        // The client socket is recorded before its worker starts so the destructor can shut it
        // down; workers_ is joined only after the acceptor, so it no longer grows by then.
        workers_.emplace_back([this, fd] { Relay(fd); });
      }
    });
  }
  ~NntpProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Shutting down rather than closing wakes every recv blocked in a worker, while the
      // descriptor numbers stay reserved until the threads are joined.
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int fd : sockets_) ::close(fd);
  }
  uint16_t port() const { return port_; }
  // The commands answered with 430 so far.
  std::vector<std::string> Refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  struct Lines {
    int fd;
    std::string buffer;
    // Yields one line with its CRLF and keeps any extra bytes for the next call; returns false on
    // end of stream or error, dropping a partial line still in the buffer.
    bool Next(std::string& line) {
      for (;;) {
        const size_t end = buffer.find("\r\n");
        if (end != std::string::npos) {
          line = buffer.substr(0, end + 2);
          buffer.erase(0, end + 2);
          return true;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
      }
    }
  };
  static bool Send(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // end the test process.
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Status codes followed by a text block.
  static bool HasText(const std::string& status) {
    for (const char* code : {"100", "101", "215", "220", "221", "222", "224", "225", "230", "231"})
      if (status.starts_with(code)) return true;
    return false;
  }

  // Relay only shuts its two sockets down; closing them is left to the destructor, which holds
  // both in sockets_.
  void Relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(upstream_);
    {
      std::lock_guard lock(mutex_);
      sockets_.push_back(server);
    }
    Lines from_client{client, {}}, from_server{server, {}};
    std::string line;
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        from_server.Next(line) && Send(client, line)) {
      while (from_client.Next(line)) {
        // Strips the CRLF, so refuse_ and Refused() see the bare command, such as "ARTICLE <id>".
        const std::string command = line.substr(0, line.size() - 2);
        if (refuse_(command)) {
          {
            std::lock_guard lock(mutex_);
            refused_.push_back(command);
          }
          if (!Send(client, "430 no such article (proxy)\r\n")) break;
          continue;
        }
        std::string status;
        if (!Send(server, line) || !from_server.Next(status) || !Send(client, status)) break;
        bool ok = true;
        if (HasText(status)) {
          std::string reply;
          // The block is gathered up to the lone dot line and sent in one piece, so if the server
          // closes mid-block none of it reaches the client.
          while ((ok = from_server.Next(line))) {
            reply += line;
            if (line == ".\r\n") break;
          }
          ok = ok && Send(client, reply);
        }
        // QUIT ends the session only after its reply has been relayed.
        if (!ok || command == "QUIT") break;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }

  uint16_t upstream_;
  std::function<bool(const std::string&)> refuse_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::string> refused_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tamso::test
