// One visitor out of several lambdas, for std::visit over a variant:
//   std::visit(support::Overloaded{[](const A&) {...}, [](const B&) {...}}, value);
#pragma once

namespace support {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace support
