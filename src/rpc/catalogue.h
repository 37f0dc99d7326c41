// The tool catalogue: the 57 tools the server offers, with their descriptions, input schemas,
// annotations, output schemas and the authorization scope each needs over HTTP.
//
// The catalogue is built once at start, before any request is read, and never changes; "tools/list"
// publishes it and the HTTP authorizer reads the scopes. Argument names and types here are the
// contract for the tool handlers.
//
// THREAD-SAFETY: read-only after construction; any number of threads may read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace yx::rpc {

enum class OutputSchema { kText, kImage, kPDF, kMark, kResource };

// The annotation record of one tool. `scope` is never published.
struct ToolAnnotation {
  std::string title;
  bool readOnlyHint = false;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
  std::string scope;
  std::optional<OutputSchema> outputSchema;
};

enum ArgKind {
  kString,
  kInteger,
  kNumber,
  kBoolean,
  kObject,
  kStringMap,        // an object whose members are all strings
  kObjectArray,      // an array of objects
  kStringArray,      // an array of strings
  kHeaderOverrides,  // the rule list of yx_set_header_overrides
  kSessionID,        // the shared session-id property
  kSignals,          // the shared signals object
};

struct ArgSpec {
  ArgSpec(std::string n, ArgKind k) : name(std::move(n)), kind(k) {}
  ArgSpec(std::string n, ArgKind k, bool req, std::string desc)
      : name(std::move(n)), kind(k), required(req), description(std::move(desc)) {}
  std::string name;
  ArgKind kind;
  bool required = false;
  std::string description;  // empty for the shared properties, which carry their own
};

// A tool's name, description and arguments, in published order.
struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<ArgSpec> args;
};

const std::vector<ToolSpec>& toolSpecs();
const std::map<std::string, ToolAnnotation, std::less<>>& toolAnnotations();

// The published definitions ("name", "description", "inputSchema", "annotations",
// "outputSchema") in catalogue order. Fails when a tool lacks its annotation or its annotation
// lacks an output schema: the two tables must agree.
Result<Json> buildToolDefs(const std::vector<ToolSpec>& specs,
                           const std::map<std::string, ToolAnnotation, std::less<>>& annotations);

// The catalogue of this program, built on first use from the two tables above.
class Catalogue {
 public:
  static Result<const Catalogue*> get();

  const Json& defs() const { return defs_; }
  // {"tools": [...]} in wire form, ready to be sent.
  const std::string& listResult() const { return listResult_; }
  const ToolAnnotation* annotation(std::string_view tool) const;

 private:
  Json defs_;
  std::string listResult_;
};

}  // namespace yx::rpc
