// The real program's start in HTTP mode: the refusals and the warning come before the browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace yx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Result of one run: the exit code if the program exited normally, else it stays -1 (killed by a
// signal, or the spawn failed), plus everything the program wrote to standard error.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs yx-mcp with only the given environment (and PATH, HOME); kills it after 60 s.
Outcome runProgram(std::vector<std::string> env) {
  // The scratch directory is named by this test process's pid, so test binaries running at the
  // same time never share the err file. It is removed before returning.
  fs::path dir = fs::temp_directory_path() / ("yx-http-proc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and output go to /dev/null. Only standard error is kept, in a file, so the
  // program cannot block on input and only its stderr reaches the assertions.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The child's environment is the caller's entries plus these three, read from this process. No
  // other variable of the test environment reaches the program.
  for (const char* keep : {"PATH", "HOME", "TMPDIR"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  // envp points into the strings held by env, so env must outlive posix_spawn. The array ends with
  // a null pointer, as the exec interface requires.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = YX_MCP_BINARY;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "spawn failed";
    return o;
  }
  posix_spawn_file_actions_destroy(&fa);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  int wstatus = 0;
  // WNOHANG polling every 10 ms lets the 60 s deadline be enforced. On timeout the child is killed
  // with SIGKILL and then reaped by a blocking wait, so no zombie is left.
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "yx-mcp did not finish in time";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A killed child is not WIFEXITED, so its status stays -1 and every test expecting 1 fails.
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  std::ifstream f(dir / "err");
  std::stringstream ss;
  ss << f.rdbuf();
  o.err = ss.str();
  fs::remove_all(dir);
  return o;
}

// An all-interfaces address with no tokens, no key-set URL and no opt-out must exit with 1. The
// whole of stderr must be exactly this one line.
TEST(HTTPStartTest, RefusesAnOpenNonLoopbackAddress) {
  auto o = runProgram({"YX_MCP_HTTP_ADDR=0.0.0.0:0"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "yx-mcp: fatal: refusing to serve 0.0.0.0:0 without authorization: set "
            "YX_MCP_API_TOKENS or YX_MCP_JWKS_URL, or YX_MCP_ALLOW_UNAUTHENTICATED=1 behind a "
            "proxy that authenticates\n");
}

// The address is loopback, so the open-address refusal does not apply. The key-set URL is then
// refused because it uses http on a host that is not loopback.
TEST(HTTPStartTest, RefusesAKeySetOverPlainHTTP) {
  auto o =
      runProgram({"YX_MCP_HTTP_ADDR=127.0.0.1:0", "YX_MCP_JWKS_URL=http://keys.example/jwks.json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "yx-mcp: fatal: YX_MCP_JWKS_URL \"http://keys.example/jwks.json\" must be an https "
            "address (plain http only on a loopback host)\n");
}

TEST(HTTPStartTest, WarnsWhenAllowedToServeWithoutAuthorization) {
  // The port is taken, so the server ends by itself once it gets to listening (or earlier, as
  // root, when the browser refuses to start).
  boost::asio::io_context ioc;
  // Binding port 0 gets a free port from the OS. Keeping the acceptor open holds that port, so the
  // child's own listen on it fails.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::tcp::v4(), 0});
  std::string addr = "0.0.0.0:" + std::to_string(taken.local_endpoint().port());
  auto o = runProgram({"YX_MCP_HTTP_ADDR=" + addr, "YX_MCP_ALLOW_UNAUTHENTICATED=1"});
  EXPECT_EQ(o.status, 1);
  // Only the first line of stderr is compared, because the lines after it depend on how far
  // start-up gets.
  std::string first = o.err.substr(0, o.err.find('\n'));
  EXPECT_EQ(first, "yx-mcp: warning: serving " + addr +
                       " without authorization (YX_MCP_ALLOW_UNAUTHENTICATED=1): whoever reaches "
                       "it drives the browser");
  // As root the browser may refuse to start before the server listens, so the listen error is only
  // required when not running as root.
  if (geteuid() != 0) {
    EXPECT_NE(o.err.find("yx-mcp: fatal: listen tcp " + addr + ": "), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace yx
