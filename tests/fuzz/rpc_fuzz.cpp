// Fuzz target for the request decoder and the dispatcher: the input is a stream of lines as the
// stdio transport would read them. Every line must end in a diagnostic or in replies that are
// valid JSON-RPC; nothing may crash, hang or leak.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "rpc/rpc.h"

namespace {

using namespace yx;
using namespace yx::rpc;

class RefusingHost : public ToolHost {
 public:
  Result<Json> callTool(const Context&, std::string_view name, std::string_view args) override {
    if (name == "ok") return Json::parse(R"([{"type":"text","text":"ok"}])");
    return fail(std::string("refused ") + std::string(name) + " " + std::string(args));
  }
  std::string toolVaultSession(std::string_view, std::string_view) override { return "s_1"; }
  Json redactContent(std::string_view, Json content) override { return content; }
  std::optional<std::string> redact(std::string_view, std::string_view text) override {
    return std::string(text);
  }
  bool toolIsCancelableAction(std::string_view) override { return false; }
  std::shared_ptr<SessionState> actionStateForArgs(std::string_view) override { return nullptr; }
  std::string beginAction(const std::shared_ptr<SessionState>&, std::function<void()>) override {
    return {};
  }
  void endAction(const std::shared_ptr<SessionState>&, std::string_view) override {}
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RefusingHost host;
  static Dispatcher dispatcher(host, R"({"tools":[]})");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl == std::string_view::npos ? input.size() : nl + 1);
    input.remove_prefix(line.size());
    auto req = decodeRequest(line);
    if (!req) {
      check(!req.error().message().empty());
      continue;
    }
    CaptureWriter w;
    dispatcher.dispatch(*req, w);
    if (auto reply = w.response()) {
      // A grammatical check: an id such as 1e400 is valid JSON that not every parser can hold.
      auto parsed = scanObject(*reply);
      check(parsed.has_value());
      auto version = rawString(*parsed, "jsonrpc");
      check(version.has_value() && *version == "2.0");
      check(reply->find('\n') == std::string::npos);
    } else {
      check(req->id.empty());
    }
  }
  return 0;
}
