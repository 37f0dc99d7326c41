// The browser process: finding the Chromium executable, building its command line from a launch
// configuration and a device profile, refusing configurations that weaken its sandbox, starting
// it with a scrubbed environment as the leader of a process group of its own, waiting until its
// DevTools endpoint is up and verified, and stopping the whole group again.
//
// The browser tree never outlives this process: every group started here is watched by a small
// guard process (forked before the browser, outside both process groups) that holds one end of
// a socket pair. When this process dies for any reason, SIGKILL included, the kernel closes our
// end, the guard reads end-of-file and kills the browser's group. A group found without a live
// member disarms and reaps its guard.
//
// Threads: Launch runs on the caller's thread and starts one waiter thread per instance that
// collects the browser's exit status; the process-group operations run on their caller's thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cdp/origin.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/sync.h"

namespace yx::browser {

// The only origin the browser is told to accept on its DevTools socket
// ("--remote-allow-origins"): the one the CDP client sends, defined once beside the client.
using cdp::kCDPOrigin;

// "browser: unsafe sandbox configuration"; the sandbox refusals wrap it.
extern const Error ErrUnsafeSandbox;
// "no such process": the group to act on does not exist (any more); callers treat it as gone.
extern const Error ErrNoSuchProcess;

// A device profile. TouchSlots and UAMetadata are carried along; nothing here reads them.
struct Profile {
  std::string Name;
  int PhysicalWidth = 0;
  int PhysicalHeight = 0;
  double DPR = 0;
  bool Mobile = false;
  int TouchSlots = 0;
  std::string UserAgent;
  std::map<std::string, Json> UAMetadata;

  // Physical size over DPR, truncated toward zero. A DPR of 0 (an unset profile) counts as 1.
  int CSSWidth() const;
  int CSSHeight() const;
};

// "desktop": 1280 x 900 device pixels at DPR 1, not mobile, no touch, no user-agent override.
Profile Desktop();

struct LaunchConfig {
  std::string BinaryPath;    // empty: discovered
  std::string UserDataDir;   // empty: a new "yx-profile-*" directory in the temporary directory
  std::string Display;       // empty: headless
  browser::Profile Profile;  // a DPR of 0 means Desktop()
  std::string InitialURL;
  std::string ProxyServer;
  bool RestrictEgress = false;
  std::vector<std::string> ExtraArgs;
  bool Playwright = false;  // only meaningful inside an execution cell, which is never used

  // The browser's arguments, without the executable name, in their fixed order.
  std::vector<std::string> Args() const;
};

// Refuses root on Linux (euid 0) and the arguments that switch off or weaken the sandbox.
// os is "linux", "windows", "darwin", ...; euid is -1 on a system without user ids.
Status ValidateSandboxPolicy(std::string_view os, long euid,
                             const std::vector<std::string>& extraArgs);

class Instance;

// Starts the browser and waits (at most 30 s, or until ctx ends) until its DevTools endpoint is
// verified. On any failure nothing is left behind: the browser's group is stopped and a profile
// directory created here is removed.
Result<std::unique_ptr<Instance>> Launch(const Context& ctx, LaunchConfig config);

// One started browser.
//
// THREAD-SAFETY: after Launch returns, only the exit state changes. It is shared with the waiter
// thread: its mutex guards the wait error, and the exit signal is thread-safe, so Exited() and
// ExitErr() may be used from any thread while another thread closes the instance. Close,
// CloseContext and RemoveDataDir may run concurrently with them; SetTestProcessID belongs to the
// owner before the instance is shared.
class Instance {
 public:
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // Stops a browser that is still running (as Close does) and joins the waiter thread. The
  // profile directory stays; RemoveDataDir removes it.
  ~Instance();

  // Fires once the browser process has exited and has been waited for.
  const Signal& Exited() const { return wait_->done; }
  // The error of waiting for the process; nothing for an ordinary exit, whatever its status.
  // Meaningful once Exited() has fired.
  std::optional<Error> ExitErr() const;
  // TestProcessID when set, else the browser's process id (also its process-group id).
  pid_t ProcessID() const { return testProcessID_ != 0 ? testProcessID_ : pid_; }
  void SetTestProcessID(pid_t pid) { testProcessID_ = pid; }

  int Port() const { return port_; }
  // "ws://127.0.0.1:<port>/devtools/browser/<id>", as verified against /json/version.
  const std::string& WSURL() const { return wsURL_; }
  const std::string& DataDir() const { return dataDir_; }
  const browser::Profile& Profile() const { return profile_; }
  // From just before the process start until the endpoint was verified.
  Duration BootTime() const { return bootTime_; }

  // CloseContext with a 30 s limit.
  Status Close();
  // Stops the whole process group: SIGTERM, up to 10 s for it to empty, then SIGKILL and up to
  // 5 s more. ctx is not consulted for a browser started directly.
  Status CloseContext(const Context& ctx);
  // Removes DataDir recursively when it is an absolute path.
  Status RemoveDataDir() const;

 private:
  friend Result<std::unique_ptr<Instance>> Launch(const Context& ctx, LaunchConfig config);
  Instance(pid_t pid, std::string dataDir, browser::Profile profile);
  // Starts the waiter thread; later calls do nothing.
  void startWait();

  const pid_t pid_;
  pid_t testProcessID_ = 0;
  int port_ = 0;
  std::string wsURL_;
  const std::string dataDir_;
  const browser::Profile profile_;
  Duration bootTime_{};

  // Owned jointly with the waiter thread, which may outlive an instance whose browser could not
  // be killed.
  struct WaitState {
    Signal done;
    std::mutex mu;  // guards err
    std::optional<Error> err;
  };
  std::once_flag waitOnce_;
  std::shared_ptr<WaitState> wait_ = std::make_shared<WaitState>();
  std::thread waiter_;
};

// ---- Pieces of the launch, exposed for their tests ----

// "linux", "darwin", "windows" or the name of another system.
std::string_view currentOS();

// The first usable candidate for the system (absolute paths must be regular files, with an
// execute bit except on Windows; bare names are looked up on searchPath), else the first
// candidate. home may be empty.
std::string discoverBrowser(std::string_view os, std::string_view home,
                            std::string_view searchPath);

// The path of an executable regular file called name in the directories of searchPath (relative
// directories are skipped), or nothing.
std::optional<std::string> lookPath(std::string_view name, std::string_view searchPath);

// The inherited environment minus the entries whose upper-cased names begin with a secret-bearing
// prefix ("YX_", "AWS_", ...). Entries without a name are kept as they are.
std::vector<std::string> scrubEnvironment(const std::vector<std::string>& env);

// The contents of a "DevToolsActivePort" file: port and browser path.
struct DevToolsEndpoint {
  int port = 0;
  std::string browserPath;
};
Result<DevToolsEndpoint> parseDevToolsActivePort(std::string_view record);

// Polls dataDir/DevToolsActivePort and http://127.0.0.1:<port>/json/version every 25 ms until
// the reported WebSocket URL is the one the record names; returns (port, URL).
struct VerifiedEndpoint {
  int port = 0;
  std::string wsURL;
};
Result<VerifiedEndpoint> waitForCDP(const Context& ctx, const std::string& dataDir, Duration limit);

// ---- Process groups ----

struct Command {
  std::string path;               // a bare name is looked up on PATH of this process
  std::vector<std::string> args;  // without the executable name
  std::vector<std::string> env;   // the complete environment, "NAME=value"
  // An absolute path the guard removes, after killing the group, when this process dies without
  // stopping the group itself; empty: none.
  std::string removeOnOwnerDeath{};
};

// Starts cmd as the leader of a new process group (group id = its pid), with standard input and
// output on /dev/null, default signal handling and no inherited descriptors, and arms the guard
// that kills the group (and removes cmd.removeOnOwnerDeath) when this process dies. Returns the
// pid; the caller must wait for it.
Result<pid_t> StartInNewProcessGroup(const Command& cmd);

// Starts path with argv (its name first) and the complete environment envp as the leader of a new
// process group: default handling of every signal and none blocked, standard input from `input`
// (-1: /dev/null), standard output on /dev/null, standard error this process's when keepStderr
// (else /dev/null), no other inherited descriptor. No guard is armed: the caller waits for the
// process and kills it. The error is the spawn's errno.
Result<pid_t> spawnInNewGroup(const std::string& path, std::vector<std::string> argv,
                              std::vector<std::string> envp, int input, bool keepStderr);

// Signals the group led by pid: 9 kills, anything else asks politely (SIGTERM). ErrNoSuchProcess
// for a pid that leads no group started here, or a group with no process left.
Status signalGroup(pid_t pid, int signal);

// True while any process of the group is alive; a zombie is not (orphaned members may wait long
// for the system to collect them). The first time the group is found without a live member its
// guard is disarmed and it is forgotten.
bool processGroupExists(pid_t pid);

// Stops the group: SIGTERM, polls every 20 ms for terminateGrace, then SIGKILL and polls for
// forceGrace. The group is gone once leaderExited has fired and processGroupExists is false.
Status killProcessGroupUntilExited(pid_t pid, const Signal& leaderExited, Duration terminateGrace,
                                   Duration forceGrace);

}  // namespace yx::browser
