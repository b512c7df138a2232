// A run's output read as it arrives: the excerpt kept of a long text, and
// the lines of a stream, whatever pieces the stream came in.

#include "vireton/tools/sandbox/streamed_output.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/base/lines.h"

namespace vireton::tools {
namespace {

// The text handed over in pieces of `piece` bytes.
template <typename Reader>
void take_in_pieces(Reader& reader, std::string_view text, std::size_t piece) {
  // substr shortens the last piece: seven bytes in pieces of 3 arrive as 3, 3 and 1. An empty text
  // makes no append call at all, and a piece of 0 would never end the loop.
  for (std::size_t at = 0; at < text.size(); at += piece) reader.append(text.substr(at, piece));
}

TEST(TextExcerpt, KeepsAllOfAShortTextAndTheEndsOfALongOne) {
  struct Case {
    std::string what;
    std::string text;
    std::string shown;
  };
  // The excerpt keeps up to 4 bytes at the start and 6 at the end, so 10 bytes still fit whole. In
  // the 18-byte accented case both cuts fall inside a two-byte character; dropping those halves
  // leaves 3 and 5 bytes, hence 10 left out.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"shorter than both ends", "abc", "abc"},
      {"exactly both ends", "0123456789", "0123456789"},
      {"one byte over", "0123456789X", "0123\n[1 bytes left out]\n56789X"},
      {"far over", std::string(1000, '.') + "end", "....\n[993 bytes left out]\n...end"},
      // A character the cut would split is left out whole, at either end.
      {"characters at the cuts", "abc\u00e9\u00e9\u00e9\u00e9\u00e9xyz\u00e9",
       "abc\n[10 bytes left out]\nxyz\u00e9"},
      {"bytes that are not UTF-8", "\xff\xfe", "\ufffd\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      TextExcerpt excerpt(4, 6);
      take_in_pieces(excerpt, c.text, piece);
      EXPECT_EQ(excerpt.text(), c.shown) << "pieces of " << piece;
      // The size counts bytes taken in, not bytes shown: 2 for the invalid pair, though each is
      // shown as a replacement character.
      EXPECT_EQ(excerpt.size(), c.text.size());
    }
  }
}

// Lines as they arrive, recorded.
class Recorded : public LineStream {
 public:
  explicit Recorded(std::size_t max_line) : LineStream(max_line) {}
  void append(std::string_view bytes) { take(bytes); }
  std::vector<std::string> lines;

 protected:
  // Copied into a string, so a recorded line doesn't depend on the viewed bytes lasting beyond
  // this call.
  void line(std::string_view text) override { lines.emplace_back(text); }
};

TEST(LineStream, GivesTheLinesOfTheWholeTextWhateverThePieces) {
  const std::vector<std::string> texts = {
      "",
      "one",
      "one\n",
      "one\ntwo\r\nthree\rstill three\n\n\nlast",
      "\r\n\r\n",
      "ends in a carriage return\r",
      "bytes \xff that are not UTF-8\n",
  };
  for (const std::string& text : texts) {
    std::vector<std::string> expected;
    for (const std::string_view line : split_lines_dropping_ends(text)) expected.emplace_back(line);
    // Pieces of one byte part a carriage return from its line feed, which must still count as one
    // line end. Adding 1 to the size hands the text over whole and keeps the piece above 0 for the
    // empty text.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, text.size() + 1}) {
      Recorded r(1000);
      take_in_pieces(r, text, piece);
      // Needed after the last piece: a final line with no ending, such as "one", can't be known
      // complete before.
      r.finish();
      EXPECT_EQ(r.lines, expected) << text << " in pieces of " << piece;
      EXPECT_FALSE(r.cut_off());
    }
  }
}

TEST(LineStream, ALineTooLongIsSkippedAndCutsTheStreamOff) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{100}}) {
    // "short" has exactly 5 bytes and still passes. A longer line is dropped whole, not trimmed,
    // and reading goes on, so "next" arrives while cut_off stays set.
    Recorded r(5);
    take_in_pieces(r, "short\nmuch too long\nnext\ntoo long at the end", piece);
    r.finish();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"short", "next"})) << piece;
    EXPECT_TRUE(r.cut_off());
  }
}

}  // namespace
}  // namespace vireton::tools
