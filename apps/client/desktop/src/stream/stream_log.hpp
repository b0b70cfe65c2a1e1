#pragma once
// The stream's trace lines, each formatted whole (its bracketed prefix is part
// of the text) and written through the program's log, so lines from the
// transfer thread and the runtime never interleave.

#include <fmt/format.h>

#include <utility>

#include "support/log.hpp"

namespace kestrin::stream_detail {

template <class... A>
void log_out(fmt::format_string<A...> f, A&&... a) {
  support::log::write_line(support::log::Stream::out, fmt::format(f, std::forward<A>(a)...));
}

template <class... A>
void log_err(fmt::format_string<A...> f, A&&... a) {
  support::log::write_line(support::log::Stream::err, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace kestrin::stream_detail
