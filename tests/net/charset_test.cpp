/*
 * Checks how reply bytes become UTF-8 text, from the charset named in a Content-Type value,
 * through a TextDecoder fed by hand, to a reply read over HTTP. A decoder is made from the whole
 * Content-Type, takes bytes through push in pieces of any size, and keeps back a character that is
 * still incomplete. finish has to follow the last push, since only then can a held-back rest be
 * given up as U+FFFD.
 */
#include "vireton/net/charset.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "vireton/net/http.h"

namespace vireton::net {
namespace {

// The parameter name matches in any letter case but only as a whole, so `charsetx` does not count.
// Blanks and quotes around the value are dropped, while the value keeps its own case.
TEST(Charset, ParameterOfTheContentType) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain;charset=\"utf-16le\"", "utf-16le"},
      {"text/plain; format=flowed; CHARSET = Shift_JIS ; x=y", "Shift_JIS"},
      {"text/plain; charsetx=a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(charset_of(c.content_type), c.want) << c.content_type;
}

TEST(Charset, DecodesByTheNamedCharset) {
  struct Case {
    std::string_view content_type;
    std::string bytes;
    std::string want;
  };
  // In the last row 0x81 opens a two-byte character that a space cannot complete, so the lead byte
  // alone is replaced and the space is kept. The UTF-16 bytes need an explicit length because the
  // literal would otherwise end at its first NUL.
  const Case cases[] = {
      {"application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      // latin1 means windows-1252 on the web: 0x80 is the euro sign.
      {"text/plain; charset=iso-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=Shift_JIS", "\x8A\xBF\x8E\x9A", "\xE6\xBC\xA2\xE5\xAD\x97"},
      // An unknown charset reads as UTF-8.
      {"text/plain; charset=no-such-thing", "caf\xC3\xA9", "caf\xC3\xA9"},
      // Malformed input becomes U+FFFD, per maximal ill-formed part.
      {"application/json", "a\xFF" "b\xE6\xBC", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"text/plain; charset=Shift_JIS", "a\x81 b", "a\xEF\xBF\xBD b"},
  };
  for (const Case& c : cases) {
    TextDecoder d(c.content_type);
    std::string out = d.push(c.bytes);
    out += d.finish();
    EXPECT_EQ(out, c.want) << c.content_type;
  }
}

TEST(Charset, CharacterSplitAtEveryByteSurvives) {
  struct Case {
    std::string_view content_type;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"application/json", "a\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80z"},
      {"text/plain; charset=Shift_JIS", "\x8A\xBF\x8E\x9A", "\xE6\xBC\xA2\xE5\xAD\x97"},
      // A surrogate pair in UTF-16 (U+1F600).
      {"text/plain; charset=utf-16le", std::string("a\0\x3D\xD8\x00\xDE", 6),
       "a\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    // Runs through both ends, so an empty push before or after all the bytes must change nothing
    // either.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      TextDecoder d(c.content_type);
      std::string out = d.push(c.bytes.substr(0, cut));
      out += d.push(c.bytes.substr(cut));
      out += d.finish();
      EXPECT_EQ(out, c.want) << c.content_type << " cut at " << cut;
    }
    // One cut leaves at most two parts; here the four-byte U+1F600 has to be carried across four
    // pushes.
    TextDecoder one_byte(c.content_type);
    std::string out;
    for (const char b : c.bytes) out += one_byte.push(std::string_view(&b, 1));
    out += one_byte.finish();
    EXPECT_EQ(out, c.want) << c.content_type << " byte by byte";
  }
}

TEST(Charset, UnfinishedCharacterAtTheEndBecomesReplacement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"application/json", "ok\xE6\xBC"}, {"text/plain; charset=Shift_JIS", "ok\x8A"}};
  for (const auto& [type, bytes] : cases) {
    TextDecoder d(type);
    std::string out = d.push(bytes);
    EXPECT_EQ(out, "ok") << type;  // held back: more bytes may complete it
    out += d.finish();
    EXPECT_EQ(out, "ok\xEF\xBF\xBD") << type;
  }
}

// In windows-1252 0xEF is a whole character, while in UTF-8 it opens a three-byte one, so ignoring
// the header would give different text.
TEST(Charset, ResponseTextUsesTheReplyContentType) {
  testing::FakeHttpServer server;
  server.enqueue({.headers = {{"Content-Type", "text/plain; charset=windows-1252"}},
                  .body = "na\xEFve \x93quoted\x94",
                  .piece_size = 1});
  HttpClient client;
  HttpResponse r = client.send({.url = server.url("/")});
  EXPECT_EQ(r.text(), "na\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D");
}

}  // namespace
}  // namespace vireton::net
