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
  EXPECT_TRUE(r.feed(reply.substr(0, cut)));
  drain();
  EXPECT_TRUE(r.feed(reply.substr(cut)));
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
  ASSERT_TRUE(r.feed("one\ntwo\nthr"));
  EXPECT_EQ(r.next_line(), "one");
  EXPECT_EQ(r.next_line(), "two");
  EXPECT_EQ(r.next_line(), std::nullopt);
  EXPECT_EQ(r.buffered(), 3u);
}

// A reply that never ends its line cannot fill memory: a line longer than the
// limit is refused, whether it grows across chunks or arrives in one, and
// lines up to the limit pass.
TEST(LineReader, RefusesALineLongerThanItsLimit) {
  {
    LineReader r(8);
    ASSERT_TRUE(r.feed("12345678\n1234"));
    EXPECT_EQ(r.next_line(), "12345678");
    EXPECT_EQ(r.next_line(), std::nullopt);
    ASSERT_TRUE(r.feed("5678"));
    EXPECT_FALSE(r.feed("9"));
    EXPECT_TRUE(r.overflowed());
    EXPECT_EQ(r.buffered(), 8u);
    EXPECT_FALSE(r.feed("\n"));  // nothing more is taken
  }
  {
    LineReader r(8);
    EXPECT_FALSE(r.feed("ok\n123456789\nok\n"));
    EXPECT_EQ(r.buffered(), 0u);
  }
  {
    LineReader r;
    const std::string chunk(64 * 1024, 'x');
    std::size_t fed = 0;
    while (r.feed(chunk)) fed += chunk.size();
    EXPECT_EQ(fed, LineReader::kDefaultMaxLine);
  }
}

TEST(LineReader, PreviewCutsBeforeACharacter) {
  EXPECT_EQ(line_preview(std::string(100, 'x')), std::string(100, 'x'));
  EXPECT_EQ(line_preview(std::string(150, 'x')), std::string(99, 'x'));
  // A two-byte character at bytes 98-99 starts before byte 100: cut before it.
  // Appended, not added: GCC 12 takes `std::string(...) + "..."` here for a
  // copy past the string's inline buffer (-Warray-bounds), which it is not.
  const std::string wide = std::string(98, 'x').append("\xC3\xA9").append(10, 'y');
  EXPECT_EQ(line_preview(wide), std::string(98, 'x'));
}

}  // namespace
}  // namespace kestrin
