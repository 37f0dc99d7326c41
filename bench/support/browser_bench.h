// Benchmarks that drive the real browser. The browser never runs as root: started by root, such a
// benchmark runs itself again as the unprivileged account "yxtest", or says why it skipped.
#pragma once

#include <memory>
#include <optional>

#include "browser/browser.h"
#include "cdp/cdp.h"

namespace yx::bench {

// For an unprivileged process: nothing, go on. For root: runs this program again as "yxtest"
// with the same arguments and returns the exit status to end with (0 with a "skipped" line when
// that account is missing or cannot run the program). `name` starts the printed lines.
std::optional<int> rerunUnprivileged(const char* name, int argc, char** argv);

// A launched browser (the server's desktop profile, headless) and a client connected to it.
// Dropping it closes the client, stops the browser and removes its profile directory.
class Browser {
 public:
  static Result<std::unique_ptr<Browser>> start();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  const std::shared_ptr<cdp::Client>& client() const { return client_; }
  browser::Instance& instance() const { return *instance_; }

 private:
  Browser() = default;
  std::unique_ptr<browser::Instance> instance_;
  std::shared_ptr<cdp::Client> client_;
};

}  // namespace yx::bench
