// The log as another process leaves it: killed mid-stream, and writing into a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "wal/wal.h"
#include "wal_test_support.h"

extern char** environ;

namespace yx::wal {
namespace {

using namespace yx::wal::testing;
constexpr auto kWait = std::chrono::seconds(20);

// The helper process, its standard output on a pipe. Killed by its pid if still running when
// the test lets go of it.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    args.insert(args.begin(), YX_WAL_HELPER);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err = ::posix_spawn(&pid_, YX_WAL_HELPER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (err != 0) throw std::runtime_error("spawn failed");
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Standard output up to its end or the deadline.
  std::string readAll(TimePoint deadline) {
    std::string text;
    char buf[4096];
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  // The exit status, or -1 when the process has not ended by the deadline.
  int wait(TimePoint deadline) {
    while (SteadyClock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = 0;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
};

size_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(ProcessTest, LogOfAKilledWriterReadsBackEveryCompleteLine) {
  TempDir tmp;
  std::string log = tmp / "wal/events.ndjson";
  Helper helper({"stream", tmp / "wal"});
  // Let several buffers reach the file, then kill the writer in the middle of its stream.
  auto deadline = SteadyClock::now() + kWait;
  while (fileSize(log) < 2'000'000 && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fileSize(log), 2'000'000u) << "the writer did not get going";
  helper.kill();
  int status = helper.wait(SteadyClock::now() + kWait);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  std::string text = readFile(log);
  uint64_t complete = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  auto reader = NewReader(tmp / "wal").value();
  uint64_t delivered = 0;
  uint64_t prev = 0;
  auto result = reader->ReadFrom(0, [&](const event::Event& ev) -> Status {
    EXPECT_GT(ev.seq, prev);
    prev = ev.seq;
    ++delivered;
    return {};
  });
  if (text.back() == '\n' || result.status) {
    ASSERT_TRUE(result.status) << result.status.error().message();
    EXPECT_EQ(delivered, complete + (text.back() == '\n' ? 0 : 1));
  } else {
    // The kill cut the last line: every complete one came before it.
    EXPECT_TRUE(result.status.error().message().starts_with("wal: corrupt line: "));
    EXPECT_EQ(delivered, complete);
  }
  EXPECT_EQ(result.last, prev);
  EXPECT_GT(delivered, 1000u);
}

TEST(ProcessTest, FullDiskIsReportedByTheStopAndNothingHangs) {
  TempDir tmp;
  // The file-size limit stands in for a full disk: writes past it fail with EFBIG.
  Helper helper({"fsize", tmp / "wal", "65536"});
  std::string out = helper.readAll(SteadyClock::now() + kWait);
  int status = helper.wait(SteadyClock::now() + kWait);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  std::string log = tmp / "wal/events.ndjson";
  // A full buffer or a tick finds the failure first, whichever comes first.
  EXPECT_NE(out.find("stop: wal: "), std::string::npos) << out;
  EXPECT_NE(out.find(": write " + log + ": file too large\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dropped: 0\n"), std::string::npos) << out;
  EXPECT_LE(fileSize(log), 65536u);
}

}  // namespace
}  // namespace yx::wal
