// Waiting for the browser's DevTools endpoint: the "DevToolsActivePort" record in the profile
// directory names a port and a browser path, and the endpoint's /json/version must report exactly
// the WebSocket URL they make, so that another program listening on a reused port is never
// mistaken for our browser.

#include <curl/curl.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "browser/browser.h"
#include "browser/sys_error.h"
#include "core/format.h"

namespace yx::browser {

namespace {

using namespace std::chrono_literals;

constexpr Duration kPollInterval = 25ms;
constexpr long kRequestTimeoutMs = 2000;
// /json/version is a few hundred bytes; anything far larger is not a browser's reply.
constexpr size_t kMaxReplyBytes = 64 * 1024;
// The record is two short lines.
constexpr std::streamsize kMaxRecordBytes = 4096;

const Error ErrEndpointRedirected("browser CDP endpoint redirected");

Result<std::string> readRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::wrap("open " + path, errnoError(errno)));
  std::string data(static_cast<size_t>(kMaxRecordBytes) + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return fail("read " + path + ": input/output error");
  data.resize(static_cast<size_t>(in.gcount()));
  // An oversized record is invalid whatever it holds; a truncated read would hide that.
  if (data.size() > static_cast<size_t>(kMaxRecordBytes)) {
    return fail("invalid DevToolsActivePort record");
  }
  return data;
}

// One libcurl handle per wait, so its connection cache is ours alone. Requests run on a multi
// handle so that cancelling the caller's context wakes a request at once.
class VersionClient {
 public:
  VersionClient() {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h_ = curl_easy_init();
    m_ = curl_multi_init();
  }
  ~VersionClient() {
    if (h_) curl_easy_cleanup(h_);
    if (m_) curl_multi_cleanup(m_);
  }
  VersionClient(const VersionClient&) = delete;
  VersionClient& operator=(const VersionClient&) = delete;

  // The body of GET url. The HTTP status is not examined; a redirect is refused.
  Result<std::string> get(const Context& ctx, const std::string& url) {
    const std::string prefix = "requesting " + url;
    if (!h_ || !m_) return fail(prefix + ": cannot create an HTTP client");
    body_.clear();
    tooLarge_ = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h_, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &VersionClient::onData);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);

    CURLcode rc = perform(ctx);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, nullptr);
    if (auto err = ctx.err()) return fail(*err);
    if (tooLarge_) {
      return fail(prefix + ": reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    if (rc != CURLE_OK) return fail(prefix + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    char* location = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      return fail(Error::wrap(prefix, ErrEndpointRedirected));
    }
    return std::move(body_);
  }

 private:
  // Runs the transfer until it ends or ctx ends; the transfer's result.
  CURLcode perform(const Context& ctx) {
    if (curl_multi_add_handle(m_, h_) != CURLM_OK) return CURLE_FAILED_INIT;
    std::stop_callback wake(ctx.token(), [m = m_] { curl_multi_wakeup(m); });
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0 && !ctx.done()) {
      if (curl_multi_perform(m_, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running > 0) curl_multi_poll(m_, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_) result = msg->data.result;
    }
    curl_multi_remove_handle(m_, h_);
    return result;
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<VersionClient*>(self);
    size_t len = size * n;
    if (c->body_.size() + len > kMaxReplyBytes) {
      c->tooLarge_ = true;
      return 0;
    }
    c->body_.append(data, len);
    return len;
  }

  CURL* h_ = nullptr;
  CURLM* m_ = nullptr;
  std::string body_;
  bool tooLarge_ = false;
};

// "webSocketDebuggerUrl" of a /json/version reply; the other members must be texts if present.
Result<std::string> webSocketURL(const std::string& body) {
  auto obj = scanObject(body);
  if (!obj) return fail(Error::wrap("decoding /json/version reply", obj.error()));
  for (std::string_view name : {"Browser", "Protocol-Version", "User-Agent"}) {
    if (auto v = rawString(*obj, name); !v) {
      return fail(Error::wrap("decoding /json/version reply", v.error()));
    }
  }
  auto url = rawString(*obj, "webSocketDebuggerUrl");
  if (!url) return fail(Error::wrap("decoding /json/version reply", url.error()));
  return *url;
}

}  // namespace

Result<DevToolsEndpoint> parseDevToolsActivePort(std::string_view record) {
  std::vector<std::string_view> lines;
  std::string_view rest = trimSpace(record);
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() != 2) return fail("invalid DevToolsActivePort record");

  std::string_view portText = trimSpace(lines[0]);
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 1 || port > 65535) {
    return fail("invalid DevToolsActivePort port");
  }

  std::string_view path = trimSpace(lines[1]);
  if (!path.starts_with("/devtools/browser/") || path.find_first_of("?#\r\n") != path.npos) {
    return fail("invalid DevToolsActivePort browser path");
  }
  return DevToolsEndpoint{port, std::string(path)};
}

Result<VerifiedEndpoint> waitForCDP(const Context& ctx, const std::string& dataDir,
                                    Duration limit) {
  const std::string recordPath = dataDir + "/DevToolsActivePort";
  const TimePoint deadline = SteadyClock::now() + limit;
  VersionClient client;
  Error lastErr("no attempt was made");

  while (SteadyClock::now() < deadline) {
    if (auto err = ctx.err()) return fail(*err);
    auto attempt = [&]() -> Result<VerifiedEndpoint> {
      auto record = readRecord(recordPath);
      if (!record) return fail(record.error());
      auto ep = parseDevToolsActivePort(*record);
      if (!ep) return fail(ep.error());
      auto body = client.get(ctx, "http://127.0.0.1:" + std::to_string(ep->port) + "/json/version");
      if (!body) return fail(body.error());
      auto got = webSocketURL(*body);
      if (!got) return fail(got.error());
      std::string want = "ws://127.0.0.1:" + std::to_string(ep->port) + ep->browserPath;
      if (*got != want) {
        return fail("browser endpoint mismatch: got " + quote(*got) + " want " + quote(want));
      }
      return VerifiedEndpoint{ep->port, std::move(want)};
    };
    auto result = attempt();
    if (result) return result;
    lastErr = result.error();
    if (auto err = ctx.err()) return fail(*err);
    ctx.sleepFor(kPollInterval);
  }
  return fail(Error("browser: CDP endpoint did not come up within " + formatDuration(limit) +
                        " (last error: " + lastErr.message() + ")",
                    lastErr));
}

}  // namespace yx::browser
