// A stand-in for the server in the tests that kill it: starts a browser (or, with "group", a
// process group of sleeping shells), prints "<pid> <profile dir>" on a line, and then idles until
// its standard input ends or two minutes pass, so that the test can kill it at a moment of its
// choosing.
//
//   browser_launcher launch [BINARY]   Launch with the offline flags (discovery without BINARY)
//   browser_launcher group [DIR]       StartInNewProcessGroup of "sh -c 'sleep & sleep & wait'",
//                                      with DIR to be removed when the launcher dies
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "browser/browser.h"

namespace {

void idle() {
  pollfd p{0, POLLIN, 0};
  ::poll(&p, 1, 120'000);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace yx::browser;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "group") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    Command cmd{"/bin/sh", {"-c", "sleep 300 & sleep 300 & wait"}, env};
    if (argc > 2) cmd.removeOnOwnerDeath = argv[2];
    auto pid = StartInNewProcessGroup(cmd);
    if (!pid) {
      std::printf("error: %s\n", pid.error().message().c_str());
      return 1;
    }
    std::printf("%d -\n", *pid);
    std::fflush(stdout);
    idle();
    return 0;
  }
  if (mode == "launch") {
    LaunchConfig config;
    if (argc > 2) config.BinaryPath = argv[2];
    config.RestrictEgress = true;
    config.ExtraArgs = {"--disable-component-update", "--disable-sync"};
    auto inst = Launch(yx::Context(), config);
    if (!inst) {
      std::printf("error: %s\n", inst.error().message().c_str());
      return 1;
    }
    std::printf("%d %s\n", (*inst)->ProcessID(), (*inst)->DataDir().c_str());
    std::fflush(stdout);
    idle();
    (void)(*inst)->Close();
    (void)(*inst)->RemoveDataDir();
    return 0;
  }
  std::fprintf(stderr, "usage: browser_launcher launch [BINARY] | group\n");
  return 2;
}
