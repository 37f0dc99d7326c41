// JSON on the wire.
//
// One encoder for everything the program writes: object keys in ascending byte order, no white
// space, "<" ">" "&" written as \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD. Records whose members have a declared order are written with
// ObjectWriter, which keeps the order it is given.
//
// Reading: parseJSON parses a document with a nesting-depth limit (no recursion, so a line of a
// million brackets is just an error), and scanObject keeps each top-level member of an object as
// its exact JSON text, byte for byte, for values that must be passed on unchanged (JSON-RPC ids,
// tool arguments, CDP results).
//
// THREAD-SAFETY: pure functions; an ObjectWriter belongs to one thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace yx {

using Json = nlohmann::json;

inline constexpr size_t kMaxJSONDepth = 10000;

// Appends the wire form of v to out.
void appendJSON(std::string& out, const Json& v);
std::string toJSON(const Json& v);
// Appends s as a JSON string literal (with its quotes).
void appendJSONString(std::string& out, std::string_view s);
std::string quoteJSON(std::string_view s);
// Appends a number as the wire writes it: integers exactly, doubles in their shortest form
// (exponent form below 1e-6 and from 1e21 on), NaN and infinities as null.
void appendJSONNumber(std::string& out, double v);

// Parses one JSON document; surrounding white space is allowed, anything else is an error.
Result<Json> parseJSON(std::string_view text, size_t maxDepth = kMaxJSONDepth);
// Checks that text is one JSON document without building it.
Status validateJSON(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// The members of a JSON object as their raw texts, in document order. A repeated name keeps its
// last value, as find() returns.
struct RawObject {
  std::vector<std::pair<std::string, std::string_view>> members;
  // The raw text of a member, or nothing when absent.
  std::optional<std::string_view> find(std::string_view name) const;
};
// Validates text and splits the object it holds into raw members. The views point into text.
// Fails when text is not valid JSON or not an object.
Result<RawObject> scanObject(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// Reads a raw member as text: absent or null gives an empty text, a string its value, anything
// else an error naming the member.
Result<std::string> rawString(const RawObject& obj, std::string_view name);

// Writes a JSON object member by member in the order the calls are made.
class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }
  // Writes into buffer's storage (its content is dropped), so that a caller handing the same
  // string back for every record allocates nothing once it is large enough.
  explicit ObjectWriter(std::string buffer) : out_(std::move(buffer)) {
    out_.clear();
    out_.push_back('{');
  }
  ObjectWriter& raw(std::string_view key, std::string_view json);  // json must be valid JSON
  ObjectWriter& str(std::string_view key, std::string_view value);
  ObjectWriter& num(std::string_view key, int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& json(std::string_view key, const Json& value);
  std::string finish();  // the writer is empty afterwards

 private:
  void key(std::string_view k);
  std::string out_;
  bool first_ = true;
};

}  // namespace yx
