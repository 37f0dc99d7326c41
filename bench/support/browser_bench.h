// Benchmarks that drive the real browser. The browser never runs as root: started by root, such a
// benchmark runs itself again as the unprivileged account "yxtest", or says why it skipped.
#pragma once

#include <memory>
#include <optional>

#include "fixture/chromium.h"

namespace yx::bench {

// For an unprivileged process: nothing, go on. For root: runs this program again as "yxtest"
// with the same arguments and returns the exit status to end with (0 with a "skipped" line when
// that account is missing or cannot run the program). `name` starts the printed lines.
std::optional<int> rerunUnprivileged(const char* name, int argc, char** argv);

// The browser itself: fixture::Chromium (tests/support/fixture), shared with the tests.

}  // namespace yx::bench
