// The command executor against the real browser: Debian's chromium, launched once for the suite as
// the unprivileged user running the tests, fixture pages served on 127.0.0.1.
#include "fixture/browser_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cdp/cdp.h"
#include "command/command.h"
#include "core/format.h"
#include "event/event.h"

namespace yx::command {
namespace {

using namespace std::chrono_literals;
using fixture::Chromium;
using ::testing::HasSubstr;

// Every fixture page starts with this head. Its title t names the RootWebArea in snapshots, and
// the zero body margin keeps absolutely placed elements at the coordinates the marks test expects.
const std::string kHead =
    "<!doctype html><meta charset=\"utf-8\"><title>t</title>"
    "<body style=\"margin:0\">";

// Prefixes body, raw HTML, with kHead.
std::string page(std::string body) { return kHead + body; }

// A selector and a text holding a quotation mark, an apostrophe, a backslash, "</script>",
// U+2028 and a line feed (the selector's line feed is a descendant combinator).
const std::string kHostileSelector = "body\n[data-k=\"q\\\"uo'te\\\\ </script>\u2028x\"]";
const std::string kHostileText = "a\"b'c\\d</script>\u2028e\nf";
// The element kHostileSelector finds, holding kHostileText.
const std::string kHostileElement =
    "<p data-k=\"q&quot;uo'te\\ &lt;/script&gt;&#x2028;x\">a\"b'c\\d&lt;/script&gt;&#x2028;e\nf"
    "</p>";

// A port on 127.0.0.1 that refuses connections: bound, never listened on, closed at the end.
class ClosedPort {
 public:
  // Binds a TCP socket to port 0 on loopback so the kernel picks a free port, then reads it back
  // with getsockname. Without listen, connections to it are refused. If any step fails, port_
  // stays 0, which the navigation test asserts against.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  // Releases the port only if the socket was created.
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Shares one browser and one fixture server across the suite. SetUpTestSuite registers every page
// once, after the base class has set up server_.
class CommandChromiumTest : public fixture::BrowserSuite {
 protected:
  static void SetUpTestSuite() {
    BrowserSuite::SetUpTestSuite();
    server_->page("/ok.html", page("<button>OK</button>"));
    // aria-hidden hides its button from the outline. The input's value x and the range's value 42
    // appear as values, and the link's quotes test escaping.
    server_->page("/outline.html",
                  page("<h1>Title</h1><main><button id=\"b\">Sign in</button>"
                       "<div aria-hidden=\"true\"><button>hidden</button></div>"
                       "<label>Email <input id=\"e\" value=\"x\"></label>"
                       "<input type=\"range\" aria-label=\"Level\" min=\"0\" max=\"100\" "
                       "value=\"42\"><a href=\"#top\">Top \"q\"</a></main>"));
    server_->page("/a.html", page("<h1>Page A</h1><a id=\"toB\" href=\"/b.html\">to B</a>"
                                  "<a id=\"hash\" href=\"#s1\">s1</a>"));
    server_->page("/b.html", page("<h1>Page B</h1><button>B button</button>"));
    server_->page("/hostile.html", page(kHostileElement + "<input id=\"v\">"));
    // Two identical Delete buttons in different rows make an ambiguous target, and the
    // display:none Sign in tests that hidden elements are not candidates. The testid q input feeds
    // the signal tests.
    server_->page("/signals.html",
                  page("<form><button type=\"button\" id=\"in\">Sign in</button>"
                       "<button type=\"button\">Sign up</button>"
                       "<button type=\"button\">Save changes</button></form>"
                       "<table><tr><td>row 1</td><td><button type=\"button\" "
                       "onclick=\"window.hit=1\">Delete</button></td></tr>"
                       "<tr><td>row 2</td><td><button type=\"button\" "
                       "onclick=\"window.hit=2\">Delete</button></td></tr></table>"
                       "<input data-testid=\"q\" name=\"query\" placeholder=\"Search here\">"
                       "<button style=\"display:none\">Sign in</button>"));
    // Capture-phase listeners on document log target id and event type for each event, so the Type
    // test sees exactly which events fired. Input g sizes to its content, so clearing it shrinks
    // it.
    server_->page(
        "/type.html",
        page("<input id=\"f\" value=\"old text\">"
             "<input id=\"g\" value=\"a value long enough to shrink when cleared\" "
             "style=\"field-sizing:content\">"
             "<script>window.__log = [];"
             "for (const t of ['mousedown', 'mouseup', 'click', 'keydown', 'input', 'change'])"
             "  document.addEventListener(t, e => window.__log.push(e.target.id + ':' + e.type),"
             "    true);</script>"));
    // The third button lives in an open shadow root attached by script, out of reach of
    // document.querySelector.
    server_->page("/shadow.html",
                  page("<button id=\"light\">Light</button><div role=\"button\" "
                       "tabindex=\"0\">Div</div><span id=\"host\"></span><script>"
                       "host.attachShadow({mode: 'open'}).innerHTML = '<button>Shadow</button>';"
                       "</script>"));
    // Generated content, a template's inert button, a list item and an input sit among the buttons
    // and links to check that none of them shifts the ref indexes.
    server_->page(
        "/pseudo.html",
        page("<style>button::before{content:'>'} button::after{content:'<'}</style>"
             "<ul><li>item</li></ul><template><button>In template</button></template><input>"
             "<button id=\"a\">A</button><details open><summary>More</summary>"
             "<button id=\"b\">B</button></details><a id=\"c\" href=\"#\">C</a>"));
    // A 0ms interval keeps prepending i elements to #log and trims it to 50 children, so the DOM
    // changes between any two steps of a snapshot.
    server_->page("/busy.html",
                  page("<button id=\"a\">A</button><div id=\"log\"></div><button id=\"b\">B"
                       "</button><script>setInterval(() => { log.prepend(document.createElement("
                       "'i')); if (log.childElementCount > 50) log.lastChild.remove(); }, 0);"
                       "</script>"));
    // Absolute positions fix the marks: Top at 20,0 sized 80 by 20, an 80-character link at top
    // 100, and Low at 3000px, outside the first viewport.
    server_->page("/marks.html",
                  page("<button id=\"top\" style=\"position:absolute;left:20px;top:0;"
                       "width:80px;height:20px\" onclick=\"window.hits=(window.hits||0)+1\">"
                       "Top</button><a id=\"long\" href=\"#\" style=\"position:absolute;"
                       "left:20px;top:100px\">" +
                       std::string(80, 'n') +
                       "</a><button id=\"low\" style=\"position:absolute;left:20px;"
                       "top:3000px\">Low</button>"));
  }

  // Closes every page the test opened; skipped tests and a suite without a browser have nothing to
  // close.
  void TearDown() override {
    if (IsSkipped() || !browser_) return;
    for (auto& p : pages_) EXPECT_TRUE(browser_->closePage(ctx(), p).has_value());
  }

  // A fresh 60s deadline per call, so one hung step fails instead of stalling the suite.
  static Context ctx() { return Context().withTimeout(60s); }

  // Forwards to the browser and counts the commands by method.
  class CountingCaller final : public Caller {
   public:
    explicit CountingCaller(std::shared_ptr<cdp::Client> c) : c_(std::move(c)) {}
    // Counts before forwarding, so calls that fail are counted too.
    Status Call(const Context& ctx, std::string_view method, const Json& params,
                std::string_view sessionID, std::string* result) override {
      note(method);
      return c_->Call(ctx, method, params, sessionID, result);
    }
    // Each command in a batch is counted under its own method.
    std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                               std::span<const cdp::Command> commands,
                                               std::string_view sessionID) override {
      for (const auto& c : commands) note(c.method);
      return c_->CallBatch(ctx, commands, sessionID);
    }
    // Locks because calls may come from other threads; a method never seen counts 0.
    size_t count(std::string_view method) {
      std::lock_guard lock(mu_);
      auto it = counts_.find(method);
      return it == counts_.end() ? 0 : it->second;
    }

   private:
    void note(std::string_view method) {
      std::lock_guard lock(mu_);
      ++counts_[std::string(method)];
    }
    std::shared_ptr<cdp::Client> c_;
    std::mutex mu_;  // guards counts_
    std::map<std::string, size_t, std::less<>> counts_;
  };

  // One open page: its CDP session, the executor bound to it, and the counting caller the executor
  // sends through, kept so tests can read its counts.
  struct Tab {
    std::string sess;
    std::unique_ptr<Executor> ex;
    std::shared_ptr<CountingCaller> caller;
  };

  // A new page with an opened executor, showing the fixture at path (none: about:blank).
  Tab open(std::string_view path = "", std::shared_ptr<event::Bus> bus = nullptr) {
    auto p = browser_->newPage(ctx());
    EXPECT_TRUE(p.has_value()) << p.error().message();
    // On failure this returns an empty Tab, whose null ex makes the test's ASSERT_TRUE(t.ex) stop
    // the test.
    if (!p) return {};
    // Recorded before Open so TearDown closes the page even when Open fails.
    pages_.push_back(*p);
    // Wraps the browser's shared client so every command the executor sends is counted.
    auto caller = std::make_shared<CountingCaller>(browser_->shared());
    auto ex = Open(ctx(), caller, p->sessionID, std::move(bus), "s_test");
    EXPECT_TRUE(ex.has_value()) << ex.error().message();
    if (!ex) return {};
    Tab t{p->sessionID, std::move(*ex), caller};
    if (!path.empty()) {
      auto st = t.ex->Navigate(ctx(), server_->url(path));
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    return t;
  }

  // Evaluates expr in the tab's session through the browser, bypassing the executor. A failure
  // records a failed expectation and returns a null Json.
  static Json eval(const Tab& t, std::string_view expr) {
    auto v = browser_->eval(ctx(), t.sess, expr);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : Json();
  }

  std::vector<Chromium::Page> pages_;
};

std::string refOf(const Snapshot& s, std::string_view role, std::string_view name) {
  for (auto& n : s.nodes) {
    if (n.role == role && n.name == name) return n.ref;
  }
  return "<none>";
}

TEST_F(CommandChromiumTest, OneButtonPageGivesItsRefAndTextOneLevelDeeper) {
  Tab t = open("/ok.html");
  ASSERT_TRUE(t.ex);
  // Each outline level indents two spaces, so the button at six spaces is depth 3 under
  // RootWebArea.
  auto s = t.ex->Snapshot(ctx());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The html and body levels are ignored nodes: not shown, but counted in the depth.
  EXPECT_EQ(s->String(),
            "RootWebArea \"t\"\n"
            "      [e1] button \"OK\"\n"
            "        StaticText \"OK\"\n"
            "          InlineTextBox \"OK\"\n");
  // The ref is also written onto the element as its data-yx-ref attribute.
  EXPECT_EQ(eval(t, "document.querySelector('button').getAttribute('data-yx-ref')"), "e1");
}

TEST_F(CommandChromiumTest, OutlineShowsWhatAnAgentCanActOnOrRead) {
  Tab t = open("/outline.html");
  ASSERT_TRUE(t.ex);
  auto s = t.ex->Snapshot(ctx());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // A value follows the name as =, quotes inside a name are backslash-escaped, the heading gets no
  // ref, and nothing from the aria-hidden subtree appears.
  const std::string text = s->String();
  EXPECT_THAT(text, HasSubstr("\n      heading \"Title\"\n        StaticText \"Title\"\n"));
  EXPECT_THAT(text,
              HasSubstr("\n        [e1] button \"Sign in\"\n          StaticText \"Sign in\"\n"));
  EXPECT_THAT(text, HasSubstr("[e2] textbox \"Email\" =\"x\"\n"));
  EXPECT_THAT(text, HasSubstr("[e3] slider \"Level\" =\"42\"\n"));
  EXPECT_THAT(text, HasSubstr("[e4] link \"Top \\\"q\\\"\"\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hidden")));
  // Every ref is on its element, and only there.
  EXPECT_EQ(eval(t,
                 "[...document.querySelectorAll('[data-yx-ref]')].map(e => "
                 "e.getAttribute('data-yx-ref') + '=' + e.tagName).join(' ')"),
            "e1=BUTTON e2=INPUT e3=INPUT e4=A");
}

TEST_F(CommandChromiumTest, SecondSnapshotRemovesStaleRefsAndNumbersAgain) {
  Tab t = open("/b.html");
  ASSERT_TRUE(t.ex);
  ASSERT_TRUE(t.ex->Snapshot(ctx()).has_value());
  // Plants a stale e9 on the heading and inserts a new first button before the next snapshot.
  eval(t,
       "document.querySelector('h1').setAttribute('data-yx-ref', 'e9');"
       "document.body.insertAdjacentHTML('afterbegin', '<button>First</button>')");
  auto s = t.ex->Snapshot(ctx());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(refOf(*s, "button", "First"), "e1");
  EXPECT_EQ(refOf(*s, "button", "B button"), "e2");
  // The stale e9 is gone and refs are numbered again from the top, so B button moves from e1 to
  // e2.
  EXPECT_EQ(eval(t,
                 "[...document.querySelectorAll('[data-yx-ref]')].map(e => "
                 "e.getAttribute('data-yx-ref') + '=' + e.textContent).join(' ')"),
            "e1=First e2=B button");
  // A ref resolves to an attribute selector on data-yx-ref; a ref outside the latest snapshot is
  // refused.
  auto sel = t.ex->selector(ctx(), Target{.ref = "e2"});
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(*sel, "[data-yx-ref=\"e2\"]");
  auto gone = t.ex->selector(ctx(), Target{.ref = "e3"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "command: unknown ref \"e3\" (take a Snapshot first)");
}

TEST_F(CommandChromiumTest, TargetsResolveBySignalsThenRefThenSelector) {
  Tab t = open("/signals.html");
  ASSERT_TRUE(t.ex);
  // Before any snapshot no ref is known.
  auto before = t.ex->selector(ctx(), Target{.ref = "e9"});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "command: unknown ref \"e9\" (take a Snapshot first)");
  ASSERT_TRUE(t.ex->Snapshot(ctx()).has_value());
  struct Case {
    Target target;
    std::string want;
  };
  // Signals win over ref and selector, a ref wins over a selector, and a selector alone is used as
  // given.
  const std::vector<Case> cases = {
      {{.ref = "e1", .selector = "#x", .signals = resolve::Signals{.testID = "q"}},
       "[data-testid=\"q\"]"},
      {{.ref = "e1", .selector = "#x"}, "[data-yx-ref=\"e1\"]"},
      {{.selector = "#x"}, "#x"},
  };
  for (const auto& c : cases) {
    auto sel = t.ex->selector(ctx(), c.target);
    ASSERT_TRUE(sel.has_value()) << sel.error().message();
    EXPECT_EQ(*sel, c.want);
  }
  auto none = t.ex->selector(ctx(), Target{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "command: target needs a Ref, Selector, or Signals");
}

TEST_F(CommandChromiumTest, SignalsChooseOnlyAClearWinner) {
  Tab t = open("/signals.html");
  ASSERT_TRUE(t.ex);
  const std::string url = server_->url("/signals.html");

  // Exact role and name give this button the full score of 1.0.
  auto in = t.ex->ResolveTarget(ctx(), {.role = "button", .name = "Sign in"}, {});
  ASSERT_TRUE(in.has_value()) << in.error().message();
  EXPECT_EQ(in->selector, "#in");
  EXPECT_DOUBLE_EQ(in->score, 1.0);

  // Save only partly matches Save changes, so the best candidate scores 0.40 and is refused as low
  // confidence. The message shows a signal's contribution and the candidate's selector and score.
  auto save = t.ex->ResolveTarget(ctx(), {.name = "Save"}, {});
  ASSERT_FALSE(save.has_value());
  ASSERT_NE(save.error().as<resolve::LowConfidenceError>(), nullptr);
  EXPECT_THAT(save.error().message(), HasSubstr("name partial match (+0.09)"));
  EXPECT_THAT(save.error().message(),
              HasSubstr("\"html > body > form > button:nth-of-type(3)\" scored 0.40"));

  // Two equal Delete buttons give an AmbiguousError, and each candidate's selector must match
  // exactly one element.
  auto del = t.ex->ResolveTarget(ctx(), {.role = "button", .name = "Delete"}, {});
  ASSERT_FALSE(del.has_value());
  auto* amb = del.error().as<resolve::AmbiguousError>();
  ASSERT_NE(amb, nullptr);
  ASSERT_EQ(amb->candidates.size(), 2u);
  for (const auto& c : amb->candidates) {
    auto n = browser_->eval(ctx(), t.sess,
                             "document.querySelectorAll(" + quoteJSON(c.selector) + ").length");
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1) << c.selector;
  }

  // Page address: trailing slashes do not count, a query does; the address alone scores
  // nothing.
  auto slash = t.ex->ResolveTarget(ctx(), {.testID = "q", .frameURL = url + "/"}, {});
  ASSERT_TRUE(slash.has_value()) << slash.error().message();
  EXPECT_EQ(slash->selector, "[data-testid=\"q\"]");
  auto query = t.ex->ResolveTarget(ctx(), {.testID = "q", .frameURL = url + "?x=1"}, {});
  ASSERT_FALSE(query.has_value());
  EXPECT_THAT(query.error().message(), HasSubstr("frame/page mismatch"));
  auto onlyFrame = t.ex->ResolveTarget(ctx(), {.frameURL = url}, {});
  ASSERT_FALSE(onlyFrame.has_value());
  EXPECT_THAT(onlyFrame.error().message(),
              HasSubstr("target descriptor supplied no scoreable signals"));

  // The chosen selector reaches the element: the second Delete by its row.
  auto second = t.ex->Click(
      ctx(),
      Target{.signals = resolve::Signals{.role = "button", .text = "Delete", .tag = "button"},
             .options = {.ambiguityMargin = 0.0001}});
  EXPECT_FALSE(second.has_value());  // still two equal candidates
  // One Sign in among the candidates though the page has two, and every candidate reports the page
  // address exactly as served.
  auto cands = t.ex->candidates(ctx());
  ASSERT_TRUE(cands.has_value());
  EXPECT_EQ(std::count_if(cands->begin(), cands->end(),
                          [](auto& c) { return c.signals.name == "Sign in"; }),
            1);  // the hidden one is not a candidate
  for (const auto& c : *cands) EXPECT_EQ(c.signals.frameURL, url);
}

// about:blank offers nothing to score, which is reported as low confidence with noCandidates set.
TEST_F(CommandChromiumTest, EmptyPageHasNoCandidates) {
  Tab t = open();
  ASSERT_TRUE(t.ex);
  auto r = t.ex->ResolveTarget(ctx(), {.name = "x"}, {});
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().as<resolve::LowConfidenceError>(), nullptr);
  EXPECT_TRUE(r.error().as<resolve::LowConfidenceError>()->noCandidates);
  EXPECT_THAT(r.error().message(), HasSubstr("resolve: no candidate elements found"));
}

// Typing replaces the value: one click, one insertion, no key events. An input that shrinks
// when cleared has moved since the wait saw it, and is typed into all the same.
TEST_F(CommandChromiumTest, TypeReplacesTheValueWithOneClickAndOneInsertion) {
  Tab t = open("/type.html");
  ASSERT_TRUE(t.ex);
  // Measured before typing, to show afterwards that clearing the content-sized input made it
  // narrower.
  const double before = eval(t, "g.getBoundingClientRect().width").get<double>();
  ASSERT_TRUE(t.ex->Type(ctx(), Target{.selector = "#f"}, "new").has_value());
  EXPECT_EQ(eval(t, "f.value"), "new");
  // The capture listeners saw one click sequence and one input event, with no keydown and no
  // change.
  EXPECT_EQ(eval(t, "window.__log.join(' ')"), "f:mousedown f:mouseup f:click f:input");
  auto st = t.ex->Type(ctx(), Target{.selector = "#g"}, "x");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(eval(t, "g.value"), "x");
  // Typing still landed in the field that moved when it was cleared.
  EXPECT_LT(eval(t, "g.getBoundingClientRect().width").get<double>(), before);
}

// Elements the page's candidate list finds are tagged by their index; one in a shadow tree is
// resolved and tagged on its own.
TEST_F(CommandChromiumTest, ElementsInShadowTreesGetRefsToo) {
  Tab t = open("/shadow.html");
  ASSERT_TRUE(t.ex);
  auto s = t.ex->Snapshot(ctx());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(refOf(*s, "button", "Light"), "e1");
  EXPECT_EQ(refOf(*s, "button", "Div"), "e2");
  EXPECT_EQ(refOf(*s, "button", "Shadow"), "e3");
  // The attribute is set inside the shadow root too, which only host.shadowRoot can reach.
  EXPECT_EQ(eval(t,
                 "[light, document.querySelector('[role=button]'), "
                 "host.shadowRoot.querySelector('button')].map(e => "
                 "e.getAttribute('data-yx-ref')).join(' ')"),
            "e1 e2 e3");
}

// Each ref lands on its own element: pseudo-elements, template contents and user-agent shadow
// trees do not shift the elements' indexes (nothing needs resolving on its own there), and nodes
// that a page keeps adding and removing meanwhile do not shift any ref either.
TEST_F(CommandChromiumTest, RefsLandOnTheirElementsWhateverElseThePageHolds) {
  struct Case {
    const char* path;
    std::string want;
    bool byIndex;
  };
  // pseudo.html holds content that could shift indexes, and busy.html keeps mutating. Each
  // expected entry pairs a ref with its element's textContent.
  for (const auto& c : std::vector<Case>{{"/pseudo.html", "e1= e2=A e3=B e4=C", true},
                                         {"/busy.html", "e1=A e2=B", false}}) {
    SCOPED_TRACE(c.path);
    Tab t = open(c.path);
    ASSERT_TRUE(t.ex);
    // Three snapshots in a row must give the same refs each time.
    for (int round = 0; round < 3; ++round) {
      auto s = t.ex->Snapshot(ctx());
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(eval(t,
                     "[...document.querySelectorAll('[data-yx-ref]')].map(e => "
                     "e.getAttribute('data-yx-ref') + '=' + e.textContent).join(' ')"),
                c.want);
    }
    if (c.byIndex) {
      // No element on the pseudo page needed resolving on its own, shown by zero DOM.resolveNode
      // calls counted by the caller.
      EXPECT_EQ(t.caller->count("DOM.resolveNode"), 0u);
    }
  }
}

TEST_F(CommandChromiumTest, HostileSelectorsAndValuesArriveUnchanged) {
  Tab t = open("/hostile.html");
  ASSERT_TRUE(t.ex);
  // Extract and ExtractAll pass the selector to the page unchanged and return the text exactly.
  auto text = t.ex->Extract(ctx(), kHostileSelector);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, kHostileText);
  auto all = t.ex->ExtractAll(ctx(), {{kHostileText, kHostileSelector}, {"none", "#nothing"}});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->at(kHostileText), kHostileText);
  // A selector matching nothing yields nullopt in ExtractAll.
  EXPECT_EQ(all->at("none"), std::nullopt);
  ASSERT_TRUE(t.ex->Type(ctx(), Target{.selector = "#v"}, kHostileText).has_value());
  auto v = t.ex->ExtractAll(ctx(), {{"v", "#v"}});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("v"), "a\"b'c\\d</script>\u2028e f");  // an input turns a line feed to a space
  // The predicate embeds the selector as a JSON string, which must still evaluate.
  auto hostileFrame = t.ex->WaitFor(
      ctx(), "document.querySelector(" + quoteJSON(kHostileSelector) + ") !== null", 5s);
  EXPECT_TRUE(hostileFrame.has_value());
  auto missing = t.ex->Extract(ctx(), "#nothing");
  ASSERT_TRUE(missing.has_value());
  // Extract of a missing element yields an empty string, not an error.
  EXPECT_EQ(*missing, "");
}

TEST_F(CommandChromiumTest, OutputBudgetsAllowTheLimitAndRefuseOneByteMore) {
  Tab t = open("/ok.html");
  ASSERT_TRUE(t.ex);
  struct Case {
    int64_t size;
    bool ok;
  };
  // The error messages show kReadPageBudget is 1048576 bytes. The first case fills a paragraph
  // with exactly that many x's, and the second with one more.
  for (const auto& c : std::vector<Case>{{kReadPageBudget, true}, {kReadPageBudget + 1, false}}) {
    eval(t, "document.body.innerHTML = '<p id=\"big\">' + 'x'.repeat(" + std::to_string(c.size) +
                ") + '</p>'");
    auto read = t.ex->ReadPage(ctx());
    // All three reads face the same limit and error kind.
    auto ex = t.ex->Extract(ctx(), "#big");
    auto all = t.ex->ExtractAll(ctx(), {{"b", "#big"}});
    if (c.ok) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->size(), static_cast<size_t>(c.size));
      EXPECT_TRUE(ex.has_value());
      EXPECT_FALSE(all.has_value());  // the page's JSON text wraps the value: over the budget
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().is(ErrActionOutputTooLarge));
      EXPECT_EQ(read.error().message(),
                "command: action output exceeds its budget: read_page is 1048577 bytes, "
                "limit 1048576");
      ASSERT_FALSE(ex.has_value());
      EXPECT_EQ(ex.error().message(),
                "command: action output exceeds its budget: extract is 1048577 bytes, limit "
                "1048576");
      ASSERT_FALSE(all.has_value());
      EXPECT_TRUE(all.error().is(ErrActionOutputTooLarge));
    }
  }
  // A body far over the budget reports its full size, 2000000 bytes, in the message.
  eval(t, "document.body.innerText = 'x'.repeat(2000000)");
  auto big = t.ex->ReadPage(ctx());
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().message(), HasSubstr("is 2000000 bytes, limit 1048576"));
}

TEST_F(CommandChromiumTest, ReadPageCollapsesTheRenderedText) {
  Tab t = open();
  ASSERT_TRUE(t.ex);
  // Trailing spaces go, and the empty paragraph and three line breaks collapse into one blank
  // line. Hidden text is left out, giving one, a blank line, two.
  eval(t,
       "document.body.innerHTML = '<p>one  </p><p></p><br><br><br><div>two</div>"
       "<div style=\"display:none\">hidden</div>'");
  auto text = t.ex->ReadPage(ctx());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "one\n\ntwo");
}

TEST_F(CommandChromiumTest, ScreenshotPDFAndCookies) {
  Tab t = open("/ok.html");
  ASSERT_TRUE(t.ex);
  auto png = t.ex->Screenshot(ctx());
  ASSERT_TRUE(png.has_value()) << png.error().message();
  // The 8-byte PNG signature and the PDF header show each result holds the file's bytes.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  auto pdf = t.ex->PDF(ctx());
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message();
  EXPECT_EQ(pdf->substr(0, 5), "%PDF-");

  // An empty cookie list is accepted.
  ASSERT_TRUE(t.ex->SetCookies(ctx(), {}).has_value());
  ASSERT_TRUE(
      t.ex->SetCookies(
              ctx(),
              {Json{{"name", "k"}, {"value", "v\"1"}, {"domain", "127.0.0.1"}, {"path", "/"}}})
          .has_value());
  auto cookies = t.ex->GetCookies(ctx());
  ASSERT_TRUE(cookies.has_value()) << cookies.error().message();
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0]["name"], "k");
  // A quote in the value survives the round trip, and the browser adds an expires field.
  EXPECT_EQ((*cookies)[0]["value"], "v\"1");
  EXPECT_TRUE((*cookies)[0].contains("expires"));
}

TEST_F(CommandChromiumTest, NavigationShowsTheNewPageAndForgetsRefs) {
  Tab t = open("/a.html");
  ASSERT_TRUE(t.ex);
  ASSERT_TRUE(t.ex->Snapshot(ctx()).has_value());
  ASSERT_TRUE(t.ex->knownRef("e1"));
  // Moving to a new document drops every ref from the last snapshot, and Navigate returns after
  // the page has finished loading.
  auto st = t.ex->Navigate(ctx(), server_->url("/b.html"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(t.ex->knownRef("e1"));
  EXPECT_EQ(eval(t, "document.readyState"), "complete");
  auto s = t.ex->Snapshot(ctx());
  ASSERT_TRUE(s.has_value());
  EXPECT_THAT(s->String(), HasSubstr("heading \"Page B\""));

  // Within the document: the browser answers with the document's own loader.
  auto frag = t.ex->Navigate(ctx(), server_->url("/b.html#sec"));
  ASSERT_TRUE(frag.has_value()) << frag.error().message();
  // #sec1 is the hash #sec followed by window.__yxNav's value 1; without that value the expression
  // would give just #sec.
  EXPECT_EQ(eval(t, "location.hash + (window.__yxNav || '')"), "#sec1");
  EXPECT_FALSE(t.ex->knownRef("e1"));
}

TEST_F(CommandChromiumTest, RefusedNavigationFailsWithTheBrowsersError) {
  // An event bus with a subscriber to the actions stream, handed to the executor through open.
  auto em = event::NewEmitter("s_nav", std::string(event::TenantLocal));
  ASSERT_TRUE(em.has_value());
  auto bus = event::NewBus(*em);
  auto sub = event::NewSubscriber("test", event::Filter{{"actions"}, {}, 0}, 0);
  ASSERT_TRUE(bus->Subscribe(sub).has_value());
  Tab t = open("/a.html", bus);
  ASSERT_TRUE(t.ex);
  ASSERT_TRUE(t.ex->Snapshot(ctx()).has_value());
  // Drains events from opening and the snapshot so only the navigation's events are collected.
  while (sub->C().TryRecv()) {
  }
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  auto st = t.ex->Navigate(ctx(), "http://127.0.0.1:" + std::to_string(closed.port()) + "/x");
  ASSERT_FALSE(st.has_value());
  // The error carries the browser's own net error text, prefixed by navigate.
  EXPECT_EQ(st.error().message(), "navigate: net::ERR_CONNECTION_REFUSED");
  EXPECT_TRUE(t.ex->knownRef("e1"));  // nothing was navigated away from
  std::vector<std::string> kinds;
  while (auto ev = sub->C().TryRecv()) {
    auto p = parseJSON(ev->payload.value_or("null"));
    ASSERT_TRUE(p.has_value());
    kinds.push_back((*p)["kind"].get<std::string>() + " " + (*p)["verb"].get<std::string>());
  }
  // The navigate action reports started and then failed.
  EXPECT_EQ(kinds, (std::vector<std::string>{"started navigate", "failed navigate"}));
}

TEST_F(CommandChromiumTest, DownloadNavigationIsASuccessThatKeepsThePage) {
  Tab t = open("/a.html");
  ASSERT_TRUE(t.ex);
  // With downloads denied, the download URL succeeds and leaves the current document in place.
  ASSERT_TRUE(browser_->call(ctx(), "Browser.setDownloadBehavior", {{"behavior", "deny"}}, "")
                  .has_value());
  auto st = t.ex->Navigate(ctx(), server_->url("/download?size=10&name=f.bin"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(eval(t, "location.pathname"), "/a.html");
}

TEST_F(CommandChromiumTest, HistoryMovesSettleOnNewDocumentsAndHashEntries) {
  Tab t = open("/a.html");
  ASSERT_TRUE(t.ex);
  ASSERT_TRUE(t.ex->Navigate(ctx(), server_->url("/b.html")).has_value());
  ASSERT_TRUE(t.ex->Back(ctx()).has_value());
  EXPECT_EQ(eval(t, "location.pathname + ' ' + document.readyState"), "/a.html complete");
  ASSERT_TRUE(t.ex->Forward(ctx()).has_value());
  EXPECT_EQ(eval(t, "location.pathname + ' ' + document.readyState"), "/b.html complete");
  ASSERT_TRUE(t.ex->Back(ctx()).has_value());
  ASSERT_TRUE(t.ex->Click(ctx(), Target{.selector = "#hash"}).has_value());
  ASSERT_TRUE(t.ex->WaitFor(ctx(), "location.hash === '#s1'", 5s).has_value());
  ASSERT_TRUE(t.ex->Snapshot(ctx()).has_value());
  ASSERT_TRUE(t.ex->Back(ctx()).has_value());  // same document: ends on the address change
  // The hash is empty again and window.__yxNav reads 1, giving a space then 1; refs are gone even
  // after a same-document move.
  EXPECT_EQ(eval(t, "location.hash + ' ' + (window.__yxNav || '')"), " 1");
  EXPECT_FALSE(t.ex->knownRef("e1"));
  eval(t, "window.kept = 1");
  ASSERT_TRUE(t.ex->Reload(ctx()).has_value());
  // Reload loads a new document, so window.kept is undefined.
  EXPECT_EQ(eval(t, "String(window.kept) + ' ' + document.readyState"), "undefined complete");
}

TEST_F(CommandChromiumTest, WaitForPollsThroughThrowsAndTimesOutWithThePredicate) {
  Tab t = open("/ok.html");
  ASSERT_TRUE(t.ex);
  eval(t,
       "setTimeout(() => document.body.insertAdjacentHTML('beforeend', "
       "'<i id=\"late\"></i>'), 200)");
  // getElementById returns null until the element appears, so .id throws at first; WaitFor treats
  // a throw as not yet true and keeps polling.
  auto st = t.ex->WaitFor(ctx(), "document.getElementById('late').id === 'late'", 10s);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  auto never = t.ex->WaitFor(ctx(), "window.never === 1", 300ms);
  ASSERT_FALSE(never.has_value());
  // The timeout message names the wait and the predicate.
  EXPECT_EQ(never.error().message(),
            "command: condition never became true in 300ms: window.never === 1");
}

// A page that never finishes loading holds Navigate only as long as the caller's context.
TEST_F(CommandChromiumTest, NavigationWaitEndsWithTheCallersContext) {
  Tab t = open("/ok.html");
  ASSERT_TRUE(t.ex);
  auto st = t.ex->Navigate(Context().withTimeout(2s), server_->url("/slow?delay_ms=200"));
  ASSERT_FALSE(st.has_value());
  // The context's own error comes back with no navigate prefix.
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

TEST_F(CommandChromiumTest, OneOverlayAfterTwoMarksAndClicksPassThrough) {
  Tab t = open("/marks.html");
  ASSERT_TRUE(t.ex);
  // Marking twice must still leave a single overlay.
  ASSERT_TRUE(t.ex->SetOfMark(ctx()).has_value());
  auto marks = t.ex->SetOfMark(ctx());
  ASSERT_TRUE(marks.has_value()) << marks.error().message();
  EXPECT_EQ(eval(t, "document.querySelectorAll('#__yxSoM').length"), 1);
  // Marks cover only elements in view.
  ASSERT_EQ(marks->size(), 2u);  // the low button is out of view
  EXPECT_EQ((*marks)[0].json(),
            R"({"ref":"e1","role":"button","name":"Top","x":20,"y":0,"w":80,"h":20})");
  // The 80-character link text comes back as 60 characters.
  EXPECT_EQ((*marks)[1].name, std::string(60, 'n'));
  EXPECT_EQ(eval(t, "document.querySelector('#__yxSoM').children[1].style.top"), "0px");
  // The click by ref reaches the button through the overlay.
  ASSERT_TRUE(t.ex->Click(ctx(), Target{.ref = "e1"}).has_value());
  EXPECT_EQ(eval(t, "window.hits"), 1);

  // Scrolling by 2900px brings Low at 3000px into view and the others out of it.
  ASSERT_TRUE(t.ex->ScrollBy(ctx(), 0, 2900).has_value());
  auto scrolled = t.ex->SetOfMark(ctx());
  ASSERT_TRUE(scrolled.has_value());
  ASSERT_EQ(scrolled->size(), 1u);
  EXPECT_EQ((*scrolled)[0].name, "Low");
  ASSERT_TRUE(t.ex->ClearMarks(ctx()).has_value());
  // ClearMarks removes the overlay.
  EXPECT_EQ(eval(t, "document.querySelectorAll('#__yxSoM').length"), 0);
}

}  // namespace
}  // namespace yx::command
