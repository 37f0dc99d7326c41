// The real yx-mcp program, driven over its standard input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "testfs/temp_dir.h"

namespace yx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // exit status, or -1 when killed after the time limit
  std::string out, err;
};

// Reads the whole file in binary mode, so the text compared is exactly what the program wrote.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The environment of this process with `extra` ("NAME=value") added or replacing entries.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  // A name is the text before the first '='; an inherited entry is dropped when any extra has the
  // same name, and extras go last, in order, so "TMPDIR=/x" replaces TMPDIR and "YX_SECRETS=" sets
  // it empty rather than removing it.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs yx-mcp with the given arguments and standard input; kills it after `limit`.
Outcome runProgram(std::vector<std::string> args, const std::string& input,
                   std::chrono::seconds limit = 60s, const std::vector<std::string>& env = {}) {
  // A fresh directory per run, named by pid and clock; output goes to files rather than pipes, so
  // a child writing much cannot block on a full pipe that nobody reads.
  fs::path dir = fs::temp_directory_path() /
                 ("yx-proc-test-" + std::to_string(getpid()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opened in the child: fd 0 reads the input file, and fds 1 and 2 create the output files.
  posix_spawn_file_actions_addopen(&fa, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  args.insert(args.begin(), YX_MCP_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Outcome o;
  // The strings must outlive posix_spawn, since envp points into them.
  std::vector<std::string> envStrings = environment(env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid, YX_MCP_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "spawn failed";
    return o;
  }
  posix_spawn_file_actions_destroy(&fa);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  // Polls every 5 ms; past the deadline the child is killed and reaped, and wstatus -1 marks the
  // timeout.
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "yx-mcp did not finish in time";
      wstatus = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // status stays -1 also when the child died from a signal.
  if (wstatus != -1 && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = slurp(dir / "out");
  o.err = slurp(dir / "err");
  fs::remove_all(dir);
  return o;
}

// Splits on newlines; a last line without one is kept, and empty text gives no lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

bool runningAsRoot() { return geteuid() == 0; }

// Plain --version prints the version line; an extra argument, a single dash or an unknown word
// gives status 2 with the usage line on standard error only.
TEST(ProcessTest, CommandLine) {
  Outcome v = runProgram({"--version"}, "");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "yx-mcp 0.2.0\n");
  EXPECT_EQ(v.err, "");
  for (auto args :
       std::vector<std::vector<std::string>>{{"--version", "extra"}, {"-version"}, {"help"}}) {
    Outcome u = runProgram(args, "");
    EXPECT_EQ(u.status, 2) << args[0];
    EXPECT_EQ(u.out, "");
    EXPECT_EQ(u.err, "yx-mcp: usage: yx-mcp [--version]\n");
  }
}

TEST(ProcessTest, ServesUntilEndOfInputAndAnswersToolCallsFirst) {
  if (runningAsRoot()) GTEST_SKIP() << "the browser does not run as root";
  // Four lines, the last without a newline; the notification gets no reply, so three output lines
  // are expected before the exit at end of input.
  Outcome o = runProgram(
      {},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"yx_click","arguments":{}}})");
  EXPECT_EQ(o.status, 0);
  auto out = lines(o.out);
  ASSERT_EQ(out.size(), 3u) << o.out;
  EXPECT_EQ(Json::parse(out[0])["result"]["serverInfo"]["version"], "0.2.0");
  EXPECT_EQ(Json::parse(out[1])["result"]["tools"].size(), 57u);
  Json call = Json::parse(out[2]);
  EXPECT_EQ(call["id"], 3);
  // A tool call with empty arguments fails as a tool result with isError set and text starting
  // "error: ", not as a protocol error.
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_EQ(call["result"]["content"][0]["text"].get<std::string>().rfind("error: ", 0), 0u);
}

TEST(ProcessTest, BadInputGetsDiagnosedAndTheNextLineIsServed) {
  if (runningAsRoot()) GTEST_SKIP() << "the browser does not run as root";
  struct Case {
    std::string name, line;
    bool diagnosed;  // a "bad json" line rather than a reply
  };
  // 100 << 20 is 104,857,600 bytes of 'x', used both inside a valid request and as a bare line.
  std::string hugeParams(100 << 20, 'x');
  std::vector<Case> cases = {
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", true},
      {"blank", "", true},
      {"not json", "hello", true},
      {"million brackets", std::string(1'000'000, '['), true},
      {"truncated", R"({"id":1,"method":"pi)", true},
      {"invalid utf-8", "{\"id\":\"u\xff\",\"method\":\"ping\"}", false},
      {"100 MB line", R"({"id":"big","method":"ping","params":")" + hugeParams + R"("})", false},
      {"100 MB garbage", hugeParams, true},
  };
  // Each case line is followed by a ping with id "after-i", so a bad line that swallowed its
  // successor shows up as a missing id.
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    input += cases[i].line + "\n";
    input += R"({"id":"after-)" + std::to_string(i) +
             R"(","method":"ping"})"
             "\n";
  }
  // A longer limit for the two 100 MB lines and the million brackets.
  Outcome o = runProgram({}, input, 120s);
  EXPECT_EQ(o.status, 0);
  auto out = lines(o.out);
  auto err = lines(o.err);
  size_t diagnosed = 0;
  for (const auto& c : cases) diagnosed += c.diagnosed;
  size_t badJSON = 0;
  // Standard error may hold only bad json diagnoses and the start-up lines.
  for (const auto& e : err) {
    if (e.rfind("yx-mcp: bad json: ", 0) == 0) {
      ++badJSON;
    } else {
      EXPECT_TRUE(e.rfind("yx-mcp: launching browser", 0) == 0 ||
                  e.rfind("yx-mcp: ready: ", 0) == 0)
          << e.substr(0, 200);
    }
  }
  EXPECT_EQ(badJSON, diagnosed) << o.err.substr(0, 2000);
  std::vector<std::string> ids;
  for (const auto& l : out) ids.push_back(Json::parse(l)["id"]);
  std::vector<std::string> want;
  // Expected ids in order: a case that is not diagnosed is answered before its own after-i ping,
  // and the invalid UTF-8 case expects the id spelled here, which differs from the bytes it sent.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].diagnosed)
      want.push_back(cases[i].name == "100 MB line" ? "big" : "u\xef\xbf\xbd");
    want.push_back("after-" + std::to_string(i));
  }
  EXPECT_EQ(ids, want);
}

// A private temporary directory per run, so that the browser's profile directory can be looked
// for afterwards.
using ::yx::testing::TempDir;

// One process as /proc/PID/stat describes it.
struct ProcStat {
  pid_t pid, parent, group;
  char state;
};

// Scans the numeric entries of /proc; a process that ends mid-scan leaves an empty line with no
// ')' and is skipped.
std::vector<ProcStat> processes() {
  std::vector<ProcStat> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');  // the command name may hold anything, brackets included
    if (close == std::string::npos) continue;
    ProcStat p{std::stoi(name), 0, 0, 0};
    // close + 2 skips ") ", leaving state, parent pid and process group as the next three fields.
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.parent >> p.group;
    out.push_back(p);
  }
  return out;
}

// The pids of this machine's processes whose parent is ppid.
std::vector<pid_t> childrenOf(pid_t ppid) {
  std::vector<pid_t> out;
  for (const auto& p : processes()) {
    if (p.parent == ppid) out.push_back(p.pid);
  }
  return out;
}

// Empty when the process no longer exists.
std::string commOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(f, comm);
  return comm;
}

// The processes of the group that are alive (zombies waiting to be collected do not count).
std::vector<pid_t> liveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& p : processes()) {
    // State X marks a process already dead; it is left out just as zombies are.
    if (p.group == pgid && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

// A yx-mcp started with standard input on a pipe that the test holds open.
struct LiveServer {
  // in is the write end of the server's input pipe; status -2 means wait() has not yet collected
  // an exit status.
  pid_t pid = -1;
  int in = -1;
  fs::path outPath, errPath;
  int status = -2;

  LiveServer(const fs::path& dir, const std::vector<std::string>& env) {
    outPath = dir / "stdout";
    errPath = dir / "stderr";
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child closes its copy of the write end; otherwise it would hold its own input open and
    // never see end of input when the test closes in.
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addclose(&fa, p[1]);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<std::string> envStrings = environment(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(YX_MCP_BINARY), nullptr};
    EXPECT_EQ(posix_spawn(&pid, YX_MCP_BINARY, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent keeps only the write end.
    close(p[0]);
    in = p[1];
  }
  // A server never collected by wait() is killed and reaped, so a failed test leaves no server
  // running.
  ~LiveServer() {
    if (in >= 0) close(in);
    if (status == -2 && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string err() const { return slurp(errPath); }
  std::string out() const { return slurp(outPath); }
  // Loops over partial writes and retries on EINTR; a failed assertion returns from send only, not
  // from the test.
  void send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = write(in, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      text.remove_prefix(size_t(n));
    }
  }
  // Waits until standard output holds `count` lines.
  bool waitForReplies(size_t count, std::chrono::seconds limit = 60s) {
    // Each poll re-reads the whole output file and counts its newline characters.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string o = out();
      if (size_t(std::count(o.begin(), o.end(), '\n')) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The number of threads of the server once it has stopped changing: threads that have sent
  // their reply may take a moment to end.
  int settledThreads() {
    // Samples every 20 ms and stops after five repeats in a row or after 250 samples; readings 12,
    // 14, 13, 13, 13, 13, 13, 13 end at the eighth with 13.
    int last = -1, same = 0;
    for (int i = 0; i < 250 && same < 5; ++i) {
      int now = threadCount();
      same = now == last ? same + 1 : 0;
      last = now;
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }
  int threadCount() const {
    // substr(8) keeps the spaces before the number, which stoi skips; a process that has ended
    // gives an empty file and -1.
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  }
  // Waits until standard error holds `text`.
  bool waitForErr(std::string_view text, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Re-reads all of standard error every 20 ms.
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void endInput() {
    // Closing the test's only write end gives the server end of input; in = -1 keeps the
    // destructor from closing it again.
    close(in);
    in = -1;
  }
  // The exit status once the process has ended, or -1 after the limit.
  int wait(std::chrono::seconds limit = 60s) {
    // A signal death is reported as 128 plus the signal number; a timeout returns -1 and leaves
    // status at -2, so the destructor still kills the server.
    auto deadline = std::chrono::steady_clock::now() + limit;
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status;
  }
  // The browser: the child of the server that leads its own process group.
  pid_t browserPID() const {
    // A child named yx-group-guard also leads its own group and is passed over; -1 when no child
    // matches.
    for (pid_t c : childrenOf(pid)) {
      if (getpgid(c) == c && commOf(c) != "yx-group-guard") return c;
    }
    return -1;
  }
};

TEST(ServerLifeTest, StartsTheBrowserAndCleansUpAtEndOfInput) {
  if (runningAsRoot()) GTEST_SKIP() << "the browser does not run as root";
  TempDir tmp;
  // TMPDIR points at tmp so the browser profile lands where the test can look for it; YX_SECRETS
  // and YX_DISPLAY are set empty.
  LiveServer srv(tmp.path(), {"TMPDIR=" + tmp.path(), "YX_SECRETS=", "YX_DISPLAY="});
  ASSERT_TRUE(srv.waitForErr("yx-mcp: ready: ")) << srv.err();
  auto err = lines(srv.err());
  // Exactly two start-up lines: launching with an empty display, then ready with a loopback
  // devtools URL.
  ASSERT_EQ(err.size(), 2u) << srv.err();
  EXPECT_EQ(err[0], "yx-mcp: launching browser (display=\"\")...");
  EXPECT_EQ(err[1].rfind("yx-mcp: ready: ws://127.0.0.1:", 0), 0u) << err[1];
  EXPECT_NE(err[1].find("/devtools/browser/"), std::string::npos);
  pid_t browser = srv.browserPID();
  ASSERT_GT(browser, 0);
  bool profileSeen = false;
  for (const auto& e : tmp.entries()) profileSeen = profileSeen || e.rfind("yx-profile-", 0) == 0;
  EXPECT_TRUE(profileSeen);

  srv.endInput();
  // Ending input must give exit 0, no live member of the browser's group, no profile left and no
  // report that the browser ended unexpectedly.
  EXPECT_EQ(srv.wait(), 0) << srv.err();
  EXPECT_TRUE(liveMembers(browser).empty()) << "the browser's process group outlived the server";
  for (const auto& e : tmp.entries()) EXPECT_NE(e.rfind("yx-profile-", 0), 0u) << e;
  EXPECT_EQ(srv.err().find("exited unexpectedly"), std::string::npos) << srv.err();
}

// A supervisor's SIGTERM (or a terminal's SIGINT) ends the server as the end of input does,
// also when it arrives while the server is already shutting down with sessions open (an MCP client
// closes our input, then signals us after a grace period of its own).
TEST(ServerLifeTest, TerminationSignalCleansUpLikeEndOfInput) {
  if (runningAsRoot()) GTEST_SKIP() << "the browser does not run as root";
  struct Case {
    int sig;
    bool endInputFirst;
  };
  // SIGTERM and SIGINT on an idle server, then SIGTERM after input has already been closed with
  // three sessions open.
  for (Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(std::string(sigabbrev_np(c.sig)) + (c.endInputFirst ? " during shutdown" : ""));
    TempDir tmp;
    LiveServer srv(tmp.path(), {"TMPDIR=" + tmp.path(), "YX_SECRETS=", "YX_DISPLAY="});
    ASSERT_TRUE(srv.waitForErr("yx-mcp: ready: ")) << srv.err();
    pid_t browser = srv.browserPID();
    ASSERT_GT(browser, 0);
    if (c.endInputFirst) {
      for (int i = 1; i <= 3; ++i) {
        srv.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"tools/call","params":{"name":"yx_new_session","arguments":{}}})" "\n");
      }
      ASSERT_TRUE(srv.waitForReplies(3)) << srv.err();
      srv.endInput();
      // Gives the shutdown time to begin, so the signal lands during it.
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(::kill(srv.pid, c.sig), 0);
    // wait() maps a signal death to 128 plus its number, so 0 means the server handled the signal
    // and exited normally.
    EXPECT_EQ(srv.wait(), 0) << srv.err();
    EXPECT_TRUE(liveMembers(browser).empty()) << "the browser's process group outlived the server";
    for (const auto& e : tmp.entries()) EXPECT_NE(e.rfind("yx-profile-", 0), 0u) << e;
  }
}

TEST(ServerLifeTest, BrowserKilledFromOutsideEndsTheServer) {
  if (runningAsRoot()) GTEST_SKIP() << "the browser does not run as root";
  TempDir tmp;
  LiveServer srv(tmp.path(), {"TMPDIR=" + tmp.path()});
  ASSERT_TRUE(srv.waitForErr("yx-mcp: ready: ")) << srv.err();
  pid_t browser = srv.browserPID();
  ASSERT_GT(browser, 0);
  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(browser, SIGKILL), 0);
  // The server must exit 1, no sooner than 200 ms after the kill, and its last standard error line
  // gives the reason.
  EXPECT_EQ(srv.wait(), 1) << srv.err();
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 200ms);
  auto err = lines(srv.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "yx-mcp: browser process exited unexpectedly (<nil>) \u2014 exiting so the MCP "
            "client can restart this server");
}

TEST(ServerLifeTest, ThreadsDoNotGrowWithToolCalls) {
  if (runningAsRoot()) GTEST_SKIP() << "the browser does not run as root";
  TempDir tmp;
  LiveServer srv(tmp.path(), {"TMPDIR=" + tmp.path()});
  ASSERT_TRUE(srv.waitForErr("yx-mcp: ready: ")) << srv.err();
  auto calls = [&](int from, int to) {
    std::string batch;
    for (int i = from; i < to; ++i) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
               R"(,"method":"tools/call","params":{"name":"yx_status","arguments":{}}})"
               "\n";
    }
    srv.send(batch);
  };
  // Ten calls give the baseline; then 10,000 more go in batches of 500, each waited for by the
  // cumulative reply count, so after the batch from 10 that is 510 lines.
  calls(0, 10);
  ASSERT_TRUE(srv.waitForReplies(10));
  int after10 = srv.settledThreads();
  for (int from = 10; from < 10'010; from += 500) {
    calls(from, from + 500);
    ASSERT_TRUE(srv.waitForReplies(size_t(from) + 500)) << from;
  }
  int after10000 = srv.settledThreads();
  // Thread count after all calls may not exceed the baseline, so threads started for calls must
  // have ended.
  EXPECT_LE(after10000, after10);
  srv.endInput();
  EXPECT_EQ(srv.wait(), 0) << srv.err();
}

TEST(ServerLifeTest, KilledServerLeavesNeitherBrowserNorProfile) {
  if (runningAsRoot()) GTEST_SKIP() << "the browser does not run as root";
  TempDir tmp;
  LiveServer srv(tmp.path(), {"TMPDIR=" + tmp.path()});
  ASSERT_TRUE(srv.waitForErr("yx-mcp: ready: ")) << srv.err();
  pid_t browser = srv.browserPID();
  ASSERT_GT(browser, 0);
  auto profiles = [&] {
    int n = 0;
    for (const auto& e : tmp.entries()) n += e.rfind("yx-profile-", 0) == 0;
    return n;
  };
  // Exactly one profile directory while the server runs.
  ASSERT_EQ(profiles(), 1);
  // Same user, yet neither its environment nor its memory is readable from outside.
  int environ = open(("/proc/" + std::to_string(srv.pid) + "/environ").c_str(), O_RDONLY);
  EXPECT_LT(environ, 0);
  if (environ >= 0) close(environ);

  // SIGKILL gives the server no chance to clean up, so the browser group and profile must go by
  // other means; the loop allows them up to 10 s.
  ASSERT_EQ(kill(srv.pid, SIGKILL), 0);
  // The status is ignored: a SIGKILL death reads as 128 + 9.
  srv.wait();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((profiles() > 0 || !liveMembers(browser).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(liveMembers(browser).empty()) << "the browser outlived the server";
  EXPECT_EQ(profiles(), 0) << "the profile directory outlived the server";
}

TEST(ServerLifeTest, CredentialsFileAtStart) {
  if (runningAsRoot()) GTEST_SKIP() << "the browser does not run as root";
  TempDir tmp;
  std::ofstream(tmp / "two.json")
      << R"({"a":{"username":"u1","password":"p1","origins":["https://a.test"]},)"
         R"("b":{"username":"u2","password":"p2","origins":["https://b.test"]}})";
  std::ofstream(tmp / "bad.json") << "{not json";
  // Three YX_SECRETS files: one missing, one malformed and one with two entries.
  struct Case {
    std::string file, wantLine;
  } cases[] = {
      {tmp / "missing.json", "yx-mcp: warning: YX_SECRETS: "},
      {tmp / "bad.json", "yx-mcp: warning: YX_SECRETS: "},
      {tmp / "two.json", "yx-mcp: loaded 2 secret(s)"},
  };
  for (const auto& c : cases) {
    Outcome o = runProgram({},
                           R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n",
                           60s, {"YX_SECRETS=" + c.file, "TMPDIR=" + tmp.path()});
    // Every case still answers the ping with an empty result: a bad credentials file only warns.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                     "\n");
    auto err = lines(o.err);
    // The credentials line sits between the launching and ready lines.
    ASSERT_EQ(err.size(), 3u) << o.err;
    EXPECT_EQ(err[1].rfind(c.wantLine, 0), 0u) << err[1];
    EXPECT_EQ(err[2].rfind("yx-mcp: ready: ", 0), 0u) << err[2];
    EXPECT_EQ(o.err.find("p1"), std::string::npos) << "a password reached standard error";
  }
}

TEST(RootTest, RefusesToLaunchTheBrowserAsRoot) {
  if (!runningAsRoot()) GTEST_SKIP() << "checks the behaviour as root";
  TempDir tmp;
  // Empty input; as root the browser launch must fail before anything is created in TMPDIR.
  Outcome o = runProgram({}, "", 60s, {"TMPDIR=" + tmp.path()});
  EXPECT_EQ(o.status, 1);
  auto err = lines(o.err);
  ASSERT_EQ(err.size(), 2u) << o.err;
  EXPECT_EQ(err[1].rfind("yx-mcp: fatal: launch browser: ", 0), 0u) << err[1];
  EXPECT_NE(err[1].find("root"), std::string::npos) << err[1];
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace yx
