// The HTTP transport in-process for bench_http.sh: the real dispatcher and catalogue, static
// tokens, a tool host that answers at once. Prints "port <n>" and "session <id>" on standard
// output, then serves until standard input ends.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "core/json.h"
#include "http/http.h"
#include "rpc/catalogue.h"
#include "rpc/rpc.h"

namespace {

using namespace yx;

class InstantHost : public rpc::PlainToolHost {
 public:
  Result<Json> callTool(const Context&, std::string_view, std::string_view) override {
    return Json::array({{{"type", "text"}, {"text", "done"}}});
  }
};

}  // namespace

int main() {
  auto catalogue = rpc::Catalogue::get();
  if (!catalogue) return 1;
  InstantHost host;
  rpc::Dispatcher dispatcher(host, (*catalogue)->listResult());
  http::Config config;
  config.addr = "127.0.0.1:0";
  config.validator = std::make_shared<http::StaticTokenValidator>(
      http::parseStaticTokens("bench-token:browser:read,browser:write,browser:admin"));
  http::Server server(dispatcher, config);
  if (auto listened = server.listen(); !listened) {
    std::cerr << listened.error().message() << "\n";
    return 1;
  }
  std::jthread serving([&] { (void)server.serve(); });
  // Ended by the end of standard input.
  std::jthread stopper([&] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    server.stop();
  });
  std::cout << "port " << server.port() << std::endl;
  return 0;
}
