// The DOM track in Debian's chromium (launched once for the suite, as the unprivileged user running
// the tests) on fixture pages served on 127.0.0.1: the snapshot and the mutations of a login form,
// with the values of its password and email fields masked, and the page side gone after the stop.
#include "fixture/browser_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cdp/cdp.h"
#include "core/json.h"
#include "domtrack/domtrack.h"
#include "event/event.h"

namespace yx::domtrack {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The password input's type is written in capitals, and the test still expects its value masked;
// the plain text input is the control that stays visible. The trailing HTML comment gives the
// snapshot a comment node to check.
const char* kFormPage = R"(<!doctype html><meta charset="utf-8"><title>login</title>
<form id="login">
<input id="user" type="email" value="alice@example.com">
<input id="pw" type="PASSWORD" value="hunter2-secret">
<input id="nick" type="text" value="visible-nick">
</form>
<p id="note">first text</p><!-- a comment -->)";

// Values that must never reach the bus.
const std::vector<std::string> kSecrets = {"alice@example.com", "hunter2-secret", "bob@example.com",
                                           "changed-secret"};

// cond is checked before the deadline, so it runs at least once even with a zero limit, and the
// last check may come up to 20ms after the limit.
bool waitUntil(const std::function<bool()>& cond, Duration limit) {
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The first element form under node whose "id" attribute is id.
const Json* findElement(const Json& node, std::string_view id) {
  // Snapshot nodes carry a type under "t" ("e" element, "t" text, "m" comment), attributes under
  // "a" and children under "c". Only element nodes are searched, depth first, so the first match
  // in document order wins.
  if (node.value("t", "") == "e") {
    auto a = node.find("a");
    if (a != node.end() && a->value("id", "") == id) return &node;
    auto children = node.find("c");
    if (children == node.end() || !children->is_array()) return nullptr;
    for (const Json& c : *children) {
      if (const Json* found = findElement(c, id)) return found;
    }
  }
  return nullptr;
}

class DomChromiumTest : public fixture::PageSuite {
 protected:
  // The page is registered after the base suite setup, on which server_ depends.
  static void SetUpTestSuite() {
    PageSuite::SetUpTestSuite();
    server_->page("/form.html", kFormPage);
  }

  std::unique_ptr<Track> start() {
    // CDP events reach the track only through the OnEvent handler installed below, which drops
    // events from other sessions.
    auto t =
        Start(ctx(), std::make_shared<cdp::CallerFor<Caller>>(browser_->shared()), sess_, bus_);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    if (!t) return nullptr;
    // The track outlives the handler: TearDown removes the handler first, and the track is
    // destroyed only at the end of the test body.
    Track* track = t->get();
    const std::string sess = sess_;
    browser_->client().OnEvent([this, track, sess](std::string_view method,
                                                   std::string_view sessionID,
                                                   std::string_view params) {
      if (sessionID != sess) return;
      track->Handle(method, params);
      // mu_ is taken because sawBindingPayload reads this list from the test body while the
      // handler appends to it.
      if (method == "Runtime.bindingCalled") {
        std::lock_guard lock(mu_);
        bindingPayloads_.emplace_back(params);
      }
    });
    return std::move(*t);
  }

  // Takes the events published so far into events_.
  void collect() {
    // TryRecv does not block, so this drains only what is already queued. Each payload is checked
    // as raw text against every secret before parsing, so a secret anywhere in it fails the test.
    while (auto ev = sub_->C().TryRecv()) {
      EXPECT_EQ(ev->track, "dom");
      for (const std::string& s : kSecrets) {
        EXPECT_THAT(*ev->payload, Not(HasSubstr(s)));
      }
      events_.emplace_back(ev->type, Json::parse(*ev->payload));
    }
  }

  // The first snapshot collected whose address ends with suffix, once it has arrived.
  std::optional<Json> snapshotOf(std::string_view suffix) {
    // An empty result means no matching snapshot arrived within 20s. Because events_ keeps growing
    // across calls, an earlier snapshot of the same address would be found again.
    std::optional<Json> found;
    waitUntil(
        [&] {
          collect();
          for (auto& [type, payload] : events_) {
            if (type == "snapshot" && payload.value("url", "").ends_with(suffix)) {
              found = payload;
              return true;
            }
          }
          return false;
        },
        20s);
    return found;
  }

  bool sawBindingPayload(std::string_view part) {
    std::lock_guard lock(mu_);
    for (auto& p : bindingPayloads_) {
      if (p.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Every event collected so far, as its type and parsed payload in arrival order; the checks
  // rescan it from the start on each poll.
  std::vector<std::pair<std::string, Json>> events_;
  std::mutex mu_;  // guards bindingPayloads_
  std::vector<std::string> bindingPayloads_;
};

TEST_F(DomChromiumTest, RecordsSnapshotsAndMutationsWithSecretsMasked) {
  ASSERT_TRUE(browser_->navigate(ctx(), sess_, server_->url("/form.html")).has_value());
  auto track = start();
  ASSERT_NE(track, nullptr);

  // The current document, through the evaluation at start.
  auto snap = snapshotOf("/form.html");
  ASSERT_TRUE(snap.has_value());
  const Json& root = (*snap)["root"];
  EXPECT_EQ(root["tag"], "html");
  const Json* user = findElement(root, "user");
  const Json* pw = findElement(root, "pw");
  const Json* nick = findElement(root, "nick");
  const Json* note = findElement(root, "note");
  ASSERT_TRUE(user && pw && nick && note);
  // A masked value is replaced by "***" rather than dropped, so the attribute still shows it was
  // present.
  EXPECT_EQ((*user)["a"]["value"], "***");
  EXPECT_EQ((*pw)["a"]["value"], "***");
  EXPECT_EQ((*nick)["a"]["value"], "visible-nick");
  // The paragraph's first child is its text node. That node carries its own id under "i", which
  // later identifies the text mutation.
  EXPECT_EQ((*note)["c"][0]["t"], "t");
  EXPECT_EQ((*note)["c"][0]["x"], "first text");
  EXPECT_THAT(snap->dump(), HasSubstr(R"("t":"m","x":" a comment ")"));
  const Json* form = findElement(root, "login");
  ASSERT_NE(form, nullptr);

  // Both masked fields change, the visible field gets one attribute changed and one removed, a
  // paragraph is appended, a text node is edited, and then the password value is removed. Together
  // these cover each mutation kind read below.
  eval(R"((function () {
    document.getElementById('user').setAttribute('value', 'bob@example.com');
    document.getElementById('pw').setAttribute('value', 'changed-secret');
    document.getElementById('nick').setAttribute('value', 'nick-2');
    document.getElementById('nick').removeAttribute('type');
    var p = document.createElement('p');
    p.className = 'added';
    p.textContent = 'added text';
    document.getElementById('login').appendChild(p);
    document.getElementById('note').firstChild.data = 'second text';
    document.getElementById('pw').removeAttribute('value');
  })())");
  // The changes, collected across however many batches the page made of them.
  Json attrs = Json::array(), adds = Json::array(), texts = Json::array();
  // Rebuilt from all of events_ on every poll, since the page may split the changes into batches.
  // Five attribute records are expected: user value, pw value twice, nick value and nick type.
  ASSERT_TRUE(waitUntil(
      [&] {
        collect();
        attrs = Json::array();
        adds = Json::array();
        texts = Json::array();
        for (auto& [type, payload] : events_) {
          if (type != "mutation") continue;
          for (auto& a : payload["attrs"]) attrs.push_back(a);
          for (auto& a : payload["adds"]) adds.push_back(a);
          for (auto& a : payload["texts"]) texts.push_back(a);
        }
        return attrs.size() >= 5 && !adds.empty() && !texts.empty();
      },
      20s))
      << attrs.dump();
  // Returns every reported value of one attribute on one element, matching records by the element
  // id "i" and the attribute name "n".
  auto attr = [&](const Json* el, std::string_view name) {
    std::vector<Json> values;
    for (auto& a : attrs) {
      if (a["i"] == (*el)["i"] && a["n"] == name) values.push_back(a["v"]);
    }
    return values;
  };
  EXPECT_EQ(attr(user, "value"), std::vector<Json>{"***"});
  // Removing a masked attribute is reported with "***" too, not with null.
  EXPECT_EQ(attr(pw, "value"), (std::vector<Json>{"***", "***"}));  // set, then removed
  EXPECT_EQ(attr(nick, "value"), std::vector<Json>{"nick-2"});
  // Removing an unmasked attribute is reported with a null value.
  EXPECT_EQ(attr(nick, "type"), std::vector<Json>{nullptr});
  ASSERT_EQ(adds.size(), 1u);
  // The added node arrives as a whole subtree, with its attributes and text, under the id of the
  // parent it was appended to.
  EXPECT_EQ(adds[0]["parent"], (*form)["i"]);
  EXPECT_EQ(adds[0]["node"]["tag"], "p");
  EXPECT_EQ(adds[0]["node"]["a"]["class"], "added");
  EXPECT_EQ(adds[0]["node"]["c"][0]["x"], "added text");
  ASSERT_EQ(texts.size(), 1u);
  // A text change names the text node by its own id, not its parent paragraph's.
  EXPECT_EQ(texts[0], (Json{{"i", (*note)["c"][0]["i"]}, {"x", "second text"}}));

  eval("document.getElementById('note').remove()");
  ASSERT_TRUE(waitUntil(
      [&] {
        collect();
        for (auto& [type, payload] : events_) {
          // A removal is reported as a list of removed node ids; here only the paragraph's id is
          // expected.
          if (type == "mutation" && payload["removes"] == Json::array({(*note)["i"]})) return true;
        }
        return false;
      },
      20s));

  // A new document, through the script registered for new documents.
  ASSERT_TRUE(browser_->navigate(ctx(), sess_, server_->url("/form.html?again=1")).has_value());
  auto again = snapshotOf("/form.html?again=1");
  ASSERT_TRUE(again.has_value());
  // The snapshot made for the new document masks the password value too.
  EXPECT_EQ((*findElement((*again)["root"], "pw"))["a"]["value"], "***");

  // There are at least two documents and two mutation batches, because the removal was made only
  // after the earlier changes had been seen.
  EXPECT_GE(track->Stats().snapshots, 2u);
  EXPECT_GE(track->Stats().mutations, 2u);
  Status st = track->StopContext(ctx());
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(DomChromiumTest, StopRemovesThePageSide) {
  ASSERT_TRUE(browser_->navigate(ctx(), sess_, server_->url("/form.html")).has_value());
  auto track = start();
  ASSERT_NE(track, nullptr);
  ASSERT_TRUE(snapshotOf("/form.html").has_value());
  Status st = track->StopContext(ctx());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Taken after the stop, so the counts below can show that nothing more was recorded.
  const auto before = track->Stats();

  // Listen on the binding ourselves: a mutation reported by a live observer would arrive before
  // the marker that the page sends after it.
  ASSERT_TRUE(
      browser_->call(ctx(), "Runtime.addBinding", Json{{"name", "__yxDom"}}, sess_).has_value());
  // A MutationObserver callback runs as a microtask, before this setTimeout task, so any mutation
  // report from a surviving observer would come ahead of the marker.
  eval(R"(new Promise(function (done) {
    document.body.appendChild(document.createElement('div'));
    setTimeout(function () { window.__yxDom('{"k":"marker"}'); done(true); }, 0);
  }))");
  ASSERT_TRUE(waitUntil([&] { return sawBindingPayload("marker"); }, 20s));
  EXPECT_FALSE(sawBindingPayload("mutation"));
  EXPECT_EQ(track->Stats().mutations, before.mutations);

  // New documents are no longer instrumented.
  ASSERT_TRUE(browser_->navigate(ctx(), sess_, server_->url("/hello.html")).has_value());
  // The flag is absent on the new document, showing the new-document script no longer runs.
  EXPECT_EQ(eval("window.__yxDomInstalled === undefined"), Json(true));
  EXPECT_EQ(track->Stats().snapshots, before.snapshots);
  EXPECT_TRUE(track->Stop().has_value());  // nothing left to do
}

TEST_F(DomChromiumTest, ASecondRecordingOfTheSameDocumentRecordsIt) {
  ASSERT_TRUE(browser_->navigate(ctx(), sess_, server_->url("/form.html")).has_value());
  auto first = start();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(snapshotOf("/form.html").has_value());
  ASSERT_TRUE(first->StopContext(ctx()).has_value());
  // This second recording runs in the same document, so the first stop must have cleared the page
  // flag.
  EXPECT_EQ(eval("window.__yxDomInstalled === undefined"), Json(true));
  // The handler holds a raw pointer to the first track, so it is removed before the track is
  // destroyed. events_ is cleared so the first recording's snapshot cannot satisfy the second
  // wait.
  browser_->client().OnEvent(nullptr);
  first.reset();
  events_.clear();

  auto second = start();
  ASSERT_NE(second, nullptr);
  auto snap = snapshotOf("/form.html");
  ASSERT_TRUE(snap.has_value()) << "no snapshot from the second recording";
  EXPECT_EQ((*findElement((*snap)["root"], "pw"))["a"]["value"], "***");
  // Any mutation event now shows that the second track's observer is live in the reused document.
  eval("document.getElementById('note').textContent = 'changed'");
  EXPECT_TRUE(waitUntil(
      [&] {
        collect();
        for (auto& [type, payload] : events_) {
          if (type == "mutation") return true;
        }
        return false;
      },
      20s));
  EXPECT_TRUE(second->StopContext(ctx()).has_value());
}

}  // namespace
}  // namespace yx::domtrack
