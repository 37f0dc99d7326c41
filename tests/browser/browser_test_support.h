// Helpers for the browser tests: private temporary directories, a look at the process table,
// bounded waits, fake browser scripts, a tiny HTTP server standing in for a browser's
// /json/version endpoint, and a child process whose standard output the test reads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/sync.h"
#include "testfs/temp_dir.h"

namespace yx::browser::testing {

using namespace std::chrono_literals;

using ::yx::testing::readFile;
using ::yx::testing::TempDir;

inline void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

// Polls cond every 20 ms until it holds or the limit passes; the last answer.
inline bool waitUntil(const std::function<bool()>& cond, Duration limit) {
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  std::string comm;
  std::string cmdline;  // arguments joined by spaces
};

inline std::vector<ProcInfo> listProcesses() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string base = "/proc/" + std::string(e->d_name);
    std::string stat = readFile(base + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;  // gone meanwhile
    ProcInfo p;
    p.pid = static_cast<pid_t>(pid);
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgid;
    p.cmdline = readFile(base + "/cmdline");
    for (char& c : p.cmdline) {
      if (c == '\0') c = ' ';
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

// Live (not zombie) members of a process group.
inline std::vector<ProcInfo> liveGroupMembers(pid_t pgid) {
  std::vector<ProcInfo> out;
  for (auto& p : listProcesses()) {
    if (p.pgid == pgid && p.state != 'Z') out.push_back(p);
  }
  return out;
}

// Live processes whose command line mentions text (a private directory of the test).
inline std::vector<ProcInfo> liveProcessesMentioning(const std::string& text) {
  std::vector<ProcInfo> out;
  for (auto& p : listProcesses()) {
    if (p.state != 'Z' && p.pid != ::getpid() && p.cmdline.find(text) != std::string::npos) {
      out.push_back(p);
    }
  }
  return out;
}

inline std::string describe(const std::vector<ProcInfo>& procs) {
  std::string out;
  for (auto& p : procs) {
    out += std::to_string(p.pid) + " (" + p.comm + ", pgid " + std::to_string(p.pgid) + ") ";
  }
  return out;
}

// Guards started by this process that have not been collected.
inline std::vector<ProcInfo> ourGuards() {
  std::vector<ProcInfo> out;
  for (auto& p : listProcesses()) {
    if (p.ppid == ::getpid() && p.comm == "yx-group-guard") out.push_back(p);
  }
  return out;
}

// Waits for a child on a thread of its own and fires exited, as the launch's waiter does. A
// child still running when the test ends is killed.
class LeaderWaiter {
 public:
  explicit LeaderWaiter(pid_t pid)
      : pid_(pid), thread_([this, pid] {
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
          exited.fire();
        }) {}
  ~LeaderWaiter() {
    if (!exited.fired()) ::kill(pid_, SIGKILL);
    thread_.join();
  }
  Signal exited;

 private:
  pid_t pid_;
  std::thread thread_;
};

// A child process in a process group of its own whose standard output is read line by line
// with a deadline. Killed (group-wide) and collected on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> ca, ce;
    for (auto& s : a) ca.push_back(s.data());
    ca.push_back(nullptr);
    for (auto& s : e) ce.push_back(s.data());
    ce.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, ca[0], &fa, &attr, ca.data(), ce.data());
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      wait();
    }
    ::close(stdin_);
    ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of output, or nothing at end of output or when the limit passes.
  std::optional<std::string> readLine(Duration limit) {
    auto deadline = SteadyClock::now() + limit;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Collects the child; its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
};

inline std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Stands in for a browser's DevTools HTTP endpoint on 127.0.0.1 (port chosen by the system).
// Every request is answered by the handler, then the connection is closed.
class StubHTTPServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;  // read the request, never answer
  };
  using Handler = std::function<Reply(const std::string& target)>;

  explicit StubHTTPServer(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~StubHTTPServer() {
    ioc_.stop();
    thread_.join();
  }
  StubHTTPServer(const StubHTTPServer&) = delete;
  StubHTTPServer& operator=(const StubHTTPServer&) = delete;

  int port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_.load(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(boost::asio::ip::tcp::socket s, StubHTTPServer* owner)
        : socket(std::move(s)), owner(owner) {}
    void start() {
      auto self = shared_from_this();
      boost::beast::http::async_read(
          socket, buffer, request, [self](boost::beast::error_code ec, size_t) {
            if (ec) return;
            self->owner->requests_++;
            Reply r = self->owner->handler_(std::string(self->request.target()));
            if (r.hang) {
              self->owner->hung_.push_back(self);  // kept open until the server stops
              return;
            }
            self->response.result(r.status);
            self->response.version(11);
            self->response.set(boost::beast::http::field::content_type, "application/json");
            for (auto& [k, v] : r.headers) self->response.set(k, v);
            self->response.body() = r.body;
            self->response.keep_alive(false);
            self->response.prepare_payload();
            boost::beast::http::async_write(
                self->socket, self->response, [self](boost::beast::error_code, size_t) {
                  boost::beast::error_code ignored;
                  self->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
                });
          });
    }
    boost::asio::ip::tcp::socket socket;
    StubHTTPServer* owner;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<Conn>(std::move(s), this)->start();
      accept();
    });
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Conn>> hung_;  // only touched on the server thread
  std::atomic<int> requests_{0};
  std::thread thread_;
};

inline StubHTTPServer::Reply reply(std::string body, unsigned status = 200,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  StubHTTPServer::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

inline StubHTTPServer::Reply hangingReply() {
  StubHTTPServer::Reply r;
  r.hang = true;
  return r;
}

// A /json/version reply naming the given WebSocket URL.
inline StubHTTPServer::Reply versionReply(const std::string& wsURL) {
  return reply(R"({"Browser":"Fake/1.0","Protocol-Version":"1.3","User-Agent":"Fake",)"
               R"("webSocketDebuggerUrl":")" +
               wsURL + "\"}");
}

}  // namespace yx::browser::testing
