#pragma once

// A visitor built from lambdas, for std::visit over a variant:
//   std::visit(support::Overload{[](const A&) {...}, [](const B&) {...}}, v);
namespace support {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace support
