// Errors as values.
//
// An Error is an immutable message with an optional cause chain, an optional list of joined
// errors and optional typed data (an error "kind"). Sentinel errors are ordinary Errors defined
// once and compared by identity with is(); kinds are found anywhere in the chain with as<K>().
// Functions return Result<T>, which holds either a T or an Error. Exceptions never cross a module
// boundary: library exceptions are caught at the edge and turned into Errors.
//
// THREAD-SAFETY: an Error is immutable after construction; copies share their state and may be
// used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace yx {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string message);
  // An error whose text is `message` (which already contains the cause's text where the
  // caller wants it) and whose cause stays inspectable through is() and as().
  Error(std::string message, Error cause);

  // "prefix: <cause's message>", keeping the cause.
  static Error wrap(std::string_view prefix, const Error& cause);
  // One error for several failures: the texts separated by line feeds; is() and as() look into
  // every one of them.
  static Error join(std::vector<Error> errors);
  // An error carrying typed data of kind K, found later with as<K>().
  template <class K>
  static Error withKind(K data, std::string message);

  const std::string& message() const { return node_->message; }

  // True if this error or any error in its chain or joins is `target` itself (identity, not text).
  bool is(const Error& target) const;
  // The data of the first error of kind K in the chain, or nullptr.
  template <class K>
  const K* as() const;

  // The directly wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    std::shared_ptr<const void> data;
    std::type_index kind = typeid(void);
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* findKind(std::type_index kind) const;

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// The failing Result of an operation: `return fail(Error("..."));`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class K>
Error Error::withKind(K data, std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->data = std::make_shared<const K>(std::move(data));
  node->kind = typeid(K);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

template <class K>
const K* Error::as() const {
  return static_cast<const K*>(findKind(typeid(K)));
}

}  // namespace yx
