// Lines of a reply that arrives in chunks of any size.
#include <gtest/gtest.h>

#include "kestrin/stream/line_reader.hpp"

namespace kestrin {
namespace {

std::vector<std::string> split_by(std::string_view reply, std::size_t cut) {
  LineReader r;
  std::vector<std::string> lines;
  auto drain = [&] {
    while (auto l = r.next_line()) lines.push_back(*l);
  };
  r.feed(reply.substr(0, cut));
  drain();
  r.feed(reply.substr(cut));
  drain();
  lines.push_back("REST:" + r.take_rest());
  return lines;
}

TEST(LineReader, SameLinesWhereverTheReplyIsCut) {
  const std::string reply = "{\"a\":\"h\xC3\xA9\"}\r\n\n{\"b\":2}\nlast";
  const auto whole = split_by(reply, reply.size());
  ASSERT_EQ(whole, (std::vector<std::string>{"{\"a\":\"h\xC3\xA9\"}\r", "", "{\"b\":2}", "REST:last"}));
  for (std::size_t cut = 0; cut <= reply.size(); ++cut) EXPECT_EQ(split_by(reply, cut), whole) << "cut at " << cut;
}

TEST(LineReader, KeepsOnlyTheUnfinishedTail) {
  LineReader r;
  r.feed("one\ntwo\nthr");
  EXPECT_EQ(r.next_line(), "one");
  EXPECT_EQ(r.next_line(), "two");
  EXPECT_EQ(r.next_line(), std::nullopt);
  EXPECT_EQ(r.buffered(), 3u);
}

TEST(LineReader, PreviewCutsBeforeACharacter) {
  EXPECT_EQ(line_preview(std::string(100, 'x')), std::string(100, 'x'));
  EXPECT_EQ(line_preview(std::string(150, 'x')), std::string(99, 'x'));
  // A two-byte character at bytes 98-99 starts before byte 100: cut before it.
  const std::string wide = std::string(98, 'x') + "\xC3\xA9" + std::string(10, 'y');
  EXPECT_EQ(line_preview(wide), std::string(98, 'x'));
}

}  // namespace
}  // namespace kestrin
