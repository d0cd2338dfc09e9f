#pragma once

// A scope guard of the base room: for the small undo steps the other rooms need on every way
// out of a scope, exceptions included.

#include <utility>

namespace kestrin {

// Runs `on_exit` when the scope ends, however it ends.
template <typename OnExit>
class ScopeGuard {
 public:
  explicit ScopeGuard(OnExit on_exit) : on_exit_(std::move(on_exit)) {}
  ~ScopeGuard() { on_exit_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  OnExit on_exit_;
};

}  // namespace kestrin
