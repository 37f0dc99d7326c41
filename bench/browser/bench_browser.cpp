// Browser start and stop times with the real Chromium: five launches, each timed from just
// before the process start until the DevTools endpoint is verified (BootTime), and each Close
// timed until the whole process group is gone. Prints the median beside the limits the program
// works with (start limit 30s; polite stop grace 10s, after which force is used).
//
// The browser never runs as root: started by root, this program runs itself again as the
// unprivileged account "yxtest", or says why it skipped.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "core/format.h"

namespace {

using yx::Duration;
using yx::SteadyClock;

constexpr int kRuns = 5;
constexpr const char* kUser = "yxtest";

std::string fmt(Duration d) {
  return yx::formatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

Duration median(std::vector<Duration> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs this program again as the unprivileged user; its exit status, or -1 when it could not.
int rerunAsUser(int argc, char** argv, const passwd& pw) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<std::string> args = {
      "runuser", "-u", kUser, "--", "env", std::string("HOME=") + pw.pw_dir, self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execvp("runuser", cargs.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(kUser);
    if (!pw) {
      std::printf(
          "bench_browser: skipped: the browser never runs as root, and the account %s "
          "to run it as does not exist\n",
          kUser);
      return 0;
    }
    std::printf("bench_browser: started as root; running the browser as %s\n", kUser);
    int rc = rerunAsUser(argc, argv, *pw);
    if (rc == 126 || rc == 127 || rc < 0) {
      std::printf(
          "bench_browser: skipped: could not run as %s (status %d; can it read this "
          "build directory?)\n",
          kUser, rc);
      return 0;
    }
    return rc;
  }

  std::vector<Duration> boots, stops;
  for (int i = 0; i < kRuns; ++i) {
    yx::browser::LaunchConfig config;
    config.RestrictEgress = true;
    config.ExtraArgs = {"--disable-component-update", "--disable-sync"};
    auto inst = yx::browser::Launch(yx::Context(), config);
    if (!inst) {
      std::printf("bench_browser: launch failed: %s\n", inst.error().message().c_str());
      return 1;
    }
    boots.push_back((*inst)->BootTime());
    auto stopStart = SteadyClock::now();
    auto closed = (*inst)->Close();
    stops.push_back(SteadyClock::now() - stopStart);
    (void)(*inst)->RemoveDataDir();
    if (!closed) {
      std::printf("bench_browser: close failed: %s\n", closed.error().message().c_str());
      return 1;
    }
  }

  auto range = [](const std::vector<Duration>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return "(min " + fmt(*lo) + ", max " + fmt(*hi) + ")";
  };
  std::printf("browser start (BootTime), median of %d: %s %s   limit 30s\n", kRuns,
              fmt(median(boots)).c_str(), range(boots).c_str());
  std::printf("browser stop (Close), median of %d:     %s %s   polite grace 10s, then force\n",
              kRuns, fmt(median(stops)).c_str(), range(stops).c_str());
  return 0;
}
