// Standard error redirected into a file for the life of the object, so that a test can check what
// the code under test (and the libraries it calls) wrote there.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace yx::vault::testing {

class StderrCapture {
 public:
  StderrCapture() {
    path_ = (std::filesystem::path("/tmp") /
             ("yx-vault-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_)))
                .string();
    std::fflush(stderr);
    saved_ = ::dup(2);
    FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() {
    restore();
    std::filesystem::remove(path_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written since the capture began; standard error is restored first.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  static inline int serial_ = 0;
  std::string path_;
  int saved_ = -1;
};

}  // namespace yx::vault::testing
