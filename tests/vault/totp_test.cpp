/*
 * Checks TOTP, which turns a base32 secret and a time into a six-digit code. It covers known test
 * vectors, the 30-second step, the ways operators write secrets, and errors that never repeat a
 * rejected secret.
 */
#include <gtest/gtest.h>

#include "vault/vault.h"

namespace yx::vault {
namespace {

using std::chrono::seconds;

// Turns Unix seconds into a sys_seconds time point.
std::chrono::sys_seconds at(int64_t unix) { return std::chrono::sys_seconds(seconds(unix)); }

// base32 of the ASCII key "12345678901234567890" of the SHA-1 vectors.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TOTPTest, MatchesTheSHA1VectorsOfRFC6238) {
  struct Case {
    int64_t t;
    const char* code;  // last six digits of the published eight
  };
  for (const Case& c :
       {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
        Case{1234567890, "005924"}, Case{2000000000, "279037"}, Case{20000000000, "353130"}}) {
    auto code = TOTP(kRFCSecret, at(c.t));
    ASSERT_TRUE(code) << c.t << ": " << code.error().message();
    EXPECT_EQ(*code, c.code) << "t=" << c.t;
  }
}

// Times 30 and 59 both fall in step 1 (t/30 rounded down), and 60 starts step 2.
TEST(TOTPTest, CodeChangesOnlyAtThirtySecondSteps) {
  EXPECT_EQ(*TOTP(kRFCSecret, at(30)), *TOTP(kRFCSecret, at(59)));
  EXPECT_NE(*TOTP(kRFCSecret, at(59)), *TOTP(kRFCSecret, at(60)));
}

// Lower case, spaces, dashes, padding and line breaks must all give the code of the plain
// upper-case secret.
TEST(TOTPTest, NormalisesTheWayOperatorsWriteSecrets) {
  const std::string canonical = *TOTP("JBSWY3DPEHPK3PXP", at(1700000000));
  for (const char* written : {"jbswy3dpehpk3pxp", "jbsw y3dp ehpk 3pxp", "JBSW-Y3DP-EHPK-3PXP",
                              "jbswy3dpehpk3pxp====", "\tJBSWY3DP\r\nEHPK3PXP\n"}) {
    auto code = TOTP(written, at(1700000000));
    ASSERT_TRUE(code) << written << ": " << code.error().message();
    EXPECT_EQ(*code, canonical) << written;
  }
}

TEST(TOTPTest, RejectsSecretsThatAreNotBase32WithoutQuotingThem) {
  for (const char* bad :
       {"Q", "QQQ", "QQQQQQ", "JBSWY3DPEHPK3PX1", "JBSWY3DP.HPK3PXP", "JBSWY3DP\xc3\xa9PK3PXP"}) {
    auto code = TOTP(bad, at(0));
    ASSERT_FALSE(code) << bad;
    const std::string& msg = code.error().message();
    EXPECT_EQ(msg.rfind("vault: bad TOTP secret: illegal base32 data at input byte ", 0), 0) << msg;
    // The rejected secret must not appear anywhere in the error message.
    EXPECT_EQ(msg.find(bad), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace yx::vault
