#pragma once

#include <utility>

namespace kestrin {

// Runs `on_exit` when the scope ends, however it ends: for the undoing half of a pair of steps.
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
