// Checking and compacting JSON text for payloads and event lines (internal to the module).
//
// Validity is that of the core parser; simdjson decides the common case fast, and text it refuses
// is judged again by the core parser, which also accepts numbers beyond 64 bits and beyond the
// range of a double. A leading byte-order mark is refused.
//
// THREAD-SAFETY: pure functions; each thread keeps its own parser buffers.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace yx::event {

// text as one compact JSON document: white space outside strings removed, "<", ">", "&",
// U+2028 and U+2029 inside strings written as escapes, everything else byte for byte. Works in
// text's own storage where it can.
Result<std::string> compactJSON(std::string text);

// Why text is not valid JSON, or nothing when it is (the slow path's verdict).
Status checkJSONSlow(std::string_view text);

}  // namespace yx::event
