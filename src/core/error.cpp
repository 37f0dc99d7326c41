/*
 * Builds errors as shared, immutable nodes and searches them. is() compares node identity and
 * findKind() matches a stored type; each checks the node itself, then its cause, then every joined
 * error, depth first, and returns the first hit.
 */
#include "core/error.h"

namespace yx {

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error::Error(std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::make_shared<const Error>(std::move(cause));
  node_ = std::move(node);
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error(std::move(text), cause);
}

Error Error::join(std::vector<Error> errors) {
  // A single error is returned unchanged, so is() against it still matches by identity; an empty
  // list gives an error with empty text.
  if (errors.size() == 1) return errors.front();
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) node->message.push_back('\n');
    node->message.append(errors[i].message());
  }
  node->joined = std::move(errors);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool Error::is(const Error& target) const {
  // Pointer identity: copies of a sentinel match, but a new Error with the same text does not.
  if (node_ == target.node_) return true;
  if (node_->cause && node_->cause->is(target)) return true;
  for (const Error& e : node_->joined) {
    if (e.is(target)) return true;
  }
  return false;
}

const void* Error::findKind(std::type_index kind) const {
  if (node_->data && node_->kind == kind) return node_->data.get();
  if (node_->cause) {
    if (const void* p = node_->cause->findKind(kind)) return p;
  }
  for (const Error& e : node_->joined) {
    if (const void* p = e.findKind(kind)) return p;
  }
  return nullptr;
}

}  // namespace yx
