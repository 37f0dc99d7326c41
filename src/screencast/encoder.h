// The encoder process and its input pipe (internal to the track).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "screencast/screencast.h"

namespace yx::screencast {

// Our end of the encoder's standard input.
//
// A thread blocked in write(2) is not woken by another thread closing the descriptor, and closing
// it under that thread would let the number be reused by an unrelated file the next write then
// hits. So the end is non-blocking, a writer waits for room in poll(2) together with a wake-up
// descriptor, and Close wakes it and closes the pipe only once no write is in progress.
//
// THREAD-SAFETY: one writer at a time (the writer thread) plus Close from any thread. mu_ guards
// fd_, closing_ and writing_.
class EncoderInput {
 public:
  // Takes ownership of fd (non-blocking) and wake (an eventfd).
  EncoderInput(int fd, int wake);
  ~EncoderInput();
  EncoderInput(const EncoderInput&) = delete;
  EncoderInput& operator=(const EncoderInput&) = delete;

  // Writes all of data, waiting for room; fails at once after Close, when the encoder has closed
  // its end, or when Close is called meanwhile.
  Status Write(std::string_view data);
  // End of stream for the encoder. A Write in progress gives up first. A second call fails.
  Status Close();

 private:
  std::mutex mu_;
  std::condition_variable idle_;  // Close waits here for a Write to give up
  int fd_;
  const int wake_;
  bool closing_ = false;
  bool writing_ = false;
};

// A descriptor closed on every way out unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The encoder's input: the end it reads (handed to the child, closed here once it has started)
// and ours. Both ends are close-on-exec, so no other child inherits them.
struct InputPipe {
  UniqueFd read;
  std::unique_ptr<EncoderInput> write;
};
// The error reads "pipe: ..." or "eventfd: ...".
Result<InputPipe> makeInputPipe();

// The program to run for `binary`: as given when it has a directory part, otherwise the first
// executable of that name in an absolute entry of searchPath. The error reads
// "exec: \"ffmpeg\": executable file not found in $PATH".
Result<std::string> resolveBinary(std::string_view binary, std::string_view searchPath);

// Starts path with args (without the program name) as the leader of a new process group, standard
// input from `input`, standard output on /dev/null, standard error on ours, the scrubbed
// environment, default signal handling and no other descriptor. The error reads
// "fork/exec <path>: ...".
Result<pid_t> spawnEncoder(const std::string& path, const std::vector<std::string>& args,
                           int input);

// The error for a wait status that is not a clean exit, or nothing for exit status 0.
std::optional<Error> exitError(int status);

}  // namespace yx::screencast
