// Process groups on Linux, each watched by a guard process.
//
// A parent-death signal alone cannot do the guard's job: it reaches only the direct child (not
// the zygotes and renderers the browser forks), and it fires when the *thread* that forked
// exits, not the process. The guard is instead told of our death by the kernel closing our end
// of a socket pair, whatever killed us.
//
// THREAD-SAFETY: the group table is guarded by jobsMu, held only for a lookup, an insertion or a
// removal, never across a system call that waits.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "browser/browser.h"
#include "browser/sys_error.h"
#include "core/format.h"

namespace yx::browser {

const Error ErrNoSuchProcess("no such process");

namespace {

using namespace std::chrono_literals;

struct Guard {
  int fd = -1;  // our end of the socket pair
  pid_t pid = 0;
};

std::mutex jobsMu;
std::unordered_map<pid_t, Guard>& jobs() {  // guarded by jobsMu
  static auto* table = new std::unordered_map<pid_t, Guard>();
  return *table;
}

constexpr char kDisarm = 'D';

// Removes the entry `name` of the directory `parent` and, for a directory, everything under it;
// best effort. Only system calls, for the guard (below): no allocation, no stdio.
void removeTree(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno != EISDIR) return;
  constexpr int kMaxDepth = 64;  // deeper than any browser profile; bounds the stack
  if (depth > kMaxDepth) return;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Removing entries while listing may make a listing skip some: list again until it is empty
  // (or nothing more goes).
  for (int pass = 0; pass < 4; ++pass) {
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
    bool sawEntry = false;
    alignas(dirent64) char buf[4096];
    for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf + off);
        off += d->d_reclen;
        const char* entry = d->d_name;
        if (entry[0] == '.' && (entry[1] == 0 || (entry[1] == '.' && entry[2] == 0))) continue;
        sawEntry = true;
        removeTree(fd, entry, depth + 1);
      }
    }
    if (!sawEntry) break;
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The guard's whole life. It runs in a child forked from a process with other threads, so only
// async-signal-safe calls are allowed here, and no allocation. removeDir: the directory to remove
// once the group is killed (the browser profile holds cookies of every site a session used), or
// null.
[[noreturn]] void runGuard(int fd, const char* removeDir) {
  // Out of our process group, so that a signal aimed at it (a terminal's Ctrl-C, a supervisor
  // killing our group) does not take the guard down with us and leave the browser behind.
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "yx-group-guard", 0, 0, 0);
  if (::chdir("/") != 0) {
    // Only keeps a directory in use; the guard works from anywhere.
  }
  // Holding copies of our sockets would keep them open after we close them.
  if (fd > 0) ::close_range(0, static_cast<unsigned>(fd) - 1, 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);

  pid_t group = 0;
  char buf[sizeof group];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::_exit(0);  // the start failed or we died before naming a group: nothing to guard
    }
  }
  ::memcpy(&group, buf, sizeof group);
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && c == kDisarm) ::_exit(0);
    break;  // end of file: the owner is gone
  }
  if (group > 1) ::kill(-group, SIGKILL);
  if (removeDir) {
    // A member that is still running could write into the directory while it goes. SIGKILL ends
    // them within moments; members nobody collects stay zombies, hence the bound.
    timespec tick{0, 20'000'000};
    for (int i = 0; i < 100 && group > 1 && ::kill(-group, 0) == 0; ++i)
      ::nanosleep(&tick, nullptr);
    removeTree(AT_FDCWD, removeDir, 0);
  }
  ::_exit(0);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Tells the guard its group is over and collects it. The guard exits at once on either the
// disarm byte or end of file.
void releaseGuard(const Guard& g) {
  ::send(g.fd, &kDisarm, 1, MSG_NOSIGNAL);
  ::close(g.fd);
  reap(g.pid);
}

// Whether a process of the group is alive. kill(-group, 0) also counts zombies: members
// orphaned by the leader's death stay zombies until their new parent (the system's init, which
// in a container may reap slowly or never) collects them, and would keep a dead group
// "populated". Without /proc to ask, every member counts as alive.
bool hasLiveMember(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool live = false;
  while (!live) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after its last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    live = pgrp == group && state != 'Z' && state != 'X' && state != 'x';
  }
  ::closedir(proc);
  return live;
}

Result<Guard> startGuard(const std::string& removeDir) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(Error::wrap("browser: creating process-group guard", errnoError(errno)));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(Error::wrap("browser: creating process-group guard", errnoError(e)));
  }
  if (pid == 0) runGuard(fds[1], removeDir.empty() ? nullptr : removeDir.c_str());
  // Also done here, so the guard is out of our group before anyone can signal it there.
  ::setpgid(pid, pid);
  ::close(fds[1]);
  return Guard{fds[0], pid};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A new group led by the child; no blocked signals and default handling of every signal (our
  // ignored SIGPIPE must not leak into the child); standard input from `input` or /dev/null,
  // standard output on /dev/null (ours may be the JSON-RPC channel), standard error ours or
  // /dev/null; no other inherited descriptor.
  int prepare(int input, bool keepStderr) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = 0;
    if ((rc = ::posix_spawnattr_setflags(
             &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) ||
        (rc = ::posix_spawnattr_setpgroup(&attr_, 0)) ||
        (rc = ::posix_spawnattr_setsigmask(&attr_, &none)) ||
        (rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) ||
        (rc = input >= 0
                  ? ::posix_spawn_file_actions_adddup2(&actions_, input, 0)
                  : ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) ||
        (rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) ||
        (rc = keepStderr ? 0 : ::posix_spawn_file_actions_adddup2(&actions_, 1, 2)) ||
        (rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3))) {
      return rc;
    }
    return 0;
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> spawnInNewGroup(const std::string& path, std::vector<std::string> argv,
                              std::vector<std::string> envp, int input, bool keepStderr) {
  auto cArgv = cStrings(argv);
  auto cEnvp = cStrings(envp);
  SpawnSetup setup;
  pid_t pid = 0;
  int rc = setup.prepare(input, keepStderr);
  if (rc == 0) {
    rc = ::posix_spawn(&pid, path.c_str(), &setup.actions_, &setup.attr_, cArgv.data(),
                       cEnvp.data());
  }
  if (rc != 0) return fail(errnoError(rc));
  return pid;
}

Result<pid_t> StartInNewProcessGroup(const Command& cmd) {
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    const char* searchPath = std::getenv("PATH");
    auto found = lookPath(path, searchPath ? searchPath : "");
    if (!found) {
      return fail("exec: " + quote(path) + ": executable file not found in $PATH");
    }
    path = *found;
  }

  auto guard = startGuard(cmd.removeOnOwnerDeath);
  if (!guard) return fail(guard.error());

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto spawned = spawnInNewGroup(path, std::move(argv), cmd.env, -1, false);
  if (!spawned) {
    ::close(guard->fd);  // end of file before a group was named: the guard just exits
    reap(guard->pid);
    return fail(spawned.error());
  }
  const pid_t pid = *spawned;

  if (::send(guard->fd, &pid, sizeof pid, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof pid)) {
    Error err = Error::wrap("browser: arming process-group guard", errnoError(errno));
    ::kill(-pid, SIGKILL);
    reap(pid);
    ::close(guard->fd);
    reap(guard->pid);
    return fail(err);
  }
  {
    std::lock_guard lock(jobsMu);
    jobs()[pid] = *guard;
  }
  return pid;
}

Status signalGroup(pid_t pid, int signal) {
  if (pid <= 1) return fail(ErrNoSuchProcess);
  {
    std::lock_guard lock(jobsMu);
    if (!jobs().contains(pid)) return fail(ErrNoSuchProcess);
  }
  if (::kill(-pid, signal == 9 ? SIGKILL : SIGTERM) != 0) return fail(errnoError(errno));
  return {};
}

bool processGroupExists(pid_t pid) {
  if (pid <= 1) return false;
  {
    std::lock_guard lock(jobsMu);
    if (!jobs().contains(pid)) return false;
  }
  bool exists = ::kill(-pid, 0) == 0 || errno != ESRCH;
  if (exists && !hasLiveMember(pid)) exists = false;
  if (exists) return true;
  Guard g;
  {
    std::lock_guard lock(jobsMu);
    auto it = jobs().find(pid);
    if (it == jobs().end()) return false;  // another caller found it empty first
    g = it->second;
    jobs().erase(it);
  }
  releaseGuard(g);
  return false;
}

Status killProcessGroupUntilExited(pid_t pid, const Signal& leaderExited, Duration terminateGrace,
                                   Duration forceGrace) {
  constexpr auto kPoll = 20ms;
  bool exited = false;
  // True once the leader has been waited for and no member is left; false when until passes.
  auto gone = [&](TimePoint until) {
    for (;;) {
      if (!exited) exited = leaderExited.fired();
      if (exited && !processGroupExists(pid)) return true;
      auto now = SteadyClock::now();
      if (now >= until) return false;
      auto next = std::min<TimePoint>(now + kPoll, until);
      if (exited) {
        std::this_thread::sleep_until(next);
      } else {
        leaderExited.waitUntil(next);  // the leader's exit ends the wait early
      }
    }
  };

  Status termErr = signalGroup(pid, 15);
  if (gone(SteadyClock::now() + terminateGrace)) {
    if (termErr || termErr.error().is(ErrNoSuchProcess)) return {};
    return fail(Error::wrap("browser: signaling process group", termErr.error()));
  }
  Status killErr = signalGroup(pid, 9);
  if (!killErr && !killErr.error().is(ErrNoSuchProcess)) {
    return fail(Error::wrap("browser: killing process group", killErr.error()));
  }
  if (gone(SteadyClock::now() + forceGrace)) return {};
  return fail("browser: process group " + std::to_string(pid) +
              " remained populated after SIGKILL");
}

}  // namespace yx::browser
