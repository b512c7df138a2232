/*
 * Runs the read, write, edit and list tools on a real workspace with links in it and compares
 * their exact output. Most calls go through the registry, which asks the guard first and turns a
 * thrown error into an error output starting with the tool's name. The shared context carries the
 * state between calls: the read stamps that reveal stale writes, the undo list, an optional editor
 * and the changes staged in a preview. Order therefore matters inside a test, since a read or
 * write decides how the next write is judged. Tests that change a file directly on disk play the
 * part of another process.
 */
#include "vireton/tools/fs_tools.h"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/special_files.h"
#include "tools/fake_client_io.h"
#include "tools/workspace_fixture.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/guards.h"
#include "vireton/tools/registry.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vireton::testing::LinkedWorkspace;
using vireton::testing::TempDir;

// A workspace with the file tools behind the protect-paths guard, called
// the way the agent loop calls them.
class FileToolsTest : public ::testing::Test {
 protected:
  // The context is built from root(), which asks ws, so ws has to be declared before context.
  FileToolsTest() : context(root()) {
    registry.add_tool(std::make_shared<ReadFileTool>());
    registry.add_tool(std::make_shared<WriteFileTool>());
    registry.add_tool(std::make_shared<EditFileTool>());
    registry.add_tool(std::make_shared<ListDirTool>());
    registry.add_guard(std::make_shared<ProtectPathsGuard>(default_protected_folders()));
  }
  const stdfs::path& root() const { return ws.root(); }
  // Errors come back as values here, so a test can compare a refused call like any other output.
  ToolOutput call(std::string_view tool, const json& arguments) {
    return registry.dispatch(tool, arguments, context);
  }
  std::string read(const std::string& rel) { return ws.read(rel); }
  // Goes straight to the disk, past the guard, the stamps and the undo list. After a read_file,
  // this is what makes the stamp stale.
  void put(const std::string& rel, std::string_view text) { ws.write(rel, text); }

  LinkedWorkspace ws;
  ToolContext context;
  ToolRegistry registry;
};

TEST_F(FileToolsTest, ReadFileRendersNumberedLines) {
  put("ab.txt", "alpha\nbeta\n");
  // The number is right-aligned in six characters and followed by a tab.
  EXPECT_EQ(call("read_file", {{"path", "ab.txt"}}), ToolOutput::ok("     1\talpha\n     2\tbeta\n"));
  put("crlf.txt", "one\r\ntwo\r\n");
  // The carriage return is dropped as part of a CRLF line end, while one in the middle of a line,
  // as in lone-cr.txt, is kept.
  EXPECT_EQ(call("read_file", {{"path", "crlf.txt"}}).content, "     1\tone\n     2\ttwo\n");
  put("tail.txt", "x\ny");
  // A last line without a line end is still a line, and is shown with one.
  EXPECT_EQ(call("read_file", {{"path", "tail.txt"}}).content, "     1\tx\n     2\ty\n");
  put("lone-cr.txt", "a\rb\n\r\n");
  EXPECT_EQ(call("read_file", {{"path", "lone-cr.txt"}}).content, "     1\ta\rb\n     2\t\n");
  EXPECT_EQ(call("read_file", {{"path", "in_rel/main.rs"}}).content, "     1\tfn main() {}\n");
}

TEST_F(FileToolsTest, ReadFileWindowsByOffsetAndLimit) {
  std::string text;
  // Short lines, so that no window reaches the output cap.
  for (int i = 1; i <= 2500; ++i) text += std::to_string(i) + "\n";
  put("long.txt", text);
  struct Case {
    json offset;  // null: absent
    json limit;
    std::string first;
    size_t count;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "     1\t1\n", 2000},
      {0, 3, "     1\t1\n", 3},
      {1, 3, "     1\t1\n", 3},
      {2499, 5, "  2499\t2499\n", 2},
      {json::parse("5.0"), 1, "     1\t1\n", 1},
      {json::parse("1e1"), 1, "     1\t1\n", 1},
      {"7", 1, "     1\t1\n", 1},
      {-3, 1, "     1\t1\n", 1},
      {10, -1, "    10\t10\n", 2000},
      {10, 2.0, "    10\t10\n", 2000},
      {1, 2400, "     1\t1\n", 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset.dump() + " " + c.limit.dump());
    json args = {{"path", "long.txt"}};
    if (!c.offset.is_null()) args["offset"] = c.offset;
    if (!c.limit.is_null()) args["limit"] = c.limit;
    ToolOutput out = call("read_file", args);
    EXPECT_FALSE(out.is_error);
    EXPECT_THAT(out.content, StartsWith(c.first));
    // Counting line ends works because no note is added to the output. The largest window, 2400
    // lines, renders as 27693 bytes, below the cap of 30000.
    EXPECT_EQ(static_cast<size_t>(std::count(out.content.begin(), out.content.end(), '\n')), c.count);
  }
}

TEST_F(FileToolsTest, ReadFileEmptyWindowsAndFailures) {
  put("empty.txt", "");
  put("two.txt", "a\nb\n");
  EXPECT_EQ(call("read_file", {{"path", "empty.txt"}}), ToolOutput::ok("empty.txt is empty"));
  // Offset 3 lies just past the second and last line. An empty window gets the same message as an
  // empty file, and is not an error.
  EXPECT_EQ(call("read_file", {{"path", "two.txt"}, {"offset", 3}}), ToolOutput::ok("two.txt is empty"));
  EXPECT_EQ(call("read_file", {{"path", "two.txt"}, {"limit", 0}}), ToolOutput::ok("two.txt is empty"));
  // This is the largest unsigned 64-bit value. Adding a limit to it would wrap around to a small
  // number, so the window's end must not be computed that way.
  EXPECT_EQ(call("read_file", {{"path", "two.txt"}, {"offset", 18446744073709551615u}}),
            ToolOutput::ok("two.txt is empty"));

  EXPECT_EQ(call("read_file", {{"path", "src/absent.rs"}}),
            ToolOutput::error("cannot read src/absent.rs: No such file or directory"));
  // The byte e9 opens a three-byte sequence in UTF-8 and is followed here by a line end, so the
  // text is invalid.
  put("latin1.txt", "caf\xe9\n");
  EXPECT_EQ(call("read_file", {{"path", "latin1.txt"}}),
            ToolOutput::error("cannot read latin1.txt: file is not valid UTF-8"));
  EXPECT_EQ(call("read_file", {{"path", "src"}}),
            ToolOutput::error("cannot read src: Is a directory"));

  // Malformed calls and paths outside are error values, worded by the dispatch.
  EXPECT_EQ(call("read_file", {{"offset", 1}}),
            ToolOutput::error("read_file failed: missing required string field `path`"));
  // The wording tells the two sources of errors apart: "cannot read" is the tool's own output,
  // while "read_file failed" is put in front of an error the tool threw.
  EXPECT_EQ(call("read_file", {{"path", "out_link/secret.txt"}}),
            ToolOutput::error(
                "read_file failed: path escapes the workspace via a symlink: out_link/secret.txt"));
  EXPECT_EQ(call("read_file", {{"path", "../x"}}),
            ToolOutput::error("read_file failed: path escapes the workspace: ../x resolves outside " +
                              root().string()));
  // The guard does not look at reads.
  EXPECT_EQ(call("read_file", {{"path", ".git/HEAD"}}).content, "     1\tref: refs/heads/main\n");
}

TEST_F(FileToolsTest, ReadFileCutsLongRenderingsOnCharacterBoundaries) {
  // Each line renders as 7 bytes of number and tab plus 93 of text: 400
  // lines make 40000 bytes, and byte 30000 falls inside a 3-byte character.
  std::string line = std::string(91, 'x') + "\xe2\x82\xac";  // 94 bytes with the euro sign
  std::string text;
  for (int i = 0; i < 400; ++i) text += line.substr(1) + "\n";
  put("wide.txt", text);
  ToolOutput out = call("read_file", {{"path", "wide.txt"}});
  const std::string note = "\n\n[truncated at 30000 bytes — use offset/limit]";
  ASSERT_THAT(out.content, EndsWith(note));
  const std::string kept = out.content.substr(0, out.content.size() - note.size());
  EXPECT_LE(kept.size(), 30000u);
  // The cut may move back to the start of a character, which costs at most three bytes in UTF-8.
  // The lower bound makes sure that no more than a few bytes are given up.
  EXPECT_GT(kept.size(), 29990u);
  EXPECT_TRUE(utf8::is_valid(kept));
  EXPECT_FALSE(out.is_error);

  // Line numbers grow past the six-character field.
  put("many.txt", std::string(1234567, '\n'));
  EXPECT_EQ(call("read_file", {{"path", "many.txt"}, {"offset", 1234567}}).content, "1234567\t\n");
}

TEST_F(FileToolsTest, ListDirSortsByBytesAndMarksFolders) {
  TempDir scratch;
  const stdfs::path sub = root() / "listing";
  stdfs::create_directories(sub / "a");
  put("listing/b.txt", "");
  put("listing/A.md", "");
  put("listing/a.txt", "");
  stdfs::create_directory_symlink("a", sub / "link_to_a");
  put("listing/caf\xc3\xa9", "");
  // The order is that of the bytes, so capitals come first. The slash takes part in it: "a.txt"
  // precedes "a/" because a dot sorts before a slash, whereas the bare name "a" would have come
  // first. A link to a folder gets no slash, since the link itself is what is listed.
  EXPECT_EQ(call("list_dir", {{"path", "listing"}}),
            ToolOutput::ok("A.md\na.txt\na/\nb.txt\ncaf\xc3\xa9\nlink_to_a"));

  stdfs::create_directory(root() / "void");
  EXPECT_EQ(call("list_dir", {{"path", "void"}}), ToolOutput::ok("void is empty"));
  EXPECT_EQ(call("list_dir", {{"path", "notes.txt"}}),
            ToolOutput::error("cannot list notes.txt: Not a directory"));
  EXPECT_EQ(call("list_dir", {{"path", "nowhere"}}),
            ToolOutput::error("cannot list nowhere: No such file or directory"));
  EXPECT_EQ(call("list_dir", {{"path", ".git"}}), ToolOutput::ok("HEAD\nconfig"));
  // The link itself is refused here, not just a path that goes through it.
  EXPECT_EQ(call("list_dir", {{"path", "out_link"}}),
            ToolOutput::error("list_dir failed: path escapes the workspace via a symlink: out_link"));

  // The root by default, for a missing path or one of another type; hidden
  // entries and metadata folders are listed.
  for (const json& args : {json::object(), json{{"path", nullptr}}, json{{"path", 3}}}) {
    SCOPED_TRACE(args.dump());
    ToolOutput out = call("list_dir", args);
    // A link whose target does not exist is listed like any other name and does not make the
    // listing fail.
    EXPECT_THAT(out.content, StartsWith(".git/\ndangling\n"));
    EXPECT_THAT(out.content, HasSubstr("\nsrc/"));
  }
}

TEST(ListDirTool, NamesCannotForgeLines) {
  TempDir dir;
  dir.write("a\nb.txt", "");
  dir.write("bad\xff", "");
  dir.write("plain", "");
  ToolContext context(dir.path());
  // One entry is one line, so a line end inside a name is escaped; otherwise a single file could
  // pass for two. A byte that is not valid UTF-8 is escaped as well, which keeps the output valid
  // text.
  EXPECT_EQ(ListDirTool().call(json::object(), context), ToolOutput::ok("a\\nb.txt\nbad\\xff\nplain"));
}

TEST(ListDirTool, AnEmptyRootShowsItsEmptyDisplayName) {
  TempDir dir;
  ToolContext context(dir.path());
  // The root's display name is the empty string, hence the leading space in the message.
  EXPECT_EQ(ListDirTool().call(json::object(), context), ToolOutput::ok(" is empty"));
}

TEST(ListDirTool, CutsLongListings) {
  TempDir dir;
  // Each name has 94 bytes, so 400 of them joined by line ends make 37999 bytes, well above the
  // cap of 30000.
  for (int i = 0; i < 400; ++i) dir.write(fmt::format("{:03}-{}", i, std::string(90, 'n')), "");
  ToolContext context(dir.path());
  ToolOutput out = ListDirTool().call(json::object(), context);
  EXPECT_THAT(out.content, EndsWith("\n\n[truncated at 30000 bytes — narrow the path]"));
  EXPECT_THAT(out.content, StartsWith("000-n"));
}

TEST_F(FileToolsTest, WriteFileCreatesFoldersAndCountsLines) {
  ToolOutput out = call("write_file", {{"path", "a/b/c.txt"}, {"content", "x"}});
  // The output also lists the changed file by its absolute path, while the message uses the path
  // as it was given.
  EXPECT_EQ(out, (ToolOutput{"wrote a/b/c.txt (1 lines)", {root() / "a/b/c.txt"}, false}));
  EXPECT_EQ(read("a/b/c.txt"), "x");
  struct Case {
    std::string content;
    int lines;
  };
  // The count is the number of line ends, plus one when the text does not finish with one. So "a",
  // line end, "b" has 2 lines, a lone line end has 1 and the empty text has 0.
  for (const Case& c : {Case{"a\nb\n", 2}, Case{"a\nb", 2}, Case{"\n", 1}, Case{"", 0},
                        Case{"\n\n\n", 3}}) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(call("write_file", {{"path", "count.txt"}, {"content", c.content}}).content,
              fmt::format("wrote count.txt ({} lines)", c.lines));
    EXPECT_EQ(read("count.txt"), c.content);
  }
  // Never read in this session: not stale, simply overwritten.
  EXPECT_EQ(call("write_file", {{"path", "notes.txt"}, {"content", "new notes\n"}}).content,
            "wrote notes.txt (1 lines)");
  EXPECT_EQ(read("notes.txt"), "new notes\n");
}

TEST_F(FileToolsTest, WriteFileRefusesAStaleRead) {
  put("shared.txt", "v1\n");
  ASSERT_FALSE(call("read_file", {{"path", "shared.txt"}}).is_error);
  put("shared.txt", "v2\n");  // another process
  // Changed and deleted files share this ending; what differs is the part in front of it.
  const std::string tail =
      ". Read it again before writing — the version you composed this content from is no longer "
      "what is there.";
  EXPECT_EQ(call("write_file", {{"path", "shared.txt"}, {"content", "mine\n"}}),
            ToolOutput::error("shared.txt changed on disk since it was read" + tail));
  // The refusal comes before the disk is touched, so the other process's text survives.
  EXPECT_EQ(read("shared.txt"), "v2\n");

  // Reading again clears it.
  ASSERT_FALSE(call("read_file", {{"path", "shared.txt"}}).is_error);
  EXPECT_FALSE(call("write_file", {{"path", "shared.txt"}, {"content", "mine\n"}}).is_error);
  EXPECT_EQ(read("shared.txt"), "mine\n");
  // The agent's own write counts as its latest read.
  EXPECT_FALSE(call("write_file", {{"path", "shared.txt"}, {"content", "mine again\n"}}).is_error);

  stdfs::remove(root() / "shared.txt");
  EXPECT_EQ(call("write_file", {{"path", "shared.txt"}, {"content", "x"}}),
            ToolOutput::error("shared.txt was deleted after it was read" + tail));
  // A deletion counts as a change too: the write does not quietly bring the file back.
  EXPECT_FALSE(stdfs::exists(root() / "shared.txt"));

  // The test runs in a preview too.
  context.preview = true;
  put("other.txt", "o1\n");
  ASSERT_FALSE(call("read_file", {{"path", "other.txt"}}).is_error);
  put("other.txt", "o2\n");
  EXPECT_EQ(call("write_file", {{"path", "other.txt"}, {"content", "x"}}),
            ToolOutput::error("other.txt changed on disk since it was read" + tail));
  // A refused write leaves nothing staged either.
  EXPECT_TRUE(staged_changes(context).empty());
}

TEST_F(FileToolsTest, WithAnEditorFreshnessIsJudgedAgainstTheEditorsText) {
  // With its default settings the fake client answers reads and writes from memory and does not
  // save to disk.
  auto editor = std::make_shared<vireton::testing::FakeClientIo>();
  context.set_client(editor);
  // The editor holds unsaved text that the disk never had.
  editor->set_buffer(root() / "notes.txt", "unsaved\n");
  EXPECT_EQ(call("read_file", {{"path", "notes.txt"}}).content, "     1\tunsaved\n");
  // The disk still says "notes" at this point, so a check against the disk would refuse this
  // write. It passes because the stamp came from the editor and the buffer still holds the stamped
  // text.
  EXPECT_EQ(call("write_file", {{"path", "notes.txt"}, {"content", "composed\n"}}).content,
            "wrote notes.txt (1 lines)");
  EXPECT_EQ(editor->buffer(root() / "notes.txt"), "composed\n");
  // The user types on in the editor: now the text is stale.
  editor->set_buffer(root() / "notes.txt", "typed on\n");
  EXPECT_EQ(call("write_file", {{"path", "notes.txt"}, {"content", "again\n"}}).content,
            "notes.txt changed on disk since it was read. Read it again before writing — the "
            "version you composed this content from is no longer what is there.");
  // The accepted write went to the editor's buffer alone, so the file on disk still has its first
  // text.
  EXPECT_EQ(read("notes.txt"), "notes\n");
}

TEST_F(FileToolsTest, WriteFileChecksThePathBeforeTheContent) {
  // The content is missing as well, but the path is resolved first, so its error is the one
  // reported.
  EXPECT_EQ(call("write_file", {{"path", "../elsewhere.txt"}}),
            ToolOutput::error("write_file failed: path escapes the workspace: ../elsewhere.txt "
                              "resolves outside " +
                              root().string()));
  EXPECT_EQ(call("write_file", {{"path", "ok.txt"}}),
            ToolOutput::error("write_file failed: missing required string field `content`"));
  EXPECT_EQ(call("write_file", {{"content", "x"}}),
            ToolOutput::error("write_file failed: missing required string field `path`"));
}

TEST_F(FileToolsTest, APathWithANulByteIsRefused) {
  // The system call would see "notes.txt" while the read stamps key the
  // whole text, so a stale write would slip past the check.
  ASSERT_FALSE(call("read_file", {{"path", "notes.txt"}}).is_error);
  // This makes the earlier read stale, so a write that got through would destroy text the session
  // has not seen.
  put("notes.txt", "changed by someone else\n");
  // The length of 11 covers "notes.txt", the NUL and the "x". Without it the string would stop at
  // the NUL and the test would use an ordinary path.
  const std::string nul_path("notes.txt\0x", 11);
  const std::string refusal = " failed: path contains a NUL byte: notes.txt\\u{0}x";
  struct Case {
    std::string tool;
    json arguments;
  };
  const std::vector<Case> cases = {
      {"write_file", {{"path", nul_path}, {"content", "mine\n"}}},
      {"edit_file", {{"path", nul_path}, {"old_string", "changed"}, {"new_string", "mine"}}},
      {"read_file", {{"path", nul_path}}},
      {"list_dir", {{"path", nul_path}}},
  };
  for (bool preview : {false, true}) {
    context.preview = preview;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tool + (preview ? " (preview)" : ""));
      // The refusal is the same for reads, listings and writes, with or without a preview, because
      // the path is rejected before the tool does its work.
      EXPECT_EQ(call(c.tool, c.arguments), ToolOutput::error(c.tool + refusal));
    }
  }
  EXPECT_EQ(read("notes.txt"), "changed by someone else\n");
  EXPECT_TRUE(staged_changes(context).empty());
}

TEST_F(FileToolsTest, AFileAboveTheCapIsRefusedBeforeItIsRead) {
  struct Case {
    std::string tool;
    json arguments;
    std::string output;
  };
  const std::string too_large = "huge.log: file is larger than 67108864 bytes";
  const std::vector<Case> cases = {
      {"read_file", {{"path", "huge.log"}}, "cannot read " + too_large},
      {"edit_file", {{"path", "huge.log"}, {"old_string", "a"}, {"new_string", "b"}},
       "cannot read " + too_large},
      // The undo record cannot hold it; the write itself goes ahead.
      {"write_file", {{"path", "huge.log"}, {"content", "small\n"}}, "wrote huge.log (1 lines)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // The file is made anew for each case, 20 GiB in size against a cap of 64 MiB. Being sparse,
    // it takes up almost no disk space.
    vireton::testing::make_sparse_file(root() / "huge.log", std::uintmax_t{20} << 30);
    // The counter is taken after the file is made, so that the difference covers the tool call
    // alone.
    const std::uint64_t before = vireton::testing::bytes_read_so_far();
    EXPECT_EQ(call(c.tool, c.arguments).content, c.output);
    // Less than 1 MiB may be read during the call. Reading up to the cap and then giving up would
    // already fail this.
    EXPECT_LT(vireton::testing::bytes_read_so_far() - before, std::uint64_t{1} << 20)
        << "the file was read before it was refused";
  }
}

TEST_F(FileToolsTest, WritesCannotReachOutOrIntoMetadataThroughLinks) {
  ws.write(".sarnovel/mcp.json", "{}");
  stdfs::create_directory_symlink(".sarnovel", root() / "declarations_link");
  struct Case {
    std::string path;
    std::string output;
  };
  // Two checks are at work, and the wording shows which one answered. The guard refuses a path
  // that names a protected place directly, "was refused by". A path that gets there through a link
  // passes the guard and is stopped when the tool resolves it, "failed". The messages for links
  // name both the protected place and the path as it was given.
  const std::vector<Case> cases = {
      {".git/config", "write_file was refused by `protect-paths`: `.git` is protected; .git/config is not part of the working tree"},
      {".sarnovel/mcp.json", "write_file was refused by `protect-paths`: `.sarnovel/mcp.json` is protected; .sarnovel/mcp.json is not part of the working tree"},
      {"declarations_link/mcp.json", "write_file failed: `.sarnovel/mcp.json` is protected; declarations_link/mcp.json resolves into it and is not part of the working tree"},
      {"git_link/config", "write_file failed: `.git` is protected; git_link/config resolves into it and is not part of the working tree"},
      {"git_link/hooks/pre-commit", "write_file failed: `.git` is protected; git_link/hooks/pre-commit resolves into it and is not part of the working tree"},
      {"out_link/secret.txt", "write_file failed: path escapes the workspace via a symlink: out_link/secret.txt"},
      {"rel_out/new.txt", "write_file failed: path escapes the workspace via a symlink: rel_out/new.txt"},
      {"dangling", "write_file failed: resolving dangling: No such file or directory"},
      {"/etc/x", "write_file failed: path escapes the workspace: /etc/x resolves outside " + root().string()},
  };
  // A preview must refuse the same paths with the same words; otherwise it would promise a write
  // that the real run rejects.
  for (bool preview : {false, true}) {
    context.preview = preview;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (preview ? " (preview)" : ""));
      EXPECT_EQ(call("write_file", {{"path", c.path}, {"content", "pwned\n"}}), ToolOutput::error(c.output));
    }
  }
  // The edit tool resolves its path under the same rule, so a link into .git is no way around it.
  EXPECT_EQ(call("edit_file", {{"path", "git_link/config"}, {"old_string", "core"}, {"new_string", "x"}}).content,
            "edit_file failed: `.git` is protected; git_link/config resolves into it and is not part "
            "of the working tree");
  EXPECT_TRUE(staged_changes(context).empty());
  EXPECT_EQ(read(".git/config"), "[core]\n");
  EXPECT_EQ(read(".sarnovel/mcp.json"), "{}");
  EXPECT_EQ(ws.outside_dir().read("secret.txt"), "secret\n");
  EXPECT_FALSE(stdfs::exists(ws.outside() / "new.txt"));
  // Missing parent folders are made for allowed writes. The absence of this one shows that the
  // path is checked before any folder is created.
  EXPECT_FALSE(stdfs::exists(root() / ".git/hooks"));
}

TEST_F(FileToolsTest, EditFileReplacesExactlyOneOccurrence) {
  put("code.rs", "fn a() {}\nfn b() {}\n");
  EXPECT_EQ(call("edit_file", {{"path", "code.rs"}, {"old_string", "fn b"}, {"new_string", "fn c"}}),
            (ToolOutput{"edited code.rs", {root() / "code.rs"}, false}));
  EXPECT_EQ(read("code.rs"), "fn a() {}\nfn c() {}\n");

  struct Case {
    std::string text;
    std::string old_string;
    std::string new_string;
    std::string output;  // the error text, or empty when the edit succeeds
    std::string after;
  };
  // Occurrences are counted without overlap: in "aaa" the text "aa" is found once, at the start,
  // and the leftover "a" stays, giving "Xa". An empty old_string matches at each character
  // boundary: once in an empty file, 4 times in "abc", and 3 times in two accented letters,
  // although these take 4 bytes. Line ends and letter case must match exactly, so a search with a
  // plain line end does not find text that has CRLF.
  const std::vector<Case> cases = {
      {"aaa", "aa", "X", "", "Xa"},
      {"", "", "new", "", "new"},
      {"abc", "", "x", "old_string appears 4 times in t.txt; add surrounding context to make it unique", "abc"},
      {"\xc3\xa9\xc3\xa9", "", "x", "old_string appears 3 times in t.txt; add surrounding context to make it unique", "\xc3\xa9\xc3\xa9"},
      {"x = 1\nx = 1\n", "x = 1", "y", "old_string appears 2 times in t.txt; add surrounding context to make it unique", "x = 1\nx = 1\n"},
      {"one\r\ntwo\r\n", "one\ntwo", "z", "old_string not found in t.txt", "one\r\ntwo\r\n"},
      {"one\r\ntwo\r\n", "one\r\ntwo", "z", "", "z\r\n"},
      {"Case", "case", "x", "old_string not found in t.txt", "Case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.old_string);
    // This replaces the file behind the tool's back after an edit, yet no case expects a stale
    // error. The edit works on the text it finds now, so an outdated old_string simply is not
    // found.
    put("t.txt", c.text);
    ToolOutput out = call("edit_file", {{"path", "t.txt"}, {"old_string", c.old_string}, {"new_string", c.new_string}});
    if (c.output.empty()) {
      EXPECT_EQ(out.content, "edited t.txt");
    } else {
      EXPECT_EQ(out, ToolOutput::error(c.output));
    }
    // For a refused edit, this is the unchanged starting text.
    EXPECT_EQ(read("t.txt"), c.after);
  }

  EXPECT_EQ(call("edit_file", {{"path", "gone.rs"}, {"old_string", "a"}, {"new_string", "b"}}),
            ToolOutput::error("cannot read gone.rs: No such file or directory"));
  EXPECT_EQ(call("edit_file", {{"path", "code.rs"}, {"new_string", "b"}}),
            ToolOutput::error("edit_file failed: missing required string field `old_string`"));
  EXPECT_EQ(call("edit_file", {{"path", "code.rs"}, {"old_string", "b"}}),
            ToolOutput::error("edit_file failed: missing required string field `new_string`"));
}

TEST_F(FileToolsTest, EditFileRefusesAnAmbiguousEditWithoutWriting) {
  put("dup.py", "print(1)\nprint(1)\nprint(1)\n");
  EXPECT_EQ(call("edit_file", {{"path", "dup.py"}, {"old_string", "print(1)"}, {"new_string", "print(2)"}}),
            ToolOutput::error("old_string appears 3 times in dup.py; add surrounding context to make it unique"));
  EXPECT_EQ(read("dup.py"), "print(1)\nprint(1)\nprint(1)\n");
  // The refusal comes before the undo entry is made, so a rewind has nothing to do for it.
  EXPECT_TRUE(context.history->undo_log().empty());
}

TEST_F(FileToolsTest, ADryRunStagesComposesAndLeavesTheDiskAlone) {
  context.preview = true;
  EXPECT_EQ(call("write_file", {{"path", "plan/steps.md"}, {"content", "1. read\n2. write\n"}}),
            (ToolOutput{"staged plan/steps.md (2 lines)", {root() / "plan/steps.md"}, false}));
  // The file does not exist on disk yet. The edit can find "2. write" because it starts from the
  // staged text.
  EXPECT_EQ(call("edit_file", {{"path", "plan/steps.md"}, {"old_string", "2. write"}, {"new_string", "2. edit"}}),
            (ToolOutput{"staged edit to plan/steps.md", {root() / "plan/steps.md"}, false}));
  EXPECT_EQ(call("edit_file", {{"path", "src/main.rs"}, {"old_string", "{}"}, {"new_string", "{ go() }"}}).content,
            "staged edit to src/main.rs");
  EXPECT_EQ(call("read_file", {{"path", "plan/steps.md"}}).content, "     1\t1. read\n     2\t2. edit\n");
  // Listings show the disk alone, so a staged file can be read but does not appear in its folder.
  EXPECT_EQ(call("list_dir", {{"path", "."}}).content.find("plan"), std::string::npos);

  EXPECT_FALSE(stdfs::exists(root() / "plan"));
  EXPECT_EQ(read("src/main.rs"), "fn main() {}\n");
  EXPECT_TRUE(context.history->undo_log().empty());
  // The write and the edit of the same file end up as one staged entry with the combined text. The
  // entries come in path order.
  EXPECT_THAT(staged_changes(context),
              ElementsAre(::testing::Pair(root() / "plan/steps.md", "1. read\n2. edit\n"),
                          ::testing::Pair(root() / "src/main.rs", "fn main() { go() }\n")));
}

TEST_F(FileToolsTest, UndoToNamedCheckpointsAfterToolWrites) {
  put("app.py", "v0\n");
  context.history->mark_turn();
  context.history->mark_attempt(1);
  ASSERT_FALSE(call("write_file", {{"path", "app.py"}, {"content", "v1\n"}}).is_error);
  ASSERT_FALSE(call("write_file", {{"path", "pkg/new.py"}, {"content", "new\n"}}).is_error);
  context.history->mark_attempt(2);
  ASSERT_FALSE(call("edit_file", {{"path", "app.py"}, {"old_string", "v1"}, {"new_string", "v2"}}).is_error);

  // The undo list holds three entries, and attempt-2 was set after two of them, so the edit is the
  // only one undone.
  RewindResult attempt = context.history->rewind_to("attempt-2");
  EXPECT_THAT(attempt.restored, ElementsAre(root() / "app.py"));
  EXPECT_EQ(read("app.py"), "v1\n");
  EXPECT_TRUE(stdfs::exists(root() / "pkg/new.py"));

  RewindResult turn = context.history->rewind_to("turn");
  // The newer entry comes first: new.py, which did not exist before, is deleted, and then app.py
  // gets its old text back.
  EXPECT_THAT(turn.restored, ElementsAre(root() / "pkg/new.py", root() / "app.py"));
  EXPECT_TRUE(turn.failed.empty());
  EXPECT_EQ(read("app.py"), "v0\n");
  EXPECT_FALSE(stdfs::exists(root() / "pkg/new.py"));
  // attempt-2 stood at position 2, past the end of the now empty list, and is dropped. attempt-1
  // and the turn both stand at 0 and remain.
  EXPECT_EQ(context.history->checkpoints(),
            (std::map<std::string, std::uint64_t>{{"attempt-1", 0}, {"turn", 0}}));
  // The restored file's stamp matches the disk, so writing it is not stale.
  EXPECT_FALSE(call("write_file", {{"path", "app.py"}, {"content", "v3\n"}}).is_error);
}

TEST_F(FileToolsTest, NamesOfTheLongestLengthAreWrittenEditedAndRewound) {
  // File names on common Linux file systems may have at most 255 bytes. A write that went through
  // a temporary file named after the target plus a suffix would break that limit for the longer
  // names.
  for (std::size_t length : {245u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    put(name, "v0\n");
    // Setting the same name again in each round moves the checkpoint to the current end of the
    // undo list.
    context.history->checkpoint("before");
    ASSERT_EQ(call("write_file", {{"path", name}, {"content", "v1\n"}}).content,
              "wrote " + name + " (1 lines)");
    ASSERT_FALSE(call("edit_file", {{"path", name}, {"old_string", "v1"}, {"new_string", "v2"}}).is_error);
    EXPECT_EQ(read(name), "v2\n");
    // Two entries are undone, the edit and then the write, so restoring also has to cope with the
    // longest name.
    const RewindResult rewound = context.history->rewind_to("before");
    EXPECT_TRUE(rewound.failed.empty());
    EXPECT_EQ(read(name), "v0\n");
  }
}

}  // namespace
}  // namespace vireton::tools
