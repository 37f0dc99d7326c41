/*
 * Reads JSON-RPC requests one per line from a descriptor, dispatches them and writes one-line
 * replies. serve drives the loop: LineReader yields lines, decodeRequest parses them, "tools/call"
 * runs on a detached thread per call and every other method runs inline on the reading thread. All
 * replies go through a StdioWriter that shares one output mutex; replies from the reading thread
 * are held and only written out before the next read or before another thread's line, so output
 * keeps the order it was produced in. CaptureWriter instead keeps the first reply of one request
 * and signals done_.
 */
#include "rpc/rpc.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "core/log.h"
#include "core/sys.h"
#include "core/utf8.h"

namespace yx::rpc {

namespace {

// Ids are written back as they came. Strings and numbers are kept byte for byte; a structured id
// (not valid JSON-RPC, but accepted) is written compactly so that the reply stays one line.
std::string_view idText(std::string_view id, std::string& scratch) {
  // Only ids starting with '{' or '[' are reformatted; strings, numbers, the empty id and
  // unparsable text pass through untouched.
  if (id.empty() || (id.front() != '{' && id.front() != '[')) return id;
  auto parsed = parseJSON(id);
  if (!parsed) return id;
  // The compact text lives in the caller's scratch because the returned view must outlive this
  // call.
  scratch = toJSON(*parsed);
  return scratch;
}

}  // namespace

Result<RPCRequest> decodeRequest(std::string_view text) {
  std::string fixed;
  // fixed holds the repaired copy and text then views it, so fixed must outlive every use of obj.
  if (!validUTF8(text)) {
    fixed = toValidUTF8(text);
    text = fixed;
  }
  // jsonrpc and method must both be strings, or decoding fails; id and params are copied raw only
  // when present, so an absent id stays empty and marks a notification.
  auto obj = scanObject(text);
  if (!obj) return fail(obj.error());
  RPCRequest req;
  auto jsonrpc = rawString(*obj, "jsonrpc");
  if (!jsonrpc) return fail(jsonrpc.error());
  auto method = rawString(*obj, "method");
  if (!method) return fail(method.error());
  req.jsonrpc = std::move(*jsonrpc);
  req.method = std::move(*method);
  if (auto id = obj->find("id")) req.id.assign(*id);
  if (auto params = obj->find("params")) req.params.assign(*params);
  return req;
}

std::string encodeResult(std::string_view id, std::string_view resultJSON) {
  std::string scratch;
  return ObjectWriter()
      .str("jsonrpc", "2.0")
      .raw("id", idText(id, scratch))
      .raw("result", resultJSON)
      .finish();
}

std::string encodeError(std::string_view id, int code, std::string_view message) {
  std::string scratch;
  // The error object is built first and then embedded raw, just as a result is.
  std::string error = ObjectWriter().num("code", code).str("message", message).finish();
  return ObjectWriter()
      .str("jsonrpc", "2.0")
      .raw("id", idText(id, scratch))
      .raw("error", error)
      .finish();
}

void StdioWriter::reply(std::string_view id, std::string_view resultJSON) {
  // An empty id is a notification, which never gets a reply.
  if (id.empty()) return;
  writeLine(encodeResult(id, resultJSON));
}

void StdioWriter::replyErr(std::string_view id, int code, std::string_view message) {
  if (id.empty()) return;
  writeLine(encodeError(id, code, message));
}

// Passing a default thread id, as serve does at the end, stops holding, since no running thread
// has that id.
void StdioWriter::holdRepliesOf(std::thread::id reader) {
  std::lock_guard lock(outMu_);
  holder_ = reader;
}

void StdioWriter::flush() {
  std::lock_guard lock(outMu_);
  writeHeldLocked();
}

void StdioWriter::writeLine(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(outMu_);
  // A held line is only appended; any other thread first writes what is held, then its own line,
  // both under outMu_.
  if (std::this_thread::get_id() == holder_) {
    held_.append(line);
    return;
  }
  writeHeldLocked();
  held_ = std::move(line);
  writeHeldLocked();
}

void StdioWriter::writeHeldLocked() {
  (void)writeAll(fd_, held_);  // a client that stopped reading gets nothing more
  // The buffer is cleared even when the write failed, so a failed line is never retried.
  held_.clear();
}

void CaptureWriter::reply(std::string_view id, std::string_view resultJSON) {
  if (id.empty()) return;
  store(encodeResult(id, resultJSON));
}

void CaptureWriter::replyErr(std::string_view id, int code, std::string_view message) {
  if (id.empty()) return;
  store(encodeError(id, code, message));
}

void CaptureWriter::store(std::string record) {
  {
    std::lock_guard lock(mu_);
    // Only the first record is kept, so done_ fires at most once and later replies are dropped.
    if (response_) return;
    response_ = std::move(record);
  }
  done_.fire();
}

std::optional<std::string> CaptureWriter::response() const {
  std::lock_guard lock(mu_);
  return response_;
}

// The client's version is echoed when supported; missing params, a missing field or an unknown
// version all fall back to the first supported version.
std::string negotiateProtocolVersion(std::string_view params) {
  if (auto obj = scanObject(params)) {
    if (auto version = rawString(*obj, "protocolVersion")) {
      for (std::string_view v : kSupportedProtocolVersions) {
        if (*version == v) return std::string(v);
      }
    }
  }
  return std::string(kSupportedProtocolVersions[0]);
}

void Dispatcher::dispatch(const RPCRequest& req, RPCWriter& w) {
  const std::string& m = req.method;
  if (m == "initialize") {
    Json result = {{"capabilities", {{"tools", Json::object()}}},
                   {"protocolVersion", negotiateProtocolVersion(req.params)},
                   {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
    w.reply(req.id, toJSON(result));
  } else if (m == "tools/list") {
    w.reply(req.id, toolsList_);
  } else if (m == "tools/call") {
    handleToolCall(req, w);
  } else if (m == "ping") {
    w.reply(req.id, "{}");
  } else if (m == "notifications/initialized") {
    // nothing to do
  } else if (!req.id.empty()) {
    w.replyErr(req.id, kMethodNotFound, "method not found: " + m);
  }
}

void Dispatcher::handleToolCall(const RPCRequest& req, RPCWriter& w) {
  auto params = scanObject(req.params);
  if (!params) {
    w.replyErr(req.id, kBadParams, "bad params");
    return;
  }
  auto name = rawString(*params, "name");
  if (!name) {
    w.replyErr(req.id, kBadParams, "bad params");
    return;
  }
  // Missing arguments become an empty string, which is handed on to the tool as is.
  std::string args(params->find("arguments").value_or(std::string_view()));

  // The call's own context: neither the end of input nor a client's disconnection reaches it.
  Context ctx = Context().withTimeout(kToolCallTimeout);
  std::shared_ptr<SessionState> state;
  std::string actionID;
  // On every way out, the destructor ends the action if it is still registered and cancels ctx.
  struct Finish {
    Dispatcher* d;
    Context& ctx;
    std::shared_ptr<SessionState>& state;
    std::string& actionID;
    ~Finish() {
      if (state) d->host_.endAction(state, actionID);
      ctx.cancel();
    }
  } finish{this, ctx, state, actionID};

  // The vault session is looked up before the call so both the error text and the content can be
  // redacted with it.
  std::string vaultSession = host_.toolVaultSession(*name, args);
  if (host_.toolIsCancelableAction(*name)) {
    state = host_.actionStateForArgs(args);
    // beginAction is given a callback that cancels ctx; actionID is kept to end this same
    // registration.
    if (state) actionID = host_.beginAction(state, [ctx] { ctx.cancel(); });
  }

  // A thrown exception becomes an error result, so the call thread still replies instead of dying.
  Result<Json> content = fail("internal error");
  try {
    content = host_.callTool(ctx, *name, args);
  } catch (const std::exception& e) {
    content = fail(std::string("internal error: ") + e.what());
  }
  // The call is over before its reply leaves: a client that reads the reply and then asks
  // yx_cancel must not find this call still registered.
  if (state) {
    host_.endAction(state, actionID);
    // Clearing state keeps the Finish destructor from ending the action a second time.
    state = nullptr;
  }

  if (!content) {
    std::string text = "error: " + content.error().message();
    if (!vaultSession.empty()) {
      if (auto redacted = host_.redact(vaultSession, text)) text = std::move(*redacted);
    }
    // A tool failure is a normal JSON-RPC result with isError set, not a JSON-RPC error.
    replyToolError(req, w, text);
    return;
  }
  Json redacted = host_.redactContent(vaultSession, std::move(*content));
  std::string contentJSON = toJSON(redacted);
  // The same content JSON is sent twice: as content and again under structuredContent.content.
  std::string result =
      "{\"content\":" + contentJSON + ",\"structuredContent\":{\"content\":" + contentJSON + "}}";
  w.reply(req.id, result);
}

void Dispatcher::replyToolError(const RPCRequest& req, RPCWriter& w, std::string_view text) {
  Json result = {{"content", {{{"text", text}, {"type", "text"}}}}, {"isError", true}};
  w.reply(req.id, toJSON(result));
}

namespace {

// Reads one line at a time, of any length, from a file descriptor.
class LineReader {
 public:
  // beforeRead runs before every read of the descriptor.
  LineReader(int fd, std::function<void()> beforeRead)
      : fd_(fd), beforeRead_(std::move(beforeRead)) {
    // The buffer is reused for every read; a longer line is built up across several reads.
    buf_.resize(64 * 1024);
  }

  // The next line with its line feed, or the final line without one. Nothing at end of input;
  // a read failure is returned as an error.
  Result<std::optional<std::string>> next() {
    std::string line;
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        size_t take =
            nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
        line.append(start, take);
        pos_ += take;
        if (nl) return std::optional<std::string>(std::move(line));
      }
      if (eof_) {
        if (line.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
      // This runs before a possibly blocking read, so held replies leave before the server waits
      // for more input.
      beforeRead_();
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("read standard input: ") + std::strerror(errno));
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      // A zero-length read sets eof_ with pos_ and len_ both zero, so the next pass returns the
      // partial line or nothing.
      if (n == 0) eof_ = true;
    }
  }

 private:
  int fd_;
  std::function<void()> beforeRead_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace

Status serve(int inFd, int outFd, std::mutex& outMu, Dispatcher& dispatcher) {
  StdioWriter writer(outFd, outMu);
  // Inline replies from this thread now gather until the next read.
  writer.holdRepliesOf(std::this_thread::get_id());
  LineReader reader(inFd, [&writer] { writer.flush(); });
  WaitGroup inFlight;
  Status result;
  for (;;) {
    auto line = reader.next();
    if (!line) {
      result = fail(line.error());
      break;
    }
    if (!*line) break;
    auto req = decodeRequest(**line);
    if (!req) {
      // A line that cannot be decoded gets no reply, since no id is known.
      logf("bad json: " + req.error().message());
      continue;
    }
    if (req->method == "tools/call") {
      // Each call runs on a thread of its own; the wait below ends them all before we return.
      auto shared = std::make_shared<const RPCRequest>(std::move(*req));
      // The count is raised before the thread starts so the wait cannot miss it; if the thread
      // cannot start, done balances it and the client gets a tool error.
      inFlight.add();
      try {
        std::thread([&dispatcher, &writer, &inFlight, shared] {
          dispatcher.dispatch(*shared, writer);
          inFlight.done();
        }).detach();
      } catch (const std::system_error& e) {
        inFlight.done();
        Dispatcher::replyToolError(*shared, writer,
                                   std::string("error: cannot start the call: ") + e.what());
      }
    } else {
      dispatcher.dispatch(*req, writer);
    }
  }
  // Held replies go out and holding stops before waiting, so the threads still running write
  // directly while writer, dispatcher and inFlight stay alive until they finish.
  writer.flush();
  writer.holdRepliesOf({});
  inFlight.wait();
  return result;
}

}  // namespace yx::rpc
