/*
 * Reads bytes from the kernel's getrandom source and turns twelve of them into a prefixed hex
 * identifier.
 */
#include "core/id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/encoding.h"
#include "core/sys.h"

namespace yx {

Result<std::string> secureRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop continues until
    // all n are filled.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("reading secure random source: ") + errnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> newID(std::string_view prefix) {
  auto bytes = secureRandomBytes(12);
  if (!bytes) return fail(bytes.error());
  std::string id(prefix);
  id.push_back('_');
  id += hexEncode(*bytes);
  return id;
}

}  // namespace yx
