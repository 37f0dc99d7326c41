// The real yx-mcp program, driven over its standard input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"

namespace yx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // exit status, or -1 when killed after the time limit
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs yx-mcp with the given arguments and standard input; kills it after `limit`.
Outcome runProgram(std::vector<std::string> args, const std::string& input,
                   std::chrono::seconds limit = 60s) {
  fs::path dir = fs::temp_directory_path() /
                 ("yx-proc-test-" + std::to_string(getpid()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "in", std::ios::binary) << input;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  args.insert(args.begin(), YX_MCP_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, YX_MCP_BINARY, &fa, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "spawn failed";
    return o;
  }
  posix_spawn_file_actions_destroy(&fa);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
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
  if (wstatus != -1 && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = slurp(dir / "out");
  o.err = slurp(dir / "err");
  fs::remove_all(dir);
  return o;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(ProcessTest, CommandLine) {
  Outcome v = runProgram({"--version"}, "");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "yx-mcp 0.2.0\n");
  EXPECT_EQ(v.err, "");
  for (auto args : std::vector<std::vector<std::string>>{{"--version", "extra"}, {"-version"}, {"help"}}) {
    Outcome u = runProgram(args, "");
    EXPECT_EQ(u.status, 2) << args[0];
    EXPECT_EQ(u.out, "");
    EXPECT_EQ(u.err, "yx-mcp: usage: yx-mcp [--version]\n");
  }
}

TEST(ProcessTest, ServesUntilEndOfInputAndAnswersToolCallsFirst) {
  Outcome o = runProgram({}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
                             R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
                             R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"yx_click","arguments":{}}})");
  EXPECT_EQ(o.status, 0);
  auto out = lines(o.out);
  ASSERT_EQ(out.size(), 3u) << o.out;
  EXPECT_EQ(Json::parse(out[0])["result"]["serverInfo"]["version"], "0.2.0");
  EXPECT_EQ(Json::parse(out[1])["result"]["tools"].size(), 57u);
  Json call = Json::parse(out[2]);
  EXPECT_EQ(call["id"], 3);
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_EQ(call["result"]["content"][0]["text"].get<std::string>().rfind("error: ", 0), 0u);
}

TEST(ProcessTest, BadInputGetsDiagnosedAndTheNextLineIsServed) {
  struct Case {
    std::string name, line;
    bool diagnosed;  // a "bad json" line rather than a reply
  };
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
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    input += cases[i].line + "\n";
    input += R"({"id":"after-)" + std::to_string(i) + R"(","method":"ping"})" "\n";
  }
  Outcome o = runProgram({}, input, 120s);
  EXPECT_EQ(o.status, 0);
  auto out = lines(o.out);
  auto err = lines(o.err);
  size_t diagnosed = 0;
  for (const auto& c : cases) diagnosed += c.diagnosed;
  EXPECT_EQ(err.size(), diagnosed) << o.err.substr(0, 2000);
  for (const auto& e : err) EXPECT_EQ(e.rfind("yx-mcp: bad json: ", 0), 0u) << e.substr(0, 200);
  std::vector<std::string> ids;
  for (const auto& l : out) ids.push_back(Json::parse(l)["id"]);
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].diagnosed) want.push_back(cases[i].name == "100 MB line" ? "big" : "u\xef\xbf\xbd");
    want.push_back("after-" + std::to_string(i));
  }
  EXPECT_EQ(ids, want);
}

}  // namespace
}  // namespace yx
