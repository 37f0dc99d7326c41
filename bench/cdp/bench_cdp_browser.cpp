// CDP client round trips against the real Chromium: "Browser.getVersion" sequentially (p50/p99
// over 2000 calls), and pipelined with 64 commands in flight (calls/s). There is no target for
// these figures: they show what the browser itself adds over the fake peer of bench_cdp.
//
// The browser never runs as root: started by root, this program runs itself again as the
// unprivileged account "yxtest", or says why it skipped.
//
// Usage: bench_cdp_browser [build-dir]   (the argument is accepted and ignored)
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "cdp/cdp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUser = "yxtest";
constexpr int kWarmup = 200;
constexpr int kSequential = 2000;
constexpr int kInFlight = 64;
constexpr int kPipelined = 64 * 300;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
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

int measure(yx::cdp::Client& client) {
  std::atomic<bool> failed{false};
  auto call = [&] {
    auto st = client.Call(yx::Context(), "Browser.getVersion", nullptr, "", nullptr);
    if (!st && !failed.exchange(true)) {
      std::fprintf(stderr, "bench_cdp_browser: %s\n", st.error().message().c_str());
    }
  };

  for (int i = 0; i < kWarmup; ++i) call();
  std::vector<double> samples;
  samples.reserve(kSequential);
  for (int i = 0; i < kSequential && !failed; ++i) {
    auto t0 = Clock::now();
    call();
    samples.push_back(micros(Clock::now() - t0));
  }
  if (failed) return 1;

  // 64 callers, each waiting for its own response, keep 64 commands in flight.
  auto t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kInFlight; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kPipelined / kInFlight && !failed; ++i) call();
    });
  }
  for (auto& t : callers) t.join();
  double rate = kPipelined / std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) return 1;

  std::printf("\"Browser.getVersion\" round trip to the real browser, sequential (%d calls)\n",
              kSequential);
  std::printf("  client Call           p50 %7.1f us   p99 %7.1f us\n", percentile(samples, 0.5),
              percentile(samples, 0.99));
  std::printf("\"Browser.getVersion\", pipelined with %d in flight (%d calls)\n", kInFlight,
              kPipelined);
  std::printf("  client Call           %9.0f calls/s\n", rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(kUser);
    if (!pw) {
      std::printf("bench_cdp_browser: skipped: run as an unprivileged account (%s does not "
                  "exist)\n",
                  kUser);
      return 0;
    }
    std::printf("bench_cdp_browser: started as root; running the browser as %s\n", kUser);
    int rc = rerunAsUser(argc, argv, *pw);
    if (rc == 126 || rc == 127 || rc < 0) {
      std::printf("bench_cdp_browser: skipped: run as an unprivileged account (could not run as "
                  "%s, status %d; can it read this build directory?)\n",
                  kUser, rc);
      return 0;
    }
    return rc;
  }

  yx::browser::LaunchConfig config;
  config.Profile = yx::browser::Desktop();
  config.RestrictEgress = true;
  config.ExtraArgs = {"--disable-component-update", "--disable-sync"};
  auto inst = yx::browser::Launch(yx::Context(), config);
  if (!inst) {
    std::printf("bench_cdp_browser: launch failed: %s\n", inst.error().message().c_str());
    return 1;
  }
  int rc = 1;
  auto conn = yx::cdp::DialWS(yx::Context().withTimeout(20s), (*inst)->WSURL());
  if (!conn) {
    std::printf("bench_cdp_browser: dial failed: %s\n", conn.error().message().c_str());
  } else {
    auto client = yx::cdp::New(std::move(*conn));
    rc = measure(*client);
    (void)client->Close();
  }
  (void)(*inst)->Close();
  (void)(*inst)->RemoveDataDir();
  return rc;
}
