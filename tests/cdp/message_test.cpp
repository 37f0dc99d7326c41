/*
 * Tests the CDP message codec. encodeMessage turns a Message into one JSON frame, decodeMessage
 * parses a frame back, and decodeResult parses a response's raw result text into Json. Params and
 * result travel as raw JSON text. The tests check that this text is kept as written and checked
 * for validity, and that it is repaired only where a lone surrogate escape would make it
 * unparseable.
 */
#include <gtest/gtest.h>

#include "cdp/cdp.h"

namespace yx::cdp {
namespace {

// Members come out in the order id, method, params, result or error, sessionId, and any left empty
// are dropped. Raw result text is embedded verbatim, so the response keeps its key order b before
// a. An error's data member appears only when non-empty.
TEST(MessageTest, EncodesMembersInOrderLeavingOutEmptyOnes) {
  struct Case {
    const char* name;
    Message m;
    const char* want;
  };
  Case cases[] = {
      {"command",
       {.id = 7, .method = "Browser.getVersion"},
       R"({"id":7,"method":"Browser.getVersion"})"},
      {"command in a session",
       {.id = 1,
        .method = "Runtime.evaluate",
        .params = R"({"expression":"1+1"})",
        .sessionID = "S1"},
       R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"},"sessionId":"S1"})"},
      {"response", {.id = 2, .result = R"({"b":1,"a":2})"}, R"({"id":2,"result":{"b":1,"a":2}})"},
      {"error without data",
       {.id = 3, .error = ProtocolError{-32601, "'X' wasn't found", ""}},
       R"({"id":3,"error":{"code":-32601,"message":"'X' wasn't found"}})"},
      {"error with data",
       {.id = 3, .error = ProtocolError{-32000, "bad", "more"}},
       R"({"id":3,"error":{"code":-32000,"message":"bad","data":"more"}})"},
      {"event",
       {.method = "Page.loadEventFired", .params = "{}"},
       R"({"method":"Page.loadEventFired","params":{}})"},
      {"HTML-safe strings",
       {.id = 1, .method = "<&>"},
       R"({"id":1,"method":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) {
    auto got = encodeMessage(c.m);
    // ASSERT stops on an encoding failure so the next line never dereferences an error result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Raw params are embedded as text, so malformed JSON there is reported as an error instead of
// producing a broken frame.
TEST(MessageTest, RefusesToEncodeInvalidRawParams) {
  EXPECT_FALSE(encodeMessage({.id = 1, .method = "X", .params = "{nope"}));
}

// Decoding keeps params and result as their exact inner text, inner spaces included, and trims
// whitespace around the frame. Explicit nulls count as absent members, so an error with null data
// has empty data. Unknown members are skipped however nested, string escapes in method are
// decoded, and the bare frame null gives an empty Message.
TEST(MessageTest, DecodesFrames) {
  struct Case {
    const char* frame;
    Message want;
  };
  Case cases[] = {
      {R"({"method":"Target.targetCreated","params":{"targetInfo":{"a":1}},"sessionId":"S"})",
       {.method = "Target.targetCreated", .params = R"({"targetInfo":{"a":1}})", .sessionID = "S"}},
      {R"( {"id": 12, "result": {"z": [1, 2]} } )", {.id = 12, .result = R"({"z": [1, 2]})"}},
      {R"({"id":3,"error":{"code":-32000,"message":"Target closed","data":"x"}})",
       {.id = 3, .error = ProtocolError{-32000, "Target closed", "x"}}},
      {R"({"id":3,"error":{"code":1,"message":"m","data":null}})",
       {.id = 3, .error = ProtocolError{1, "m", ""}}},
      {R"({"id":null,"method":null,"params":null,"result":null,"error":null,"sessionId":null})",
       {}},
      {R"({"id":4,"unknown":{"deep":[true]},"result":{}})", {.id = 4, .result = "{}"}},
      {R"({"method":"E\u0041","sessionId":"s\"q"})", {.method = "EA", .sessionID = "s\"q"}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    auto got = decodeMessage(c.frame);
    ASSERT_TRUE(got) << c.frame << ": " << got.error().message();
    EXPECT_EQ(got->id, c.want.id) << c.frame;
    EXPECT_EQ(got->method, c.want.method) << c.frame;
    EXPECT_EQ(got->params, c.want.params) << c.frame;
    EXPECT_EQ(got->result, c.want.result) << c.frame;
    EXPECT_EQ(got->sessionID, c.want.sessionID) << c.frame;
    // Presence is asserted first so the member comparisons below only dereference an error both
    // sides hold.
    ASSERT_EQ(got->error.has_value(), c.want.error.has_value()) << c.frame;
    if (c.want.error) {
      EXPECT_EQ(got->error->code, c.want.error->code);
      EXPECT_EQ(got->error->message, c.want.error->message);
      EXPECT_EQ(got->error->data, c.want.error->data);
    }
  }
}

// The frame must be a JSON object whose members have the expected types. id must be an integer
// that fits, so 1.5 and the 20-digit number are refused. method and sessionId must be strings, and
// error must be an object with a numeric code.
TEST(MessageTest, RefusesUndecodableFrames) {
  for (const char* frame : {
           "not json",
           "",
           R"({"id":1,)",
           "[1,2]",
           R"("text")",
           R"({"id":"1"})",
           R"({"id":1.5})",
           R"({"id":99999999999999999999})",
           R"({"method":7})",
           R"({"id":1,"error":"no"})",
           R"({"id":1,"error":{"code":"x","message":"m"}})",
           R"({"id":1,"sessionId":{}})",
       }) {
    EXPECT_FALSE(decodeMessage(frame)) << frame;
  }
}

TEST(MessageTest, ReplacesLoneSurrogateEscapesInsteadOfFailing) {
  // Page text can hold half a surrogate pair; the browser writes it as an escape of its own.
  struct Case {
    const char* frame;
    const char* wantParams;
  };
  Case cases[] = {
      {R"({"method":"E","params":{"t":"a\ud800b"}})", R"({"t":"a\ufffdb"})"},
      {R"({"method":"E","params":{"t":"\uDC00"}})", R"({"t":"\ufffd"})"},
      {R"({"method":"E","params":{"t":"\ud83d\ude00 \ud83d"}})", R"({"t":"\ud83d\ude00 \ufffd"})"},
      {R"({"method":"E","params":{"t":"\\ud800"}})", R"({"t":"\\ud800"})"},
      {R"({"method":"E","params":{"t":"\u00e9\ud800\ud800\udc00"}})",
       R"({"t":"\u00e9\ufffd\ud800\udc00"})"},
  };
  for (const auto& c : cases) {
    auto got = decodeMessage(c.frame);
    ASSERT_TRUE(got) << c.frame << ": " << got.error().message();
    EXPECT_EQ(got->params, c.wantParams) << c.frame;
    // The repaired text must parse again.
    EXPECT_TRUE(parseJSON(got->params)) << c.frame;
  }
}

// 9007199254740993 is 2^53+1, which a double cannot hold exactly, so equality with the unsigned
// integer shows the value stays exact. An empty or null result becomes an empty object.
TEST(MessageTest, DecodesResults) {
  struct Case {
    const char* raw;
    Json want;
  };
  Case cases[] = {
      {R"({"product":"x","n":[1,2.5,-3],"o":{"deep":true}})",
       {{"product", "x"}, {"n", {1, 2.5, -3}}, {"o", {{"deep", true}}}}},
      {R"( {"big":9007199254740993} )", {{"big", 9007199254740993ull}}},
      {R"({"s":"\u00e9\ud83d\ude00"})", {{"s", "\u00e9\U0001F600"}}},
      {"", Json::object()},  // the response had no result
      {"null", Json::object()},
  };
  for (const auto& c : cases) {
    auto got = decodeResult("Browser.getVersion", c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

// Every failure keeps the parser's error as cause and prefixes its message with the method. This
// includes trailing text and a lone surrogate, which decodeResult refuses rather than repairs.
TEST(MessageTest, DecodeResultErrorsNameTheMethod) {
  for (const char* raw : {"{", "not json", R"({"a":1} trailing)", R"({"s":"\ud800"})"}) {
    auto bad = decodeResult("Page.navigate", raw);
    ASSERT_FALSE(bad) << raw;
    const Error* cause = bad.error().cause();
    ASSERT_NE(cause, nullptr) << raw;
    EXPECT_EQ(bad.error().message(), "cdp: unmarshalling Page.navigate result: " + cause->message())
        << raw;
  }
}

}  // namespace
}  // namespace yx::cdp
