#include "screencast/encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "browser/browser.h"
#include "core/format.h"
#include "core/sys.h"

extern char** environ;

namespace yx::screencast {

namespace {

// A SIGPIPE raised by a write into a pipe whose reader is gone is directed at the writing thread;
// the writer thread blocks it, so it stays pending there. Taking it keeps the thread clean.
void consumeSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec zero{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

EncoderInput::EncoderInput(int fd, int wake) : fd_(fd), wake_(wake) {}

EncoderInput::~EncoderInput() {
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_);
}

Status EncoderInput::Write(std::string_view data) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (closing_) return fail("write: file already closed");
    writing_ = true;
    fd = fd_;
  }
  Status result;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Ends when the encoder makes room, closes its end, or Close wakes us.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        result = fail("write: " + errnoText(errno));
        break;
      }
      if (fds[1].revents & POLLIN) {
        result = fail("write: file already closed");
        break;
      }
      continue;
    }
    int err = n < 0 ? errno : EIO;
    if (err == EPIPE) consumeSigpipe();
    result = fail("write: " + errnoText(err));
    break;
  }
  {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  idle_.notify_all();
  return result;
}

Status EncoderInput::Close() {
  std::unique_lock lock(mu_);
  if (closing_) return fail("close: file already closed");
  closing_ = true;
  uint64_t one = 1;
  // The eventfd stays readable from now on, so a writer's poll returns at once.
  if (::write(wake_, &one, sizeof one) < 0) {
    // Only a full counter fails, and then it is readable already.
  }
  // A write in progress is non-blocking and gives up at its next poll: this wait is short.
  idle_.wait(lock, [&] { return !writing_; });
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  // After EINTR the descriptor is closed all the same on Linux.
  if (rc != 0 && err != EINTR) return fail("close: " + errnoText(err));
  return {};
}

Result<std::string> resolveBinary(std::string_view binary, std::string_view searchPath) {
  if (binary.find('/') != std::string_view::npos) return std::string(binary);
  // Only absolute entries: a relative one would run whatever the current directory holds.
  if (auto found = browser::lookPath(binary, searchPath)) return *found;
  return fail("exec: " + quote(binary) + ": executable file not found in $PATH");
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InputPipe> makeInputPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // A larger pipe holds a whole frame or more, so the writer is rarely woken mid-image. Best
  // effort: the system may refuse the size.
  (void)::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 20);
  if (::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail("pipe: " + errnoText(errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail("eventfd: " + errnoText(errno));
  return InputPipe{std::move(readEnd),
                   std::make_unique<EncoderInput>(writeEnd.release(), wake.release())};
}

Result<pid_t> spawnEncoder(const std::string& path, const std::vector<std::string>& args,
                           int input) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  std::vector<std::string> envp = browser::scrubEnvironment(inherited);
  // Standard error stays ours: the encoder's own complaints are diagnostics.
  auto pid = browser::spawnInNewGroup(path, std::move(argv), std::move(envp), input, true);
  if (!pid) return fail("fork/exec " + path + ": " + pid.error().message());
  return pid;
}

std::optional<Error> exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return Error::withKind(ExitStatus{code, 0}, "exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = ::sigdescr_np(sig);
    std::string name = descr ? descr : "signal " + std::to_string(sig);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = char(name[0] - 'A' + 'a');
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::withKind(ExitStatus{-1, sig}, std::move(text));
  }
  return Error::withKind(ExitStatus{}, "wait status " + std::to_string(status));
}

}  // namespace yx::screencast
