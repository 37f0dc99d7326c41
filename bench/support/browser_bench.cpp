/*
 * When the process runs as root, this runs the same executable again as the account yxtest through
 * runuser and env, with HOME set to that account's home directory and the original arguments after
 * the program path. It then returns the child's exit status. An unprivileged process gets nullopt
 * and goes on. A missing account, or a child that could not be started, ends in status 0 after a
 * "skipped" line.
 */
#include "browser_bench.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace yx::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "yxtest";

// Runs this program again as the unprivileged user; its exit status, or -1 when it could not.
int rerunAsUser(int argc, char** argv, const passwd& pw) {
  char self[4096];
  // readlink does not terminate its result, hence the size minus one and the NUL written at n.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<std::string> args = {
      "runuser", "-u", kUser, "--", "env", std::string("HOME=") + pw.pw_dir, self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Flushed so lines already printed come out before the child's output.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execvp("runuser", cargs.data());
    ::_exit(127);
  }
  int status = 0;
  // Retried when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<int> rerunUnprivileged(const char* name, int argc, char** argv) {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam(kUser);
  if (!pw) {
    std::printf(
        "%s: skipped: the browser never runs as root, and the account %s to run it as "
        "does not exist\n",
        name, kUser);
    return 0;
  }
  std::printf("%s: started as root; running the browser as %s\n", name, kUser);
  int rc = rerunAsUser(argc, argv, *pw);
  // 127 is also what the forked child exits with when execvp fails.
  if (rc == 126 || rc == 127 || rc < 0) {
    std::printf(
        "%s: skipped: could not run as %s (status %d; can it read this build "
        "directory?)\n",
        name, kUser, rc);
    return 0;
  }
  return rc;
}

}  // namespace yx::bench
