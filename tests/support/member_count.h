#pragma once

// The number of members of an aggregate, counted by how many initializers it takes: what a
// test compares with a list of them that must name every one.

#include <cstddef>

namespace kestrin::testing {

// Converts to any member's type.
struct AnyMember {
  template <class T>
  operator T() const;  // only in unevaluated operands
};

template <class Aggregate, class... Initializers>
constexpr std::size_t MemberCount() {
  if constexpr (requires { Aggregate{Initializers{}..., AnyMember{}}; }) {
    return MemberCount<Aggregate, Initializers..., AnyMember>();
  } else {
    return sizeof...(Initializers);
  }
}

}  // namespace kestrin::testing
