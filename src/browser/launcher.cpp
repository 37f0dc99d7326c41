/*
 * Turns a LaunchConfig into a running browser. It fills in defaults (the Desktop profile, a
 * discovered executable, a fresh temporary profile directory) and refuses an unsafe sandbox setup
 * before anything is created. It then builds the argument list and a scrubbed environment, starts
 * the browser as a process-group leader and waits for the verified DevTools endpoint. An Instance
 * shares a WaitState with one waiter thread that reaps the browser and fires the exit signal.
 * Closing, and a failed launch, stop the whole group and use that signal to tell when the leader
 * is gone.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "browser/browser.h"
#include "browser/sys_error.h"
#include "core/format.h"

// Read by browserEnvironment, which copies the inherited environment before scrubbing it.
extern char** environ;

namespace yx::browser {

const Error ErrUnsafeSandbox("browser: unsafe sandbox configuration");

namespace {

using namespace std::chrono_literals;

// Handed to waitForCDP as its limit; the caller's context can end the wait sooner.
constexpr Duration kStartLimit = 30s;
constexpr Duration kCloseLimit = 30s;
// Shared by Close and by a failed launch: up to 10 s after SIGTERM, then SIGKILL and up to 5 s
// more.
constexpr Duration kTerminateGrace = 10s;
constexpr Duration kForceGrace = 5s;

// Example: 1080 physical pixels at DPR 2.625 is 411.43, truncated to 411. A negative size
// truncates toward zero. A NaN quotient fails the ">= min" test and so yields the int minimum.
int cssSize(int physical, double dpr) {
  if (dpr == 0) dpr = 1;
  double v = std::trunc(static_cast<double>(physical) / dpr);
  // An absurd profile must not turn into undefined behaviour in the conversion.
  if (!(v >= std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

// stat follows symbolic links, so a link to a regular file counts. The mask 0111 accepts an
// execute bit for owner, group or other.
bool isExecutableFile(const std::string& path, bool needExecBit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !needExecBit || (st.st_mode & 0111) != 0;
}

// The cast to unsigned char keeps toupper defined for bytes above 127.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A TMPDIR that is set but empty counts as unset.
std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// mkdtemp replaces the six X characters in place and creates the directory with mode 0700. A
// failure reports the unreplaced pattern.
Result<std::string> makeProfileDir() {
  std::string pattern = tempDirectory() + "/yx-profile-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error::wrap("mkdir " + pattern, errnoError(errno)));
  }
  // Absolute, so that it can be removed from any working directory (the guard works from "/").
  std::error_code ec;
  if (pattern[0] != '/') pattern = std::filesystem::absolute(pattern, ec).string();
  return pattern;
}

// When a display is given, every inherited DISPLAY entry is dropped first, so the browser sees
// exactly one. Otherwise an inherited DISPLAY passes through unchanged, while Args still adds the
// headless flag.
std::vector<std::string> browserEnvironment(const std::string& display) {
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env = scrubEnvironment(inherited);
  if (!display.empty()) {
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    env.push_back("DISPLAY=" + display);
  }
  return env;
}

}  // namespace

int Profile::CSSWidth() const { return cssSize(PhysicalWidth, DPR); }
int Profile::CSSHeight() const { return cssSize(PhysicalHeight, DPR); }

Profile Desktop() {
  Profile p;
  p.Name = "desktop";
  p.PhysicalWidth = 1280;
  p.PhysicalHeight = 900;
  p.DPR = 1.0;
  return p;
}

// Port 0 lets the browser choose its own port. It writes the port into DevToolsActivePort in the
// user-data directory, where waitForCDP reads it.
std::vector<std::string> LaunchConfig::Args() const {
  std::vector<std::string> a{
      "--remote-debugging-port=0",
      "--user-data-dir=" + UserDataDir,
      "--remote-allow-origins=" + std::string(kCDPOrigin),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-dev-shm-usage",
      "--password-store=basic",
      "--disable-features=Translate,MediaRouter,OptimizationHints",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  if (RestrictEgress) {
    a.insert(a.end(), {"--disable-background-networking", "--disable-quic",
                       "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"});
  }
  // DPR 1 is the browser's own default, so only other scales get a flag, for example
  // "--force-device-scale-factor=2.625".
  if (Profile.DPR != 0 && Profile.DPR != 1) {
    a.push_back("--force-device-scale-factor=" + formatG(Profile.DPR));
  }
  if (!Profile.UserAgent.empty()) a.push_back("--user-agent=" + Profile.UserAgent);
  if (Profile.Mobile) {
    a.insert(a.end(), {"--touch-events=enabled",
                       "--blink-settings=primaryPointerType=2,primaryHoverType=1", "--kiosk"});
    // A mobile profile opens InitialURL as an app window instead of passing it after "--".
    if (!InitialURL.empty()) a.push_back("--app=" + InitialURL);
  }
  // Sized in CSS pixels: the Desktop profile gives "--window-size=1280,900".
  a.push_back("--window-size=" + std::to_string(Profile.CSSWidth()) + "," +
              std::to_string(Profile.CSSHeight()));
  a.push_back("--window-position=0,0");
  if (!ProxyServer.empty()) {
    a.push_back("--proxy-server=" + ProxyServer);
    if (RestrictEgress) a.push_back("--proxy-bypass-list=<-loopback>");
  }
  if (Display.empty()) a.push_back("--headless=new");
  // ExtraArgs follow every fixed flag; they have already passed ValidateSandboxPolicy in Launch.
  a.insert(a.end(), ExtraArgs.begin(), ExtraArgs.end());
  if (!Profile.Mobile && !InitialURL.empty()) {
    // "--" ends option parsing, so a URL that begins with "-" is not read as a flag.
    a.push_back("--");
    a.push_back(InitialURL);
  }
  return a;
}

// An euid of -1 never equals 0, so systems without user ids skip the root check.
Status ValidateSandboxPolicy(std::string_view os, long euid,
                             const std::vector<std::string>& extraArgs) {
  if (os == "linux" && euid == 0) {
    return fail(Error(
        ErrUnsafeSandbox.message() + ": direct Linux Chrome must run as a non-root service user",
        ErrUnsafeSandbox));
  }
  static constexpr std::array<std::string_view, 7> kForbidden = {
      "--no-sandbox",
      "--in-process-gpu",
      "--single-process",
      "--disable-gpu-sandbox",
      "--disable-setuid-sandbox",
      "--disable-namespace-sandbox",
      "--disable-seccomp-filter-sandbox"};
  for (const std::string& arg : extraArgs) {
    // Only the part before "=" is compared, so "--no-sandbox=1" is refused like "--no-sandbox".
    // Names are matched exactly and case-sensitively.
    std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    for (std::string_view f : kForbidden) {
      if (name == f) {
        return fail(
            Error(ErrUnsafeSandbox.message() + ": Chrome argument " + quote(arg) + " is forbidden",
                  ErrUnsafeSandbox));
      }
    }
  }
  return {};
}

std::string_view currentOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// A name that contains "/" is not searched at all and yields nothing.
std::optional<std::string> lookPath(std::string_view name, std::string_view searchPath) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const std::string& dir : splitNonEmpty(searchPath, ':')) {
    // A relative entry would make the result depend on the current directory.
    if (dir.front() != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate, true)) return candidate;
  }
  return std::nullopt;
}

// On Linux and other systems only PATH is searched. The bare fallback "google-chrome" is looked up
// again by StartInNewProcessGroup when the browser is started. Elsewhere the first candidate is
// returned even when it does not exist, so the start error names a concrete path.
std::string discoverBrowser(std::string_view os, std::string_view home,
                            std::string_view searchPath) {
  std::vector<std::string> candidates;
  if (os == "windows") {
    if (!home.empty()) {
      candidates.push_back(std::string(home) +
                           "\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe");
    }
    candidates.push_back("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    candidates.push_back("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
  } else if (os == "darwin") {
    if (!home.empty()) {
      candidates.push_back(std::string(home) +
                           "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    }
    candidates.insert(
        candidates.end(),
        {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
         "/Applications/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
         "/Applications/Chromium.app/Contents/MacOS/Chromium",
         "/Applications/Google Chrome Beta.app/Contents/MacOS/Google Chrome Beta",
         "/Applications/Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary"});
  } else {
    for (const char* name :
         {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
      if (auto found = lookPath(name, searchPath)) return *found;
    }
    return "google-chrome";
  }
  for (const std::string& c : candidates) {
    if (isExecutableFile(c, os != "windows")) return c;
  }
  return candidates.front();
}

// The name is upper-cased before matching, so "aws_region=x" is dropped like "AWS_REGION=x".
// Entries with no "=" or with an empty name are kept unchanged.
std::vector<std::string> scrubEnvironment(const std::vector<std::string>& env) {
  static constexpr std::array<std::string_view, 12> kSecretPrefixes = {
      "YX_",   "KMS_", "NODE_CREDENTIALS", "NODE_TOKEN", "STRIPE_", "SMTP_", "AUTH_TOKEN_SECRET",
      "APNS_", "FCM_", "CLOUDFLARE_",      "AWS_",       "R2_"};
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && eq != 0) {
      std::string name = upper(std::string_view(entry).substr(0, eq));
      bool secret = false;
      for (std::string_view p : kSecretPrefixes) secret = secret || name.starts_with(p);
      if (secret) continue;
    }
    out.push_back(entry);
  }
  return out;
}

Result<std::unique_ptr<Instance>> Launch(const Context& ctx, LaunchConfig config) {
  // The whole profile is replaced, not just its DPR.
  if (config.Profile.DPR == 0) config.Profile = Desktop();
  long euid = static_cast<long>(::geteuid());
  // The check runs before any directory or process exists, so a refusal leaves nothing to clean
  // up.
  if (Status st = ValidateSandboxPolicy(currentOS(), euid, config.ExtraArgs); !st) {
    return fail(st.error());
  }
  if (config.BinaryPath.empty()) {
    const char* home = std::getenv("HOME");
    const char* searchPath = std::getenv("PATH");
    config.BinaryPath =
        discoverBrowser(currentOS(), home ? home : "", searchPath ? searchPath : "");
  }

  bool createdDir = false;
  if (config.UserDataDir.empty()) {
    auto dir = makeProfileDir();
    if (!dir) return fail(Error::wrap("browser: creating profile dir", dir.error()));
    config.UserDataDir = *dir;
    createdDir = true;
  }
  auto removeCreatedDir = [&] {
    if (!createdDir) return;
    std::error_code ec;
    std::filesystem::remove_all(config.UserDataDir, ec);
  };

  // Taken before the process starts; BootTime is measured from here.
  TimePoint start = SteadyClock::now();
  Command cmd{config.BinaryPath, config.Args(), browserEnvironment(config.Display)};
  // A directory of ours goes with the browser even when we are killed.
  if (createdDir) cmd.removeOnOwnerDeath = config.UserDataDir;
  auto pid = StartInNewProcessGroup(cmd);
  if (!pid) {
    removeCreatedDir();
    return fail(Error::wrap("browser: starting " + config.BinaryPath, pid.error()));
  }

  std::unique_ptr<Instance> inst(new Instance(*pid, config.UserDataDir, config.Profile));
  // The waiter starts at once. It reaps the browser and fires Exited, which
  // killProcessGroupUntilExited needs to see that the leader is gone.
  inst->startWait();

  auto endpoint = waitForCDP(ctx, config.UserDataDir, kStartLimit);
  if (!endpoint) {
    // Stopped before the directory goes, so the browser is not writing into it any more.
    (void)killProcessGroupUntilExited(*pid, inst->Exited(), kTerminateGrace, kForceGrace);
    removeCreatedDir();
    return fail(endpoint.error());
  }
  inst->port_ = endpoint->port;
  inst->wsURL_ = std::move(endpoint->wsURL);
  inst->bootTime_ = SteadyClock::now() - start;
  return inst;
}

Instance::Instance(pid_t pid, std::string dataDir, browser::Profile profile)
    : pid_(pid), dataDir_(std::move(dataDir)), profile_(std::move(profile)) {}

Instance::~Instance() {
  // A default Context is passed; CloseContext does not consult it, so the usual 10 s plus 5 s
  // grace applies.
  if (pid_ > 0 && !wait_->done.fired()) (void)CloseContext(Context());
  if (!waiter_.joinable()) return;
  // A process that even SIGKILL could not end keeps its waiter; the group's guard still kills it
  // when this process exits.
  if (wait_->done.fired()) {
    waiter_.join();
  } else {
    // Detaching is safe for the thread's data because the thread holds its own shared_ptr to
    // WaitState. The Instance can therefore be destroyed while waitpid still blocks.
    waiter_.detach();
  }
}

void Instance::startWait() {
  std::call_once(waitOnce_, [this] {
    // The thread captures copies of the pid and the state, not this, so it never touches the
    // Instance.
    waiter_ = std::thread([pid = pid_, state = wait_] {
      int status = 0;
      pid_t r;
      do {
        // EINTR is retried. Any other failure, such as ECHILD, is recorded as ExitErr. done fires
        // either way, so waiters never hang on a failed wait.
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        Error err =
            Error::wrap("waiting for browser process " + std::to_string(pid), errnoError(errno));
        std::lock_guard lock(state->mu);
        state->err = std::move(err);
      }
      state->done.fire();
    });
  });
}

std::optional<Error> Instance::ExitErr() const {
  std::lock_guard lock(wait_->mu);
  return wait_->err;
}

Status Instance::Close() { return CloseContext(Context().withTimeout(kCloseLimit)); }

// Calls startWait because the group is only known to be gone once the leader has been reaped.
Status Instance::CloseContext(const Context&) {
  if (pid_ <= 0) return {};
  startWait();
  return killProcessGroupUntilExited(pid_, wait_->done, kTerminateGrace, kForceGrace);
}

Status Instance::RemoveDataDir() const {
  // A relative or empty path is left in place and reported as success. remove_all also succeeds
  // when the directory is already gone.
  if (dataDir_.empty() || dataDir_.front() != '/') return {};
  std::error_code ec;
  std::filesystem::remove_all(dataDir_, ec);
  if (ec) return fail(Error::wrap("removing " + dataDir_, errnoError(ec.value())));
  return {};
}

}  // namespace yx::browser
