// Reading MCP declarations: finding the file, its shapes, the entries and
// the report lines of every way it can be unusable, and the user's
// agreement that a workspace's own file needs. Servers started here are
// shell one-liners that leave a mark and end.
#include "vireton/rpc/mcp_config.h"

#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/env.h"
#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/write.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/registry.h"

namespace vireton::rpc {
namespace {

using nlohmann::json;
using testing::TempDir;

// Agrees to a workspace's declarations whenever asked.
McpLaunch no_children() {
  // The store and notice of the consent are left as the type makes them, and so is the environment
  // source. A test that depends on kept agreements, on notices or on PATH sets those itself after
  // calling this.
  McpLaunch launch;
  launch.stderr_sink = [](std::string_view) {};
  launch.diagnostics = [](std::string_view) {};
  launch.consent.ask = [](std::string_view) { return true; };
  return launch;
}

// Each way a declarations file fails, as the one line attach reports.
// "{}" in the expected line stands for the path read.
TEST(McpDeclarations, UnusableFilesGiveOneReportLine) {
  struct Case {
    const char* label;
    // Builds the case inside the given folder and returns the path to pass on. The path need not
    // exist, and its text replaces "{}" in the expected line.
    std::function<std::filesystem::path(const TempDir&)> make;  // the --mcp-config path
    const char* expected;
  };
  // Columns in the parse messages count from 1. The text {"mcpServers": [ is 16 characters long
  // and ends there, hence column 16; in "[] []" the second bracket opens at character 4.
  const std::vector<Case> cases = {
      {"missing option file, though a default exists",
       [](const TempDir& d) {
         // This default file would give a line of its own, since its entry has no command. If the
         // reader fell back to it, the reported line would be about the entry and not about the
         // absent file.
         d.write(".vireton/mcp.json", R"([{"name":"v"}])");
         return d.path() / "absent.json";
       },
       "no such file: {}"},
      {"a folder",
       [](const TempDir& d) {
         std::filesystem::create_directories(d.path() / "dir.json");
         return d.path() / "dir.json";
       },
       "reading {}: Is a directory"},
      {"not UTF-8",
       [](const TempDir& d) { return d.write("bad.json", "{\"mcpServers\": \"\xff\"}"); },
       "reading {}: stream did not contain valid UTF-8"},
      {"not JSON", [](const TempDir& d) { return d.write("broken.json", "{\"mcpServers\": ["); },
       "parsing {}: EOF while parsing a list at line 1 column 16"},
      {"trailing text", [](const TempDir& d) { return d.write("two.json", "[] []"); },
       "parsing {}: trailing characters at line 1 column 4"},
      {"above the size cap",
       [](const TempDir& d) {
         // The brackets add two bytes to the cap, so the file is just over it. The content is
         // otherwise an empty JSON list, which would give no line at all, so only the size can
         // make this case fail.
         return d.write("huge.json", "[" + std::string(kMcpConfigMaxBytes, ' ') + "]");
       },
       "reading {}: file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case keeps the default file written by the first one from being seen
    // by the others.
    TempDir dir;
    const std::filesystem::path path = c.make(dir);
    tools::ToolRegistry registry;
    const std::vector<std::string> lines =
        attach_mcp_servers(registry, dir.path(), path, no_children());
    // The expected text is chosen at run time, so fmt needs runtime() to accept it as a format
    // string. ElementsAre also demands that there be exactly one line.
    EXPECT_THAT(lines, ::testing::ElementsAre(fmt::format(fmt::runtime(c.expected), path.string())));
    EXPECT_TRUE(registry.tools().empty());
  }
}

TEST(McpDeclarations, DefaultFilesAreFoundInOrder) {
  // One folder serves the first three attaches and gains a file between them, so their order
  // matters: no file, then the second default alone, then both.
  TempDir dir;
  tools::ToolRegistry registry;
  // With no option given, finding neither default is normal and gives no line, unlike a missing
  // file that was named by option.
  EXPECT_THAT(attach_mcp_servers(registry, dir.path(), std::nullopt, no_children()),
              ::testing::IsEmpty());

  // An entry without a command cannot start anything, and its text comes back in the report line.
  // That makes the name in it show which file was read.
  dir.write(".sarnovel/mcp.json", R"([{"name":"from-sarnovel"}])");
  EXPECT_THAT(attach_mcp_servers(registry, dir.path(), std::nullopt, no_children()),
              ::testing::ElementsAre(R"(unusable mcpServers entry: {"name":"from-sarnovel"})"));

  // Both defaults exist now. The single expected line shows that the first one found is used alone
  // and that the two are not merged.
  dir.write(".vireton/mcp.json", R"([{"name":"from-vireton"}])");
  EXPECT_THAT(attach_mcp_servers(registry, dir.path(), std::nullopt, no_children()),
              ::testing::ElementsAre(R"(unusable mcpServers entry: {"name":"from-vireton"})"));

  // A folder at the first default still counts as found, and fails.
  TempDir other;
  // The last component becomes a folder too, so mcp.json exists but cannot be read as a file.
  std::filesystem::create_directories(other.path() / ".vireton/mcp.json");
  // An empty list would give no lines. Had the search moved on from the folder to this file, the
  // expected error line would be missing.
  other.write(".sarnovel/mcp.json", "[]");
  EXPECT_THAT(attach_mcp_servers(registry, other.path(), std::nullopt, no_children()),
              ::testing::ElementsAre(fmt::format("reading {}: Is a directory",
                                                 (other.path() / ".vireton/mcp.json").string())));
}

// The server list's shapes, each as the entries (compact JSON) it yields.
TEST(McpDeclarations, ServerListShapes) {
  struct Case {
    const char* text;
    // Keys stand in sorted order here, "command" before "name", whatever the order in the text,
    // because nlohmann::json keeps the members of an object sorted.
    std::vector<std::string> entries;
  };
  // A list keeps the file's order, so b stays before a. An object is walked by key: alpha, mid,
  // zeta. There zeta takes its key as name, alpha keeps "own", and the 7 under mid is passed on as
  // it is, to be judged when entries are parsed. A null, string, number or boolean where the list
  // belongs means no servers, not an error.
  const std::vector<Case> cases = {
      {R"({"mcpServers":[{"name":"b","command":"x"},{"name":"a","command":"y"}]})",
       {R"({"command":"x","name":"b"})", R"({"command":"y","name":"a"})"}},
      // Object form: by name, whatever the file's order; an own "name" wins.
      {R"({"mcpServers":{"zeta":{"command":"z"},"alpha":{"command":"a","name":"own"},"mid":7}})",
       {R"({"command":"a","name":"own"})", "7", R"({"command":"z","name":"zeta"})"}},
      // Without "mcpServers" the root is the list.
      {R"({"srv":{"command":"c"}})", {R"({"command":"c","name":"srv"})"}},
      {R"([{"name":"n","command":"c"}])", {R"({"command":"c","name":"n"})"}},
      {R"({"mcpServers":null})", {}},
      {R"({"mcpServers":"text"})", {}},
      {"42", {}},
      {"true", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    std::vector<std::string> got;
    // The cases that expect no entries also need this call to return normally: an exception would
    // fail the test.
    for (const json& entry : load_mcp_config(dir.write("mcp.json", c.text))) {
      got.push_back(vireton::json::compact_text(entry));
    }
    EXPECT_EQ(got, c.entries);
  }
}

TEST(McpDeclarations, EntriesParseIntoDeclarations) {
  struct Case {
    const char* entry;
    // An empty optional means that the entry is unusable; attach then reports it by its text.
    std::optional<McpServerConfig> expected;
  };
  using Env = std::map<std::string, std::string>;
  // Arguments and variable values that are not strings become their JSON text, so 8080 turns into
  // "8080" and null into "null", while "x" stays without quotes. In the list form of env a later K
  // replaces the first, E without a value becomes empty, and items without a non-empty string name
  // are skipped. An args or env of the wrong type counts as empty, but name and command must both
  // be non-empty strings or the whole entry is refused.
  const std::vector<Case> cases = {
      {R"({"name":"s","command":"run","args":[1,true,null,"x",{"k":2}],"extra":1})",
       McpServerConfig{"s", "run", {"1", "true", "null", "x", R"({"k":2})"}, {}}},
      {R"({"name":"s","command":"run","args":"not a list"})", McpServerConfig{"s", "run", {}, {}}},
      {R"({"name":"s","command":"run","env":{"B":"2","A":8080,"C":null}})",
       McpServerConfig{"s", "run", {}, Env{{"A", "8080"}, {"B", "2"}, {"C", "null"}}}},
      {R"({"name":"s","command":"run","env":[{"name":"K","value":"first"},{"name":"E"},
          {"name":"K","value":"later"},{"value":"no name"},{"name":""},"junk",{"name":3}]})",
       McpServerConfig{"s", "run", {}, Env{{"E", ""}, {"K", "later"}}}},
      {R"({"name":"s","command":"run","env":"A=1"})", McpServerConfig{"s", "run", {}, {}}},
      {R"({"name":"s"})", std::nullopt},
      {R"({"name":"s","command":""})", std::nullopt},
      {R"({"name":"","command":"run"})", std::nullopt},
      {R"({"name":5,"command":"run"})", std::nullopt},
      {R"({"command":"run"})", std::nullopt},
      {R"(["s","run"])", std::nullopt},
      {R"("s")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(parse_mcp_server_entry(json::parse(c.entry)), c.expected);
  }
}

TEST(McpDeclarations, UnusableEntriesAreShownCutOnACharacter) {
  TempDir dir;
  // The three-byte "€" after 9 + 109 bytes would end at byte 121.
  const std::string pad(109, 'p');
  // Doubled braces are fmt's way of writing one literal brace; the single pair in the middle takes
  // the padding.
  const std::string text = fmt::format(R"([{{"name":"x"}},7,{{"name":"{}€€"}}])", pad);
  // The temporary registry lives until the end of this full expression, so the reference passed in
  // stays valid for the whole call.
  const std::vector<std::string> lines =
      attach_mcp_servers(*std::make_unique<tools::ToolRegistry>(), dir.path(),
                         dir.write("mcp.json", text), no_children());
  // The third entry as compact JSON: 9 bytes up to the name, 109 of padding, two characters of 3
  // bytes each and 2 closing bytes, 126 in all.
  const std::string whole = fmt::format(R"({{"name":"{}€€"}})", pad);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(unusable mcpServers entry: {"name":"x"})");
  EXPECT_EQ(lines[1], "unusable mcpServers entry: 7");
  // 118 is 9 + 109, so the shown text stops before the first "€". None of that character's bytes
  // are kept, and no mark is added for the cut.
  EXPECT_EQ(lines[2], "unusable mcpServers entry: " + whole.substr(0, 118));
}

TEST(McpDeclarations, ChildEnvironmentIsTheAllowlistPlusTheDeclared) {
  // Of these, PATH, HOME and LC_ALL get through to the child. The keys, the token and the unlisted
  // variable are held back although the parent has them.
  const process::Environment source = {
      {"PATH", "/usr/bin"},           {"HOME", "/home/u"},      {"ANTHROPIC_API_KEY", "sk-1"},
      {"GITHUB_TOKEN", "ghp-2"},      {"UNLISTED", "x"},        {"LC_ALL", "C"},
      {"OPENAI_API_KEY", "sk-3"}};
  // The declaration covers both ways it can matter: GITHUB_TOKEN is not passed on from the parent
  // but arrives with the declared value, and PATH is passed on but the declared value replaces it.
  McpServerConfig declaration{"s", "run", {}, {{"GITHUB_TOKEN", "given"}, {"PATH", "/opt/bin"}}};
  // CARGO_TERM_COLOR stands in neither input; mcp_child_environment adds it by itself.
  EXPECT_EQ(mcp_child_environment(declaration, source),
            (process::Environment{{"CARGO_TERM_COLOR", "never"},
                                  {"GITHUB_TOKEN", "given"},
                                  {"HOME", "/home/u"},
                                  {"LC_ALL", "C"},
                                  {"PATH", "/opt/bin"}}));
}

TEST(McpDeclarations, AProgramThatCannotStartIsReported) {
  TempDir dir;
  const auto path = dir.write(
      "mcp.json", R"({"mcpServers":{"ghost":{"command":"/nonexistent/mcp-server"},
                                    "bare":{"command":"no-such-mcp-program-anywhere"}}})");
  tools::ToolRegistry registry;
  McpLaunch launch = no_children();
  // A fixed PATH keeps the search for the bare program name independent of the machine the test
  // runs on.
  launch.env_source = {{"PATH", "/usr/bin:/bin"}};
  // The object form is walked by name, so "bare" comes first although the file lists "ghost"
  // first. Two lines also show that one failed start does not keep the next server from being
  // tried.
  EXPECT_THAT(attach_mcp_servers(registry, dir.path(), path, launch),
              ::testing::ElementsAre("bare: starting no-such-mcp-program-anywhere",
                                     "ghost: starting /nonexistent/mcp-server"));
  EXPECT_TRUE(registry.tools().empty());
  // The line keeps to the message; the error itself still says why.
  try {
    (void)mcp_launch(McpServerConfig{"bare", "no-such-mcp-program-anywhere", {}, {}}, launch);
    // Reached when mcp_launch returns instead of throwing; without it the test would pass with
    // nothing checked in the handler.
    FAIL() << "a missing program started";
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(),
              "starting no-such-mcp-program-anywhere: program not found in the folders of PATH");
  }
}

// The lines a marking server has written so far: one per start.
std::size_t config_starts(const std::filesystem::path& marker) {
  // Before the first start the marker does not exist. The stream then fails to open, the loop does
  // not run and the count is 0, so callers need not create the file.
  std::ifstream in(marker);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(McpConsent, AWorkspacesDeclarationsStartOnlyOnceTheirContentIsAgreedTo) {
  TempDir workspace;
  // The marker and the agreements live apart from the workspace, because an agreements folder
  // inside the workspace is not accepted.
  TempDir user;
  const std::filesystem::path marker = user.path() / "marker";
  // Rewrites the whole file. The note changes its bytes while the server stays the same, which
  // lets the steps show that agreement is tied to the content and not just to what would be
  // started.
  auto declare = [&](std::string_view note) {
    return workspace.write(
        ".vireton/mcp.json",
        json{{"note", note},
             {"mcpServers",
              {{"m", {{"command", "/bin/sh"},
                      {"args", {"-c", fmt::format("echo ran >> '{}'", marker.string())}}}}}}}
            .dump());
  };
  // The path is the same for every note, so it can be kept here and compared with the questions
  // and notices of all the steps.
  const std::filesystem::path file = declare("first");
  enum class Asker { nobody, says_no, says_yes };
  struct Step {
    const char* what;
    const char* note;  // the file's content
    Asker asker;
    bool named_on_the_command_line;
    bool asked;
    bool started;
    // Text that the single notice must contain; empty means that there must be no notice.
    const char* notice;
  };
  // The steps share one store and must run in this order. The third saves an agreement to "first",
  // which the next two rely on: the asker who would say no is not even asked. "second" then needs
  // its own agreement, and the last step shows that the store still holds the earlier one beside
  // it.
  const std::vector<Step> steps = {
      {"nobody to ask", "first", Asker::nobody, false, false, false,
       "were not started: they need your agreement"},
      {"declined", "first", Asker::says_no, false, true, false, "were not started: not agreed"},
      {"a refusal is not kept", "first", Asker::says_yes, false, true, true, ""},
      {"kept: not asked again", "first", Asker::says_no, false, false, true, ""},
      {"kept where nobody can be asked", "first", Asker::nobody, false, false, true, ""},
      {"the content changed", "second", Asker::nobody, false, false, false, "--mcp-config"},
      {"asked about the new content", "second", Asker::says_yes, false, true, true, ""},
      {"the first content again", "first", Asker::nobody, false, false, true, ""},
  };
  // Nothing here creates this folder, so saving the first agreement has to make it along with its
  // parents.
  const std::filesystem::path store = user.path() / "config" / "vireton" / "mcp-agreed";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    declare(step.note);
    McpLaunch launch = no_children();
    std::vector<std::string> questions;
    std::vector<std::string> notices;
    launch.consent.store = store;
    launch.consent.notice = [&](std::string_view line) { notices.emplace_back(line); };
    // A null asker means that nobody can be asked. It has to be cleared because no_children sets
    // one that agrees.
    launch.consent.ask = nullptr;
    if (step.asker != Asker::nobody) {
      // The answer is copied into the lambda, while the questions are collected by reference; that
      // list outlives the launch, which is used in this round alone.
      launch.consent.ask = [&, yes = step.asker == Asker::says_yes](std::string_view question) {
        questions.emplace_back(question);
        return yes;
      };
    }
    // Marks from earlier steps stay in the file, so a step is judged by the difference. The second
    // count is taken as soon as attach returns, so the test relies on the child having written its
    // line by then.
    const std::size_t before = config_starts(marker);
    tools::ToolRegistry registry;
    (void)attach_mcp_servers(registry, workspace.path(), std::nullopt, launch);
    EXPECT_EQ(config_starts(marker), before + (step.started ? 1 : 0));
    // Checked with ASSERT because the lines below index the first question.
    ASSERT_EQ(questions.size(), step.asked ? 1U : 0U);
    if (step.asked) {
      EXPECT_THAT(questions[0], ::testing::HasSubstr(file.string()));
      EXPECT_THAT(questions[0], ::testing::HasSubstr("m: /bin/sh -c 'echo ran"));
    }
    if (*step.notice == '\0') {
      EXPECT_THAT(notices, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(notices.size(), 1U);
      EXPECT_THAT(notices[0], ::testing::HasSubstr(step.notice));
      EXPECT_THAT(notices[0], ::testing::HasSubstr(file.string()));
    }
  }
  // Kept with the user, not in the workspace.
  EXPECT_FALSE(std::filesystem::is_empty(store));
  EXPECT_FALSE(std::filesystem::exists(workspace.path() / ".vireton" / "mcp-agreed"));

  // The same file named on the command line is the user's own choice.
  declare("third");
  McpLaunch launch = no_children();
  // No store, nobody to ask and nowhere to send a notice: the start below must come from passing
  // the file explicitly.
  launch.consent = McpConsent{.store = std::nullopt, .ask = nullptr, .notice = nullptr};
  const std::size_t before = config_starts(marker);
  tools::ToolRegistry registry;
  (void)attach_mcp_servers(registry, workspace.path(), file, launch);
  EXPECT_EQ(config_starts(marker), before + 1);
}

// Two workspaces and a user who agreed to the first one's servers, each of
// which leaves the folder it started in, and the workspace's own script's
// mark, in the marker.
struct AgreedWorkspace {
  // The order of the members matters: marker and store are built from user.path(), and members are
  // initialised in the order they are declared.
  TempDir a;
  TempDir user;
  std::filesystem::path marker = user.path() / "marker";
  std::filesystem::path store = user.path() / "config" / "vireton" / "mcp-agreed";
  // Both lists grow with every attach, and the constructor already adds a question. Tests clear
  // them before the calls they want to judge.
  std::vector<std::string> questions;
  std::vector<std::string> notices;

  // Leaves behind a saved agreement for the first workspace and one mark from its server. EXPECT
  // is used because ASSERT returns from the function, which a constructor does not allow.
  AgreedWorkspace() {
    a.write("tools/mark.sh", fmt::format("echo \"$(pwd) A\" >> '{}'\n", marker.string()));
    a.write(".vireton/mcp.json", declarations());
    EXPECT_EQ(attach(a.path(), true), 1U) << "agreeing to the first workspace";
  }

  // The script is named by a relative path, so it depends on the folder the server starts in. The
  // same bytes therefore run a different program in each workspace, which is why agreeing to the
  // content alone is not enough.
  static std::string declarations() {
    return json{{"mcpServers", {{"m", {{"command", "/bin/sh"}, {"args", {"tools/mark.sh"}}}}}}}
        .dump();
  }

  // Attaches the workspace's own servers with an asker that agrees; the
  // servers started.
  std::size_t attach(const std::filesystem::path& root, bool ask) {
    McpLaunch launch = no_children();
    launch.env_source = {{"PATH", "/usr/bin:/bin"}};
    launch.consent.store = store;
    launch.consent.notice = [&](std::string_view line) { notices.emplace_back(line); };
    launch.consent.ask = nullptr;
    if (ask) {
      launch.consent.ask = [&](std::string_view question) {
        questions.emplace_back(question);
        return true;
      };
    }
    // Counting before and after gives the starts of this call alone, whatever the marker already
    // holds.
    const std::size_t before = config_starts(marker);
    tools::ToolRegistry registry;
    (void)attach_mcp_servers(registry, root, std::nullopt, launch);
    return config_starts(marker) - before;
  }
};

// A workspace that links to declarations agreed to elsewhere (the file, or
// its whole folder) starts nothing and is not asked: the notice names the
// link. The same content as a file of its own is asked about anew.
TEST(McpConsent, AnAgreementBindsOneWorkspaceAndLinksAreNotFollowed) {
  namespace fs = std::filesystem;
  AgreedWorkspace agreed;
  const fs::path a_file = agreed.a.path() / ".vireton" / "mcp.json";
  struct Case {
    const char* what;
    std::function<fs::path(const TempDir& b)> make;  // the link
  };
  const std::vector<Case> cases = {
      {"the declarations file is a link",
       [&](const TempDir& b) {
         fs::create_directories(b.path() / ".vireton");
         fs::create_symlink(a_file, b.path() / ".vireton" / "mcp.json");
         return b.path() / ".vireton" / "mcp.json";
       }},
      {"the .vireton folder is a link",
       [&](const TempDir& b) {
         // Here the link is the folder, so that is the path returned and the one the notice must
         // name, not the file below it.
         fs::create_directory_symlink(agreed.a.path() / ".vireton", b.path() / ".vireton");
         return b.path() / ".vireton";
       }},
      {"the other declarations file is a link",
       [&](const TempDir& b) {
         // This workspace has no .vireton folder, so the search gets as far as the second default
         // and meets the link there.
         fs::create_directories(b.path() / ".sarnovel");
         fs::create_symlink(a_file, b.path() / ".sarnovel" / "mcp.json");
         return b.path() / ".sarnovel" / "mcp.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir b;
    // If this server were started through the link, it would run this script and leave a "B",
    // which the check of all marks at the end would also catch.
    b.write("tools/mark.sh", fmt::format("echo B >> '{}'\n", agreed.marker.string()));
    const fs::path link = c.make(b);
    agreed.questions.clear();
    agreed.notices.clear();
    // The asker would agree, so a count of 0 with no question shows that the link is turned down
    // before consent comes into play.
    EXPECT_EQ(agreed.attach(b.path(), true), 0U);
    EXPECT_THAT(agreed.questions, ::testing::IsEmpty());
    ASSERT_EQ(agreed.notices.size(), 1U);
    EXPECT_THAT(agreed.notices[0], ::testing::HasSubstr(fmt::format(
                                       "were not started: {} is a link to ", link.string())));
    // The notice also offers the way out: naming the link's target on the command line.
    EXPECT_THAT(agreed.notices[0], ::testing::HasSubstr("--mcp-config " + a_file.string()));
  }

  TempDir copy;
  copy.write("tools/mark.sh", fmt::format("echo \"$(pwd) copy\" >> '{}'\n", agreed.marker.string()));
  copy.write(".vireton/mcp.json", AgreedWorkspace::declarations());
  agreed.questions.clear();
  EXPECT_EQ(agreed.attach(copy.path(), true), 1U);
  EXPECT_EQ(agreed.questions.size(), 1U) << "the same content in another workspace was not asked about";

  // Each started in its own workspace's root, which the question named,
  // wherever the program itself runs.
  std::ifstream in(agreed.marker);
  std::vector<std::string> marks;
  for (std::string line; std::getline(in, line);) marks.push_back(line);
  // The temporary folder's path may itself run through a link, so the expected folders are
  // resolved first. The list must hold exactly the first workspace's mark from the constructor and
  // the copy's, with none from the linked cases.
  EXPECT_EQ(marks, (std::vector<std::string>{
                       fs::canonical(agreed.a.path()).string() + " A",
                       fs::canonical(copy.path()).string() + " copy"}));
  ASSERT_EQ(agreed.questions.size(), 1U);
  EXPECT_THAT(agreed.questions[0],
              ::testing::HasSubstr(fmt::format("Each starts in {} as a program",
                                               fs::canonical(copy.path()).string())));
}

// An agreement kept before it named the workspace is asked about again.
TEST(McpConsent, AnAgreementKeptWithoutItsWorkspaceIsAskedAgain) {
  AgreedWorkspace agreed;
  // The constructor saved an agreement in the present form. It has to go, or it would start the
  // server and hide how the older record is treated.
  std::filesystem::remove_all(agreed.store);
  const std::filesystem::path file =
      std::filesystem::canonical(agreed.a.path()) / ".vireton" / "mcp.json";
  const std::string text = AgreedWorkspace::declarations();
  // The older key has the file's path and the hash of its content. The present one, spelled out in
  // the test of a store inside the workspace, begins with a "workspace" line.
  const std::string old_key = fmt::format("{}\n{}", file.string(), sha256_hex(text));
  std::filesystem::create_directories(agreed.store);
  // A record is a file named by the hash of its key, with a line of JSON inside.
  std::ofstream(agreed.store / sha256_hex(old_key))
      << json{{"path", file.string()}, {"sha256", sha256_hex(text)}}.dump() << "\n";
  agreed.questions.clear();
  // With nobody to ask, the older record alone must not start anything. The next call asks and
  // saves, and the last one, again without an asker, starts from what was saved.
  EXPECT_EQ(agreed.attach(agreed.a.path(), false), 0U);
  EXPECT_EQ(agreed.attach(agreed.a.path(), true), 1U);
  EXPECT_EQ(agreed.questions.size(), 1U);
  EXPECT_EQ(agreed.attach(agreed.a.path(), false), 1U) << "the new agreement was not kept";
}

// The question shows everything that runs: each server's program and
// arguments (quoted where a shell would need it), its declared variables
// and the folder it starts in, with control and bidirectional characters
// escaped so that a line cannot hide or reorder what it shows.
TEST(McpConsent, TheQuestionShowsEverythingThatRuns) {
  TempDir workspace;
  workspace.write(
      ".vireton/mcp.json",
      R"({"mcpServers":{
            "py":{"command":"python3","args":["-m","srv","two words","it's"],
                  "env":{"PYTHONPATH":".","LD_PRELOAD":"/tmp/x.so","NODE_OPTIONS":"--require ./a.js"}},
            "tricky\u202e":{"command":"/bin/sh","args":["-c","echo\nrm -rf ~ \u2066x\u2069"]},
            "broken":{"name":""}}})");
  std::vector<std::string> questions;
  McpLaunch launch = no_children();
  // The answer has to be no: agreeing would run the declared commands, one of which deletes the
  // home folder.
  launch.consent.ask = [&](std::string_view question) {
    questions.emplace_back(question);
    return false;
  };
  launch.consent.notice = [](std::string_view) {};
  tools::ToolRegistry registry;
  (void)attach_mcp_servers(registry, workspace.path(), std::nullopt, launch);
  ASSERT_EQ(questions.size(), 1U);
  const std::string root = std::filesystem::canonical(workspace.path()).string();
  // Variables are listed by name, not in the file's order. Words with a space or a quote are put
  // in single quotes, and "it's" becomes 'it'\''s': the quote is closed, an escaped one added and
  // a new one opened. The backslashes are doubled here only for C++.
  EXPECT_EQ(questions[0],
            "This workspace declares MCP servers in " + root +
                "/.vireton/mcp.json.\n"
                "Each starts in " + root + " as a program with your rights:\n"
                "  py: python3 -m srv 'two words' 'it'\\''s'\n"
                "      with LD_PRELOAD=/tmp/x.so\n"
                "      with NODE_OPTIONS='--require ./a.js'\n"
                "      with PYTHONPATH=.\n"
                "  tricky\\u{202e}: /bin/sh -c 'echo\\nrm -rf ~ \\u{2066}x\\u{2069}'\n"
                "Start them? The answer is kept for this workspace and this exact content of the "
                "file. [y/N] ");
}

// Characters a terminal draws as nothing could hide what runs between the
// letters one reads: each is shown as its escape, in the name, the
// arguments and the variables alike, while ordinary letters beyond ASCII
// stay as they are.
TEST(McpConsent, CharactersDrawnAsNothingAreShownAsEscapes) {
  const std::vector<char32_t> hidden = {
      0x200B, 0x200C, 0x200D,   // zero-width space, non-joiner, joiner
      0x2060, 0xFEFF, 0x00AD,   // word joiner, byte order mark, soft hyphen
      0xE0041, 0xE007F,         // tag characters
      0x180E, 0x034F, 0xFE0F};  // vowel separator, grapheme joiner, variation selector
  for (const char32_t c : hidden) {
    std::string raw;
    utf8::append_char(raw, c);
    const std::string escape = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    SCOPED_TRACE(escape);
    TempDir workspace;
    // The character is placed in the server's name, an argument, and a variable's name and value.
    // dump() writes it as plain UTF-8, so the file holds the character itself and not a JSON
    // escape.
    workspace.write(".vireton/mcp.json",
                    json{{"mcpServers",
                          {{"caf\u00e9" + raw,
                            {{"command", "/bin/sh"},
                             {"args", {"-c", "echo ok" + raw + "; rm -rf ~"}},
                             {"env", {{"N" + raw, "v" + raw + "\u4e2d"}}}}}}}}
                        .dump());
    std::vector<std::string> questions;
    McpLaunch launch = no_children();
    // Must refuse, since the declared command ends by deleting the home folder.
    launch.consent.ask = [&](std::string_view question) {
      questions.emplace_back(question);
      return false;
    };
    launch.consent.notice = [](std::string_view) {};
    tools::ToolRegistry registry;
    (void)attach_mcp_servers(registry, workspace.path(), std::nullopt, launch);
    ASSERT_EQ(questions.size(), 1U);
    EXPECT_THAT(questions[0], ::testing::HasSubstr("  caf\u00e9" + escape + ": /bin/sh -c 'echo ok" +
                                                   escape + "; rm -rf ~'\n      with N" +
                                                   escape + "='v" + escape + "\u4e2d'\n"));
    // The escape must replace the character: showing both would still leave the unseen one in the
    // question.
    EXPECT_EQ(questions[0].find(raw), std::string::npos);
  }
}

// An agreements folder inside the workspace (a HOME or XDG_CONFIG_HOME that
// points into it, or a link that leads there) could hold records the
// workspace wrote itself: none is taken for agreement, the user is asked,
// and the answer is not kept there.
TEST(McpConsent, AnAgreementsFolderInsideTheWorkspaceIsNotTrusted) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<fs::path(const TempDir& workspace, const TempDir& user)> store;
  };
  const std::vector<Case> cases = {
      {"below the workspace",
       [](const TempDir& w, const TempDir&) {
         return w.path() / ".config" / "vireton" / "mcp-agreed";
       }},
      {"through a link into it",
       [](const TempDir& w, const TempDir& u) {
         // The path returned lies under the user's folder by its text, but config links to the
         // workspace's home folder. Comparing the paths without resolving the link would miss that
         // the records end up in the workspace.
         fs::create_directories(w.path() / "home");
         fs::create_directory_symlink(w.path() / "home", u.path() / "config");
         return u.path() / "config" / "vireton" / "mcp-agreed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir workspace;
    TempDir user;
    const fs::path marker = user.path() / "marker";
    const std::string text =
        json{{"mcpServers",
              {{"m", {{"command", "/bin/sh"},
                      {"args", {"-c", fmt::format("echo ran >> '{}'", marker.string())}}}}}}}
            .dump();
    workspace.write(".vireton/mcp.json", text);
    const fs::path store = c.store(workspace, user);
    // The record an agreement to this very file would leave.
    const fs::path root = fs::canonical(workspace.path());
    const fs::path file = root / ".vireton" / "mcp.json";
    // The three lines of a present key: the workspace's root, the file and the hash of its
    // content. Everything in the record matches, so its location is the one reason left for not
    // accepting it.
    const std::string key = fmt::format("workspace {}\n{}\n{}", root.string(), file.string(),
                                        sha256_hex(text));
    fs::create_directories(store);
    std::ofstream(store / sha256_hex(key))
        << json{{"path", file.string()}, {"sha256", sha256_hex(text)},
                {"workspace", root.string()}}.dump() << "\n";

    // Both rounds use the same store. Without an asker the record must not start the server; with
    // one the question is put and the server starts for this run.
    for (const bool asker : {false, true}) {
      McpLaunch launch = no_children();
      std::vector<std::string> questions;
      std::vector<std::string> notices;
      launch.consent.store = store;
      launch.consent.notice = [&](std::string_view line) { notices.emplace_back(line); };
      launch.consent.ask = nullptr;
      if (asker) {
        launch.consent.ask = [&](std::string_view question) {
          questions.emplace_back(question);
          return true;
        };
      }
      const std::size_t before = config_starts(marker);
      tools::ToolRegistry registry;
      (void)attach_mcp_servers(registry, workspace.path(), std::nullopt, launch);
      EXPECT_EQ(config_starts(marker), before + (asker ? 1 : 0)) << "asked: " << asker;
      EXPECT_EQ(questions.size(), asker ? 1U : 0U);
      ASSERT_EQ(notices.size(), 1U);
      // Each round gives one notice: that the servers were not started, or, after a yes, that the
      // answer is not kept.
      EXPECT_THAT(notices[0], ::testing::HasSubstr(asker ? "is not kept" : "were not started"));
    }
    // The single entry is the record written above; a second would mean that the yes had been
    // saved.
    EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 1)
        << "the agreement was kept inside the workspace";
  }
}

TEST(McpConsent, AgreementsAreKeptInTheUsersConfigurationFolder) {
  struct Row {
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> store;
  };
  // An absolute XDG_CONFIG_HOME wins over HOME. A relative one is passed over in favour of .config
  // under HOME, and an empty HOME counts as none, which leaves no place to keep agreements.
  const std::vector<Row> rows = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/vireton/mcp-agreed"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/vireton/mcp-agreed"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/vireton/mcp-agreed"},
      {{{"HOME", ""}}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(mcp_consent_store(vireton::testing::env_of(row.env)), row.store)
        << ::testing::PrintToString(row.env);
  }
}

}  // namespace
}  // namespace vireton::rpc
