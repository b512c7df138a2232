// Reading source files for the full passes against the plain reader they
// replaced (size check, base reader, UTF-8 check): the same text or the same
// refusal for every kind of file, through a fresh string or a reused scratch.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/source_file.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Gives the text, or nullopt for each refusal: a size over the cap, a read cut short by the limit,
// bytes that are not UTF-8, or an Error from the reader. The two SourceRead tests take this answer
// as the expected one, so a change here changes what they demand.
std::optional<std::string> reference_read(const stdfs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(path, ec);
  // A failed size query is no refusal yet. file_size then returns the largest uintmax_t, so
  // without the ec check a missing file would be refused here and the reader never asked.
  if (!ec && size > kMaxIndexedFileBytes) return std::nullopt;
  try {
    vireton::fs::ReadResult read =
        vireton::fs::read_file(path, static_cast<size_t>(kMaxIndexedFileBytes));
    if (read.truncated || !utf8::is_valid(read.content)) return std::nullopt;
    return std::move(read.content);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Makes a file of exactly size bytes without writing them all: head comes first and resize_file
// fills the rest with zero bytes. NUL is valid UTF-8, so only the size can get such a file
// refused.
void sparse(const stdfs::path& path, std::uintmax_t size, std::string_view head) {
  { std::ofstream(path, std::ios::binary) << head; }
  stdfs::resize_file(path, size);
}

// Every case a full pass can meet, named by file name.
std::vector<stdfs::path> fixture(const TempDir& ws) {
  std::vector<stdfs::path> out;
  const auto add = [&](std::string_view name, std::string_view content) {
    out.push_back(ws.write(name, content));
  };
  add("empty.go", "");
  add("one.go", "x");
  add("plain.go", "package main\n\nfunc main() {}\n");
  add("crlf.go", "package main\r\nfunc a() {}\r\n\rtype T int\n\r\n");
  add("bom.go", "\xEF\xBB\xBFpackage main\n");
  add("multibyte.go", "// caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\nfunc \xC3\xA9() {}\n");
  // The length is given because a plain literal would end at the NUL and leave just "a".
  add("nul.go", std::string("a\0b", 3));
  add("bad_first.go", "\xFFpackage main\n");
  add("bad_last.go", "package main\n\xC3");
  // The bytes C0 AF spell "/" in more bytes than it needs, which UTF-8 forbids. The next two cases
  // are U+D800, half of a surrogate pair, and U+110000, one past the last code point.
  add("overlong.go", "package \xC0\xAFmain\n");
  add("surrogate.go", "// \xED\xA0\x80\n");
  add("above_max.go", "// \xF4\x90\x80\x80\n");
  // The file ends after three bytes of a four-byte character, 5000 bytes in, so a check that stops
  // short of the tail would accept it.
  add("truncated_4.go", std::string(5000, 'a') + "\xF0\x9F\x98");
  add("big_valid.go", std::string(200000, 'b') + "\xE2\x82\xAC\n");
  add("big_bad.go", std::string(70000, 'c') + "\x80" + std::string(100, 'd'));
  sparse(ws.path() / "at_cap.go", kMaxIndexedFileBytes, "func atCap() {}\n");
  out.push_back(ws.path() / "at_cap.go");
  sparse(ws.path() / "over_cap.go", kMaxIndexedFileBytes + 1, "func overCap() {}\n");
  out.push_back(ws.path() / "over_cap.go");
  stdfs::create_directories(ws.path() / "folder.go");
  out.push_back(ws.path() / "folder.go");
  // Opening a FIFO for reading in the ordinary way waits for a writer, and none comes here, so a
  // reader that does so hangs the test. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value.
  EXPECT_EQ(::mkfifo((ws.path() / "fifo.go").c_str(), 0600), 0);
  out.push_back(ws.path() / "fifo.go");
  stdfs::create_symlink(ws.path() / "plain.go", ws.path() / "link.go");
  out.push_back(ws.path() / "link.go");
  stdfs::create_symlink(ws.path() / "big_bad.go", ws.path() / "link_bad.go");
  out.push_back(ws.path() / "link_bad.go");
  stdfs::create_symlink(ws.path() / "nowhere.go", ws.path() / "dangling.go");
  out.push_back(ws.path() / "dangling.go");
  out.push_back(ws.path() / "missing.go");
  out.push_back("/dev/null");
  return out;
}

TEST(SourceRead, EveryKindOfFileReadsAsThePlainReaderReadsIt) {
  TempDir ws;
  const std::vector<stdfs::path> paths = fixture(ws);
  std::size_t texts = 0;
  for (const stdfs::path& p : paths) {
    const std::optional<std::string> want = reference_read(p);
    EXPECT_EQ(try_read_source_text(p), want) << p;
    std::string scratch;
    const std::optional<std::string_view> view = try_read_source_text(p, scratch);
    // Stops on a mismatch, because *want below must not be read when it is empty.
    ASSERT_EQ(view.has_value(), want.has_value()) << p;
    if (view) {
      EXPECT_EQ(*view, *want) << p;
    }
    // Of the 24 paths ten are texts: empty, one, plain, crlf, bom, multibyte, nul, big_valid,
    // at_cap and link. The other fourteen must be refused, /dev/null among them.
    if (want) ++texts;
  }
  // The table must keep both outcomes meaningful: a reader refusing all or
  // accepting all would not pass.
  EXPECT_EQ(texts, 10u);
  EXPECT_TRUE(try_read_source_text(ws.path() / "at_cap.go").has_value());
  EXPECT_FALSE(try_read_source_text(ws.path() / "over_cap.go").has_value());
}

// One scratch through the fixture in random orders: a long text left in it
// must never show through a shorter one read after it.
TEST(SourceRead, AReusedScratchGivesEachFileItsOwnText) {
  TempDir ws;
  std::vector<stdfs::path> paths = fixture(ws);
  std::vector<std::optional<std::string>> want;
  for (const stdfs::path& p : paths) want.push_back(reference_read(p));
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(7);
  std::string scratch;
  for (int round = 0; round < 5; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      // The view is compared before the next call reuses scratch, since it may point into that
      // string.
      const std::optional<std::string_view> got = try_read_source_text(paths[i], scratch);
      ASSERT_EQ(got.has_value(), want[i].has_value()) << paths[i];
      if (got) {
        EXPECT_EQ(*got, *want[i]) << paths[i];
      }
    }
  }
}

bool reference_significant(const stdfs::path& component) {
  return !component.empty() && component != ".";
}

// Drops root's components from the front of path, passing over empty and "." components on both
// sides: "/w/./a.go" under "/w/" becomes "a.go". A ".." is matched like a name and never resolved,
// and an empty root strips nothing.
stdfs::path reference_relative_to_root(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  const auto p_end = path.end();
  bool under = !root.empty();
  for (auto r = root.begin(); r != root.end() && under; ++r) {
    if (!reference_significant(*r)) continue;
    while (p != p_end && !reference_significant(*p)) ++p;
    if (p == p_end || *p != *r) {
      under = false;
    } else {
      ++p;
    }
  }
  stdfs::path out;
  // After a mismatch this starts again at the beginning, so a partly matched root is not lost:
  // "/w/y/a.go" under "/w/x" stays "/w/y/a.go".
  for (auto it = under ? p : path.begin(); it != p_end; ++it) {
    if (reference_significant(*it)) out /= *it;
  }
  return out;
}

void expect_same_key(const std::string& path, const std::string& root) {
  const stdfs::path got = relative_to_root(path, root);
  const stdfs::path want = reference_relative_to_root(path, root);
  // The spelling and the components both: keys are compared both ways.
  ASSERT_EQ(got.native(), want.native()) << path << " under " << root;
  ASSERT_EQ(std::vector<stdfs::path>(got.begin(), got.end()),
            std::vector<stdfs::path>(want.begin(), want.end()))
      << path << " under " << root;
  // The symbol index's text key is the same spelling.
  ASSERT_EQ(relative_key(path, root), want.native()) << path << " under " << root;
}

TEST(SourceKey, EverySpellingGivesTheReferenceKey) {
  const std::vector<std::string> roots = {
      "/w", "/w/", "/w/.", "/w//x", "/w/x", "w", "w/x", "./w", ".", "/", "", "//w", "/w/..",
      "/usr/share/go-1.19/src"};
  const std::vector<std::string> rests = {
      "a.go", "a/b.go", "a//b.go", "./a.go", "a/./b.go", "a/b.go/", "a/.", "..", "../a.go",
      ".hidden/a.go", "a..b/c", "", "/", "x/a.go", "src/a.go", "\xC3\xA9/t.go"};
  for (const std::string& root : roots) {
    for (const std::string& rest : rests) {
      for (const std::string_view sep : {"/", "//", "/./", ""}) {
        // With the empty separator, "/w" and "a.go" give "/wa.go", which shares the root's
        // characters but not its component and so must keep its whole spelling.
        expect_same_key(root + std::string(sep) + rest, root);
      }
      expect_same_key(rest, root);
      expect_same_key("/elsewhere/" + rest, root);
    }
  }
}

TEST(SourceKey, RandomSpellingsGiveTheReferenceKey) {
  const std::vector<std::string> parts = {"a", "b", "w", "x", ".", "..", "", "go", "a.go"};
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> count(0, 5);
  const auto spelling = [&] {
    std::string s = count(rng) % 2 == 0 ? "/" : "";
    // An empty part adds only its separator, which gives runs of slashes, and an empty last part
    // leaves the path ending in one.
    for (int n = count(rng); n > 0; --n) s += parts[pick(rng)] + (count(rng) == 0 ? "//" : "/");
    s += parts[pick(rng)];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string root = spelling();
    // Half of the paths start with the root's own spelling.
    const std::string path = round % 2 == 0 ? root + "/" + spelling() : spelling();
    expect_same_key(path, root);
  }
}

}  // namespace
}  // namespace vireton::repo
