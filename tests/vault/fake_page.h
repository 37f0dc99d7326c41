// A login page as the vault sees it through CDP, for the faults a real browser cannot be made to
// show on demand: failing calls, thrown evaluations, malformed replies, a navigation between two
// commands.
//
// It understands the three exchanges of a login: "location.origin", the focus script of a field
// and "Input.insertText". Fields are CSS selectors that match an element; typed text lands in the
// field that was focused last. `hook` sees every call first and may answer it instead.
//
// THREAD-SAFETY: none; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "vault/vault.h"

namespace yx::vault::testing {

struct CallRecord {
  std::string method;
  yx::Json params;
  std::string session;
};

// What a hook answers: the call's status and, on success, its raw result.
struct Reply {
  yx::Status status;
  std::string result = "{}";
};

class FakePage : public Caller {
 public:
  std::string origin = "https://app.example";
  std::set<std::string> fields;              // selectors that find an element
  std::set<std::string> unfocusable;         // found, but focus goes elsewhere
  std::map<std::string, std::string> typed;  // selector -> text inserted into it
  std::vector<CallRecord> calls;
  std::function<std::optional<Reply>(const CallRecord&)> hook;

  yx::Status Call(const yx::Context&, std::string_view method, const yx::Json& params,
                  std::string_view sessionID, std::string* result) override {
    calls.push_back({std::string(method), params, std::string(sessionID)});
    std::optional<Reply> reply;
    if (hook) reply = hook(calls.back());
    if (!reply) reply = answer(calls.back());
    if (reply->status && result) *result = reply->result;
    return reply->status;
  }

  // The expressions of every "Runtime.evaluate" sent, in order.
  std::vector<std::string> expressions() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.method == "Runtime.evaluate") out.push_back(c.params.value("expression", ""));
    }
    return out;
  }
  size_t count(std::string_view method) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.method == method;
    return n;
  }

  // The selector and the origin written into a focus script, or nothing for another expression.
  static std::optional<std::pair<std::string, std::string>> parseFocusScript(
      const std::string& expr) {
    auto literal = [&](std::string_view open,
                       std::string_view close) -> std::optional<std::string> {
      auto b = expr.find(open);
      if (b == std::string::npos) return std::nullopt;
      b += open.size();
      auto e = expr.find(close, b);
      if (e == std::string::npos) return std::nullopt;
      auto v = yx::parseJSON(std::string_view(expr).substr(b, e - b));
      if (!v || !v->is_string()) return std::nullopt;
      return v->get<std::string>();
    };
    auto sel = literal("document.querySelector(", ");if(!el)");
    auto org = literal("if(location.origin!==", ")return false;");
    if (!sel || !org) return std::nullopt;
    return std::make_pair(*sel, *org);
  }

  static Reply value(const yx::Json& v) {
    return {{}, yx::toJSON(yx::Json{{"result", {{"type", v.type_name()}, {"value", v}}}})};
  }

 private:
  Reply answer(const CallRecord& c) {
    if (c.method == "Input.insertText") {
      if (!focused_.empty()) typed[focused_] += c.params.value("text", "");
      return {};
    }
    if (c.method != "Runtime.evaluate") return {fail("unexpected method " + c.method)};
    std::string expr = c.params.value("expression", "");
    if (expr == "location.origin") return value(origin);
    auto focus = parseFocusScript(expr);
    if (!focus) return {fail("unexpected expression " + expr)};
    const auto& [selector, expectedOrigin] = *focus;
    if (expectedOrigin != origin || !fields.count(selector)) return value(false);
    if (unfocusable.count(selector)) return value(false);
    focused_ = selector;
    typed[selector].clear();
    return value(true);
  }

  std::string focused_;
};

// Logs in with a credential that has only the given password, typing it into a password field,
// so that exactly that value is armed for `sess`.
inline void armPassword(Store& store, std::string_view sess, const std::string& password) {
  store.Register("pw", Credential{"", password, "", {"https://app.example"}});
  FakePage page;
  page.fields = {"input[type=\"password\"]"};
  auto r = store.Login({}, page, sess, "pw");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(page.typed["input[type=\"password\"]"], password);
}

}  // namespace yx::vault::testing
