// The browser's command line, the sandbox policy, the environment it inherits and where its
// executable is found.
#include <gtest/gtest.h>

#include <filesystem>

#include "browser/browser.h"
#include "browser_test_support.h"

namespace yx::browser {
namespace {

using namespace std::chrono_literals;

using testing::TempDir;
using testing::writeFile;
using Args = std::vector<std::string>;

// Every expected command line starts with these; "/p" matches the UserDataDir each case sets, and
// index 2 is the origin flag checked against kCDPOrigin below.
Args fixedArgs() {
  return {"--remote-debugging-port=0",
          "--user-data-dir=/p",
          "--remote-allow-origins=http://yx-mcp.invalid",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-dev-shm-usage",
          "--password-store=basic",
          "--disable-features=Translate,MediaRouter,OptimizationHints",
          "--disable-background-timer-throttling",
          "--disable-backgrounding-occluded-windows",
          "--disable-renderer-backgrounding"};
}

// Takes a by value, so calls can nest without changing fixedArgs() or the other operand.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Starts from Desktop() so the other fields keep their desktop values; the CSS size is the
// physical size over dpr, e.g. 2560x1600 at 2 gives --window-size=1280,800.
Profile profile(int w, int h, double dpr, bool mobile = false) {
  Profile p = Desktop();
  p.PhysicalWidth = w;
  p.PhysicalHeight = h;
  p.DPR = dpr;
  p.Mobile = mobile;
  return p;
}

TEST(ArgsTest, BuildsTheCommandLineInItsFixedOrder) {
  // Expected right after the fixed flags whenever RestrictEgress is set, ahead of any profile
  // flag.
  const Args egress = {"--disable-background-networking", "--disable-quic",
                       "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};
  struct Case {
    const char* name;
    std::function<void(LaunchConfig&)> set;
    Args want;
  };
  // The cases fix the order: scale factor, user agent, mobile flags, window size and position,
  // proxy, bypass list, headless, extra args, then "--" and the URL. The scale flag appears only
  // when DPR is not 1, and --headless=new only without a Display. A DPR of 2.625 truncates:
  // 1080/2.625 = 411.4 and 2340/2.625 = 891.4 give 411,891.
  const Case cases[] = {
      {"server configuration, headless", [](LaunchConfig&) {},
       concat(fixedArgs(), {"--window-size=1280,900", "--window-position=0,0", "--headless=new"})},
      {"server configuration with a display", [](LaunchConfig& c) { c.Display = ":1"; },
       concat(fixedArgs(), {"--window-size=1280,900", "--window-position=0,0"})},
      {"high-density screen", [](LaunchConfig& c) { c.Profile = profile(2560, 1600, 2); },
       concat(fixedArgs(), {"--force-device-scale-factor=2", "--window-size=1280,800",
                            "--window-position=0,0", "--headless=new"})},
      {"fractional density truncates the CSS size",
       [](LaunchConfig& c) { c.Profile = profile(1080, 2340, 2.625); },
       concat(fixedArgs(), {"--force-device-scale-factor=2.625", "--window-size=411,891",
                            "--window-position=0,0", "--headless=new"})},
      {"every desktop option",
       [](LaunchConfig& c) {
         c.RestrictEgress = true;
         // 1280/1.5 = 853.3 and 900/1.5 = 600, hence --window-size=853,600.
         c.Profile.DPR = 1.5;
         c.Profile.UserAgent = "UA/1";
         // With RestrictEgress set, the proxy gets --proxy-bypass-list=<-loopback>; the next case
         // shows that a proxy alone does not.
         c.ProxyServer = "http://proxy:3128";
         c.ExtraArgs = {"--lang=de", "--mute-audio"};
         c.InitialURL = "http://127.0.0.1:9/start";
       },
       concat(concat(fixedArgs(), egress),
              {"--force-device-scale-factor=1.5", "--user-agent=UA/1", "--window-size=853,600",
               "--window-position=0,0", "--proxy-server=http://proxy:3128",
               "--proxy-bypass-list=<-loopback>", "--headless=new", "--lang=de", "--mute-audio",
               "--", "http://127.0.0.1:9/start"})},
      {"proxy without egress restriction has no bypass list",
       [](LaunchConfig& c) { c.ProxyServer = "socks5://p:1"; },
       concat(fixedArgs(), {"--window-size=1280,900", "--window-position=0,0",
                            "--proxy-server=socks5://p:1", "--headless=new"})},
      {"mobile profile opens the initial URL as an app",
       [](LaunchConfig& c) {
         c.Profile = profile(1170, 2532, 3, true);
         // A mobile profile turns the URL into --kiosk and --app=URL ahead of the window size,
         // with no trailing "--"; 1170/3 and 2532/3 give 390,844.
         c.InitialURL = "http://127.0.0.1:9/m";
         c.ExtraArgs = {"--x"};
       },
       concat(fixedArgs(), {"--force-device-scale-factor=3", "--touch-events=enabled",
                            "--blink-settings=primaryPointerType=2,primaryHoverType=1", "--kiosk",
                            "--app=http://127.0.0.1:9/m", "--window-size=390,844",
                            "--window-position=0,0", "--headless=new", "--x"})},
  };
  // Each case starts from a fresh config, so no setting carries over from the one before.
  for (const Case& c : cases) {
    LaunchConfig config;
    config.UserDataDir = "/p";
    config.Profile = Desktop();
    c.set(config);
    EXPECT_EQ(config.Args(), c.want) << c.name;
  }
}

// Only a profile is set here; index 2 must still be the origin flag, equal to kCDPOrigin.
TEST(ArgsTest, OriginIsTheOneTheDialerSends) {
  LaunchConfig config;
  config.Profile = Desktop();
  EXPECT_EQ(config.Args()[2], "--remote-allow-origins=" + std::string(kCDPOrigin));
}

// At DPR 1 the CSS size equals the physical size; the empty user agent means no --user-agent flag,
// as the first ArgsTest case shows.
TEST(ProfileTest, DesktopProfile) {
  Profile p = Desktop();
  EXPECT_EQ(p.Name, "desktop");
  EXPECT_EQ(p.CSSWidth(), 1280);
  EXPECT_EQ(p.CSSHeight(), 900);
  EXPECT_EQ(p.DPR, 1.0);
  EXPECT_FALSE(p.Mobile);
  EXPECT_EQ(p.TouchSlots, 0);
  EXPECT_EQ(p.UserAgent, "");
  EXPECT_TRUE(p.UAMetadata.empty());
}

// Root is refused only on linux, and that check comes first, so root with extra arguments still
// gets the root message. Flags match by exact name, with or without "=value", so "--no-sandboxing"
// and a bare "no-sandbox" pass; the first forbidden one in order is reported, quoted with inner
// quotes escaped, on every OS shown.
TEST(SandboxPolicyTest, RefusesRootAndSandboxWeakeningArguments) {
  const std::string root =
      "browser: unsafe sandbox configuration: direct Linux Chrome must run as a non-root service "
      "user";
  auto forbidden = [](std::string quoted) {
    return "browser: unsafe sandbox configuration: Chrome argument " + quoted + " is forbidden";
  };
  struct Case {
    std::string os;
    long euid;
    Args extra;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"linux", 0, {}, root},
      {"linux", 0, {"--lang=de"}, root},
      {"darwin", 0, {}, ""},
      {"windows", -1, {}, ""},
      {"linux", 1000, {}, ""},
      {"linux", 1000, {"--no-sandbox=1"}, forbidden(R"("--no-sandbox=1")")},
      {"linux",
       1000,
       {"--lang=de", "--single-process", "--no-sandbox"},
       forbidden(R"("--single-process")")},
      {"linux", 1000, {"--no-sandboxing", "--single-processes=1", "no-sandbox"}, ""},
      {"linux", 1000, {R"(--no-sandbox="x")"}, forbidden(R"("--no-sandbox=\"x\"")")},
      {"windows", -1, {"--in-process-gpu"}, forbidden(R"("--in-process-gpu")")},
      {"linux", 1000, {"--disable-gpu-sandbox"}, forbidden(R"("--disable-gpu-sandbox")")},
      {"linux", 1000, {"--disable-setuid-sandbox"}, forbidden(R"("--disable-setuid-sandbox")")},
      {"linux",
       1000,
       {"--disable-namespace-sandbox="},
       forbidden(R"("--disable-namespace-sandbox=")")},
      {"darwin",
       501,
       {"--disable-seccomp-filter-sandbox"},
       forbidden(R"("--disable-seccomp-filter-sandbox")")},
  };
  // error() is streamed only when an expectation fails, so for accepted cases it is read only if
  // st holds an error.
  for (const Case& c : cases) {
    Status st = ValidateSandboxPolicy(c.os, c.euid, c.extra);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.os << " " << c.euid << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // The kind of error is checked as well as its text.
    EXPECT_TRUE(st.error().is(ErrUnsafeSandbox)) << c.want;
  }
}

// Matching ignores case ("Yx_Mcp_Api_Tokens" and "Stripe_Key" go) and needs the underscore after a
// prefix ("AWS" stays); "MY_YX_VAR" stays, so yx is not matched mid-name. Entries without "=" pass
// even with a secret-like name, as "SMTP_PASS" does.
TEST(EnvironmentTest, DropsSecretBearingVariablesAndKeepsTheRestInOrder) {
  const Args in = {"PATH=/usr/bin:/bin",
                   "yx_secrets=/etc/creds.json",
                   "AWS_SECRET_ACCESS_KEY=k",
                   "NODE_TOKENS=t",
                   "=C:=C:\\",
                   "NOEQUALS",
                   "HOME=/home/u",
                   "Yx_Mcp_Api_Tokens=a",
                   "MY_YX_VAR=1",
                   "r2_key=1",
                   "Stripe_Key=1",
                   "SMTP_PASS",
                   "AUTH_TOKEN_SECRET_X=1",
                   "KMS_=1",
                   "NODE_CREDENTIALS_FILE=1",
                   "APNS_KEY=1",
                   "FCM_KEY=1",
                   "CLOUDFLARE_TOKEN=1",
                   "AWS=not a prefix match",
                   "DISPLAY=:0"};
  // Survivors keep their input order.
  const Args want = {"PATH=/usr/bin:/bin",     "=C:=C:\\",    "NOEQUALS",
                     "HOME=/home/u",           "MY_YX_VAR=1", "SMTP_PASS",
                     "AWS=not a prefix match", "DISPLAY=:0"};
  EXPECT_EQ(scrubEnvironment(in), want);
}

// The relative entry and the empty one between the two colons are passed over; a directory named
// like a candidate and a file without execute permission don't count, so b's chromium-browser is
// found.
TEST(DiscoveryTest, SearchPathCandidatesInOrder) {
  TempDir a, b;
  std::filesystem::create_directory(a / "google-chrome");      // not a file
  writeFile(a / "google-chrome-stable", "#!/bin/sh\n", 0644);  // not executable
  writeFile(b / "chromium-browser", "#!/bin/sh\n", 0755);
  std::string searchPath = "relative/dir::" + a.path() + ":" + b.path();
  EXPECT_EQ(discoverBrowser("linux", "/home/u", searchPath), b / "chromium-browser");

  // An executable chromium in a then wins over b's chromium-browser, and freebsd searches the same
  // way as linux.
  writeFile(a / "chromium", "#!/bin/sh\n", 0700);
  EXPECT_EQ(discoverBrowser("linux", "", searchPath), a / "chromium");
  EXPECT_EQ(discoverBrowser("freebsd", "", searchPath), a / "chromium");

  // Nothing usable: the first candidate, left for the start to fail on.
  EXPECT_EQ(discoverBrowser("linux", "", "relative/dir:" + a.path() + "/none"), "google-chrome");
}

// With a home directory, the bundle in its Applications folder comes first; without one, the
// system bundle is returned.
TEST(DiscoveryTest, DarwinPrefersTheUsersApplicationBundle) {
  EXPECT_EQ(discoverBrowser("darwin", "", ""),
            "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  EXPECT_EQ(discoverBrowser("darwin", "/Users/u", ""),
            "/Users/u/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
}

// Likewise, the per-user AppData install comes first when a home is given, and the Program Files
// one otherwise.
TEST(DiscoveryTest, WindowsFallsBackToTheFirstCandidate) {
  EXPECT_EQ(discoverBrowser("windows", "C:\\Users\\u", ""),
            "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(discoverBrowser("windows", "", ""),
            "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
}

}  // namespace
}  // namespace yx::browser
