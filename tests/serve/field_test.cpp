// The web application launcher: what counts as an installation, where it is
// looked for, and the built program starting a stand-in for Node.js (a shell
// script that records its arguments, folder and environment) or the real
// Node.js on a stub server.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/env.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/wait.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/process.h"
#include "vireton/serve/field.h"

namespace vireton::serve {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using namespace vireton::testing;

// The smallest manifest is just the name: the check accepts one without a version, so the version
// here has no bearing on the result.
constexpr const char* kManifest = R"({"name": "vireton-field", "version": "1.0.0"})";

// A complete installation under `root/rel`, dependencies optional.
stdfs::path make_installation(const TempDir& root, const std::string& rel, bool with_yaml = true,
                              const std::string& index_js = "// server\n") {
  // An empty `rel` puts the installation into `root` itself. The prefix must then be empty too,
  // because a lone slash would make the names below absolute.
  const std::string prefix = rel.empty() ? "" : rel + "/";
  root.write(prefix + "package.json", kManifest);
  root.write(prefix + "server/src/index.js", index_js);
  // This one manifest stands for installed dependencies; leaving it out is how the launcher is
  // brought to report them missing.
  if (with_yaml) root.write(prefix + "node_modules/yaml/package.json", "{}");
  const stdfs::path folder = rel.empty() ? root.path() : root.path() / rel;
  // Set explicitly, because a umask that leaves the group its write bit would make the folder one
  // that the launcher skips in its search.
  stdfs::permissions(folder, stdfs::perms(0755));
  return folder;
}

// Gives the failure of `f` as text for a matcher. Exceptions of another type are not caught and
// fail the test that called.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    // This form has the cause after the message on the same line; two of the expected texts end in
    // a colon and a blank because the cause follows there.
    return e.alternate();
  }
  // Matches none of the expected prefixes, so a call that wrongly succeeds fails the comparison.
  return "(no error)";
}

TEST(FieldInstallation, AcceptsOnlyTheNamedPackageWithItsServer) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no package.json
    bool server;
    const char* error;     // nullptr: accepted
  };
  // The name must match to the letter, so a trailing blank or another case is refused. A number,
  // an array or no name at all is still valid JSON and gives the same "is not the package" text,
  // while text after the object makes the manifest invalid.
  const Case cases[] = {
      {"the package", kManifest, true, nullptr},
      {"white space around the document", "\n  {\"name\":\"vireton-field\"}  \n", true, nullptr},
      {"no manifest", nullptr, true, "missing {}/package.json: "},
      {"text after the object", R"({"name":"vireton-field"} x)", true, "invalid {}/package.json: "},
      {"a trailing space in the name", R"({"name":"vireton-field "})", true,
       "{}/package.json is not the vireton-field package"},
      {"another case", R"({"name":"Vireton-Field"})", true,
       "{}/package.json is not the vireton-field package"},
      {"a number", R"({"name":7})", true, "{}/package.json is not the vireton-field package"},
      {"no name", R"({"version":"1"})", true, "{}/package.json is not the vireton-field package"},
      {"an array", R"(["vireton-field"])", true, "{}/package.json is not the vireton-field package"},
      // A name given twice counts as the later one.
      {"the package's name last", R"({"name":"other","name":"vireton-field"})", true, nullptr},
      {"another name last", R"({"name":"vireton-field","name":"other"})", true,
       "{}/package.json is not the vireton-field package"},
      {"no server", kManifest, false, "missing Ruzod server entry point: {}/server/src/index.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a manifest or server file of one case cannot satisfy the
    // next.
    TempDir dir;
    if (c.manifest != nullptr) dir.write("package.json", c.manifest);
    // An empty file is enough: the check asks for the entry point and does not look at what it
    // holds.
    if (c.server) dir.write("server/src/index.js", "");
    if (c.error == nullptr) {
      // The added dot makes the argument differ from its canonical form, which shows that the
      // check returns the resolved path and not the one it was given.
      EXPECT_EQ(check_field_installation(dir.path() / "." ), stdfs::canonical(dir.path()));
      continue;
    }
    // The pattern comes from the table at run time, so fmt cannot check it while compiling and
    // needs `fmt::runtime`.
    const std::string expected = fmt::format(fmt::runtime(c.error), dir.path().string());
    // Only the start is compared, since the system's or the JSON parser's own words may follow.
    EXPECT_THAT(error_text([&] { (void)check_field_installation(dir.path()); }),
                ::testing::StartsWith(expected));
  }
}

TEST(FieldInstallation, CandidatesWalkUpEightEntriesThenTheSharePrefix) {
  // Eleven entries deep, so the limit of eight stops the walk before the top. The eight run from
  // the program itself to `/a/b/c/d`, and each gives the folder and its `field` subfolder: 8 * 2 =
  // 16 candidates, and the share folder makes 17.
  const std::vector<stdfs::path> deep = field_candidates("/a/b/c/d/e/f/g/h/i/bin/vireton");
  // Fatal, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(deep.size(), 17U);
  EXPECT_EQ(deep[0], "/a/b/c/d/e/f/g/h/i/bin/vireton");
  EXPECT_EQ(deep[1], "/a/b/c/d/e/f/g/h/i/bin/vireton/field");
  EXPECT_EQ(deep[2], "/a/b/c/d/e/f/g/h/i/bin");
  EXPECT_EQ(deep[3], "/a/b/c/d/e/f/g/h/i/bin/field");
  EXPECT_EQ(deep[14], "/a/b/c/d");
  EXPECT_EQ(deep[15], "/a/b/c/d/field");
  // The prefix is the folder above the program's own, here `/a/b/c/d/e/f/g/h/i`. This candidate
  // comes last, so an installation found on the walk is preferred.
  EXPECT_EQ(deep[16], "/a/b/c/d/e/f/g/h/i/share/vireton/field");

  // The walk stops at the top of the file system.
  const std::vector<stdfs::path> shallow = field_candidates("/opt/vireton");
  // Three entries up to the root give six candidates, and the share folder is the seventh. The
  // order matters, as the search takes the candidates as a list.
  const std::vector<stdfs::path> expected = {"/opt/vireton", "/opt/vireton/field", "/opt",
                                             "/opt/field", "/", "/field", "/share/vireton/field"};
  EXPECT_EQ(shallow, expected);
}

TEST(FieldInstallation, NamesInstallationsOthersCouldChange) {
  TempDir dir;
  const stdfs::path root = make_installation(dir, "field");
  // The untouched installation has to pass first; otherwise the reasons below could come from the
  // set-up and not from the change under test.
  EXPECT_EQ(unsafe_installation_reason(root), std::nullopt);

  ASSERT_EQ(::chmod((root / "server/src/index.js").c_str(), 0666), 0);
  // `value_or` turns "no reason" into an empty text, which fails the match with a readable message
  // where `value()` would throw.
  EXPECT_THAT(unsafe_installation_reason(root).value_or(""),
              HasSubstr("server entry point " + (root / "server/src/index.js").string() +
                        " is writable by group or others"));
  // Put back before the next step, so that the reason given there can only be the folder's.
  ASSERT_EQ(::chmod((root / "server/src/index.js").c_str(), 0644), 0);

  // Only the group gains write access here, which shows that either of the two bits is enough.
  ASSERT_EQ(::chmod(root.c_str(), 0775), 0);
  EXPECT_THAT(unsafe_installation_reason(root).value_or(""),
              HasSubstr("folder " + root.string() + " is writable by group or others"));
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);

  // Giving a file to another user takes root's rights, so this part is left out for an ordinary
  // user. The uid needs no account, because `chown` takes the bare number.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.c_str(), 12345, 12345), 0);
    EXPECT_THAT(unsafe_installation_reason(root).value_or(""),
                HasSubstr("folder " + root.string() + " is owned by another user (uid 12345)"));
  }
}

// ---- The built program ----

struct Launch {
  // Stays -1 when the program ended without an exit code; the tests expect 0 or 1, so that case
  // cannot pass unnoticed.
  int status = -1;
  std::string out;
  std::string err;
};

// A Node.js stand-in: records its folder, arguments and two variables, then
// exits with FIELD_EXIT.
stdfs::path fake_node(const TempDir& dir) {
  // The braces send the whole record through one redirection, which replaces an earlier record.
  // `FIELD_RECORD` must be set, and the exit code is 0 unless `FIELD_EXIT` says otherwise. Each
  // argument gets a line of its own, so their number and order can be checked.
  const stdfs::path script = dir.write(
      "fake-node.sh",
      "#!/bin/sh\n"
      "{ echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done;\n"
      "  echo \"bin=$FIELD_VIRETON_BIN\"; echo \"kept=$FIELD_TEST_KEPT\"; } > \"$FIELD_RECORD\"\n"
      "exit \"${FIELD_EXIT:-0}\"\n");
  stdfs::permissions(script, stdfs::perms(0755));
  return script;
}

Launch launch(const stdfs::path& program, std::vector<std::string> args,
              std::map<std::string, std::string> env) {
  process::Command command;
  command.program = program.string();
  command.args = std::move(args);
  // `emplace` leaves a PATH given by the caller alone. The script needs one to find its commands.
  env.emplace("PATH", "/usr/bin:/bin");
  for (const auto& [name, value] : env) command.env.emplace_back(name, value);
  command.env = with_sanitizer_options(std::move(command.env));
  // Keeps a launcher that hangs from blocking the test run.
  command.timeout = std::chrono::milliseconds(60'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton field did not finish within 60 s";
  return Launch{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

// The built program linked (or copied) into `dir/bin`, so that the search
// beside it can be tried.
stdfs::path program_in(const TempDir& dir) {
  stdfs::create_directories(dir.path() / "bin");
  const stdfs::path target = dir.path() / "bin" / "vireton";
  std::error_code ec;
  // A hard link cannot cross file systems, so a failure here is expected at times and the copy
  // takes over. Either way the program's resolved path lies in `dir/bin`, which the search and the
  // recorded `FIELD_VIRETON_BIN` depend on.
  stdfs::create_hard_link(::vireton::testing::binary_path(), target, ec);
  if (ec) stdfs::copy_file(::vireton::testing::binary_path(), target);
  return target;
}

// To be called once the started script has written its record.
std::string record_of(const TempDir& dir) { return dir.read("record.txt"); }

TEST(FieldLauncher, FindsTheInstallationEachWayAndStartsNodeThere) {
  struct Case {
    const char* name;
    // Where the installation lies under the temporary folder.
    const char* rel;
    // How it is named: "dir", "env" or "search".
    const char* how;
  };
  const Case cases[] = {
      {"--dir", "apps/web", "dir"},
      {"VIRETON_FIELD_DIR", "apps/web", "env"},
      {"beside the program", "bin/field", "search"},
      {"under the installation prefix", "share/vireton/field", "search"},
      {"an empty VIRETON_FIELD_DIR counts as unset", "bin/field", "empty-env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path program = program_in(dir);
    const stdfs::path root = make_installation(dir, c.rel);
    std::map<std::string, std::string> env = {
        {"VIRETON_NODE_BIN", fake_node(dir).string()},
        {"FIELD_RECORD", (dir.path() / "record.txt").string()},
        {"FIELD_TEST_KEPT", "yes"}};
    std::vector<std::string> args = {"field"};
    // A `std::string`, so that the comparisons below look at the characters and not at the
    // pointers. A value that matches none of them leaves the plain `field` command, which has to
    // search.
    const std::string how = c.how;
    if (how == "dir") args = {"field", "--dir", root.string()};
    if (how == "env") env["VIRETON_FIELD_DIR"] = root.string();
    if (how == "empty-env") env["VIRETON_FIELD_DIR"] = "";

    const Launch run = launch(program, args, env);
    // Fatal, since without a successful start there may be no record to read.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Launching Vireton Ruzod from " + stdfs::canonical(root).string() + "\n");
    // Node.js gets exactly two arguments. The second is a relative path, which works only because
    // the launcher starts it in the installation folder. `FIELD_TEST_KEPT` shows that the
    // launcher's own environment is handed on.
    EXPECT_EQ(record_of(dir), "cwd=" + stdfs::canonical(root).string() +
                                  "\narg=--disable-warning=ExperimentalWarning"
                                  "\narg=server/src/index.js\nbin=" +
                                  stdfs::canonical(program).string() + "\nkept=yes\n");
  }
}

TEST(FieldLauncher, ReportsWhatIsWrongWithoutSearchingFurther) {
  struct Case {
    const char* name;
    // The layout and the arguments are functions because the temporary folder is not known until
    // the case runs.
    std::function<void(const TempDir&)> layout;
    std::function<std::vector<std::string>(const TempDir&)> args;
    // A value starting with `@` has that sign replaced by the temporary folder.
    std::map<std::string, std::string> env;
    // Standard error must hold this, {} being the temporary folder.
    const char* error;
  };
  auto installed_beside = [](const TempDir& d) { make_installation(d, "bin/field"); };
  auto plain_field = [](const TempDir&) { return std::vector<std::string>{"field"}; };
  // The first two cases keep a good installation beside the program, so a launcher that went on
  // searching after a wrong `--dir` or variable would start it and fail the test. An empty
  // VIRETON_NODE_BIN is not treated as unset, unlike an empty VIRETON_FIELD_DIR.
  const Case cases[] = {
      {"--dir names a folder that is not an installation", installed_beside,
       [](const TempDir& d) { return std::vector<std::string>{"field", "--dir", d.path() / "nowhere"}; },
       {},
       "Error: --dir does not point to a Vireton Ruzod installation: {}/nowhere\n\nCaused by:\n"
       "    0: missing {}/nowhere/package.json\n"},
      {"VIRETON_FIELD_DIR names a folder with another package", 
       [](const TempDir& d) {
         make_installation(d, "bin/field");
         d.write("other/package.json", R"({"name":"other"})");
       },
       plain_field, {{"VIRETON_FIELD_DIR", "@/other"}},
       "Error: VIRETON_FIELD_DIR does not point to a Vireton Ruzod installation: {}/other\n\n"
       "Caused by:\n    {}/other/package.json is not the vireton-field package\n"},
      {"nothing beside the program", [](const TempDir&) {}, plain_field, {},
       "Error: Vireton Ruzod is not installed beside this binary; extract the vireton-field "
       "release and run `vireton field --dir <path>`, or set VIRETON_FIELD_DIR\n"},
      {"the one beside the program is writable by others",
       [](const TempDir& d) {
         make_installation(d, "bin/field");
         stdfs::permissions(d.path() / "bin/field", stdfs::perms(0777));
       },
       plain_field, {},
       "Error: Vireton Ruzod is not installed beside this binary; extract the vireton-field "
       "release and run `vireton field --dir <path>`, or set VIRETON_FIELD_DIR\n\nCaused by:\n"
       "    skipped installations that others could change: folder {}/bin/field is writable by "
       "group or others\n"},
      {"dependencies missing",
       [](const TempDir& d) { make_installation(d, "bin/field", /*with_yaml=*/false); },
       plain_field, {},
       "Error: Ruzod dependencies are not installed in {}/bin/field; run `npm ci --omit=dev` "
       "there first\n"},
      {"Node.js exits with 3", installed_beside, plain_field, {{"FIELD_EXIT", "3"}},
       "Error: Vireton Ruzod exited with exit code: 3\n"},
      {"Node.js cannot start", installed_beside, plain_field,
       {{"VIRETON_NODE_BIN", "@/no-such-node"}},
       "Error: failed to start Node.js; install Node 20+ or set VIRETON_NODE_BIN\n\nCaused by:\n"},
      {"an empty VIRETON_NODE_BIN is used as given", installed_beside, plain_field,
       {{"VIRETON_NODE_BIN", ""}},
       "Error: failed to start Node.js; install Node 20+ or set VIRETON_NODE_BIN\n\nCaused by:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path program = program_in(dir);
    c.layout(dir);
    const std::string base = stdfs::canonical(dir.path()).string();
    std::map<std::string, std::string> env = {
        {"VIRETON_NODE_BIN", fake_node(dir).string()},
        {"FIELD_RECORD", (dir.path() / "record.txt").string()}};
    // Taken by value, since the table is const and the `@` is replaced in the copy. For `@/other`
    // the result is the folder followed by `/other`. The assignment lets a case override the
    // default VIRETON_NODE_BIN.
    for (auto [name, value] : c.env) {
      if (value.starts_with('@')) value = base + value.substr(1);
      env[name] = value;
    }
    const Launch run = launch(program, c.args(dir), env);
    // The launcher's status is 1 for each of these failures, even where Node.js itself exits with
    // 3.
    EXPECT_EQ(run.status, 1) << run.err;
    std::string expected = c.error;
    // Replaces each `{}` in turn, since some texts hold two. The search starts over from the
    // front, so the loop ends only as long as `base` has no `{}` in it.
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) {
      expected.replace(at, 2, base);
    }
    // A substring, because the cases that get as far as starting Node.js may print the launching
    // line first, and the system's own words may follow.
    EXPECT_THAT(run.err, HasSubstr(expected));
  }
}

// A Node.js stand-in that serves until it is asked to stop: it notes "up
// PID" and each signal it gets in FIELD_RECORD, and exits with FIELD_EXIT
// on SIGINT (or stays, with FIELD_STAY set), with 5 on SIGTERM, and on
// SIGHUP with 6 once the file FIELD_GO exists, noting "stopped" first.
stdfs::path stoppable_node(const TempDir& dir) {
  // The sleep runs in the background and the shell waits for it, because a shell runs a trap only
  // after a foreground command ends, whereas `wait` is interrupted at once. The "up" line comes
  // after the traps are set, so whoever has seen it may send a signal. Lines are appended, which
  // keeps the order of the signals.
  const stdfs::path script = dir.write(
      "stoppable-node.sh",
      "#!/bin/sh\n"
      // The shell's own notes (\"Terminated\" for its sleep) are no output
      // of an application.
      "exec 2>/dev/null\n"
      "trap 'echo INT >> \"$FIELD_RECORD\"; [ -n \"$FIELD_STAY\" ] || exit \"$FIELD_EXIT\"' INT\n"
      "trap 'echo TERM >> \"$FIELD_RECORD\"; exit 5' TERM\n"
      "trap 'echo HUP >> \"$FIELD_RECORD\"; while [ ! -e \"$FIELD_GO\" ]; do sleep 0.01; done;\n"
      "      echo stopped >> \"$FIELD_RECORD\"; exit 6' HUP\n"
      "echo \"up $$\" >> \"$FIELD_RECORD\"\n"
      "while :; do sleep 1 & wait $!; done\n");
  stdfs::permissions(script, stdfs::perms(0755));
  return script;
}

// `vireton field` as a user runs it in a terminal, with its standard
// streams read here; the terminal's signals are sent to its process group.
class Serving {
 public:
  Serving(const stdfs::path& program, const stdfs::path& root,
          const std::map<std::string, std::string>& env) {
    process::Command command;
    command.program = program.string();
    command.args = {"field", "--dir", root.string()};
    command.env = {{"PATH", "/usr/bin:/bin"}};
    for (const auto& pair : env) command.env.push_back(pair);
    command.env = with_sanitizer_options(std::move(command.env));
    child_.emplace(process::Child::spawn(command));
    // Each pipe has its own reading thread, so the child cannot block on a full pipe while the
    // test waits for it. The threads write straight into the members, which must therefore stay
    // where they are.
    out_ = std::thread(drain, child_->take_stdout(), &out_text_);
    err_ = std::thread(drain, child_->take_stderr(), &err_text_);
  }
  ~Serving() {
    // The child goes first, because the reading threads end only when the writing ends of the
    // pipes are closed. The joins have to come before the texts are destroyed.
    child_.reset();
    // After `wait()` the threads are already joined, and a second join would throw.
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
  }
  // A copy would leave the threads writing into the texts of the first object.
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // A negative number addresses a whole process group. This needs the child to lead its own group,
  // with its pid as the group's id.
  void signal(int sig) const { ::kill(-child_->pid(), sig); }
  // To be called once, as it joins the threads without asking whether they are still joinable.
  // After the joins the texts are complete.
  process::ExitStatus wait() {
    const process::ExitStatus status = child_->wait();
    out_.join();
    err_.join();
    return status;
  }
  // Read it after `wait()`; until then the reading thread may still be appending to the text.
  const std::string& err() const { return err_text_; }

 private:
  // Owns the descriptor, which is closed when the thread ends. Reading stops at the end of the
  // stream or on an error.
  static void drain(UniqueFd fd, std::string* into) {
    char buffer[4096];
    for (ssize_t n; (n = read_retry(fd.get(), buffer, sizeof buffer)) > 0;) {
      into->append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::optional<process::Child> child_;
  std::thread out_;
  std::thread err_;
  std::string out_text_;
  std::string err_text_;
};

// Whether a line of the stand-in's record starts with `start` yet.
bool recorded(const TempDir& dir, const std::string& start) {
  std::error_code ignored;
  // The line break put in front lets the first line match like the others. A `start` that ends in
  // a line break, such as "INT\n", asks for the whole line and not just its beginning.
  return stdfs::exists(dir.path() / "record.txt", ignored) &&
         ("\n" + record_of(dir)).find("\n" + start) != std::string::npos;
}

// Ctrl-C, or a request to end vireton, reaches the application, which
// stops in its own time; its exit is the launcher's result.
TEST(FieldLauncher, PassesTheRequestToStopOnAndReportsHowTheApplicationEnded) {
  struct Case {
    const char* name;
    int signal;
    // Handed over as `FIELD_EXIT`, which the script uses for SIGINT only; on SIGTERM it exits with
    // 5 whatever this says.
    const char* exit_on_interrupt;
    const char* noted;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"Ctrl-C, the application ends well", SIGINT, "0", "INT", 0, ""},
      {"Ctrl-C, the application ends with 7", SIGINT, "7", "INT", 1,
       "Error: Vireton Ruzod exited with exit code: 7\n"},
      {"SIGTERM to vireton", SIGTERM, "0", "TERM", 1,
       "Error: Vireton Ruzod exited with exit code: 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path root = make_installation(dir, "web");
    Serving serving(::vireton::testing::binary_path(), root,
                    {{"VIRETON_NODE_BIN", stoppable_node(dir).string()},
                     {"FIELD_RECORD", (dir.path() / "record.txt").string()},
                     {"FIELD_EXIT", c.exit_on_interrupt}});
    // A signal sent before the script has set its traps would end it without a note.
    ASSERT_TRUE(eventually([&] { return recorded(dir, "up "); }))
        << "the application never started";
    serving.signal(c.signal);
    const process::ExitStatus status = serving.wait();
    EXPECT_EQ(status.exit_code, c.status) << serving.err();
    // The line break in front holds because the "up" line is always the first.
    EXPECT_THAT(record_of(dir), HasSubstr("\n" + std::string(c.noted) + "\n"));
    // The whole of standard error is compared, so an extra message from the launcher fails the
    // case too.
    EXPECT_EQ(serving.err(),
              "Launching Vireton Ruzod from " + stdfs::canonical(root).string() + "\n" + c.error);
  }
}

// An application that does not stop when asked is ended by a second
// Ctrl-C, and nothing of it is left.
TEST(FieldLauncher, ASecondCtrlCEndsTheApplicationByForce) {
  TempDir dir;
  const stdfs::path root = make_installation(dir, "web");
  Serving serving(::vireton::testing::binary_path(), root,
                  {{"VIRETON_NODE_BIN", stoppable_node(dir).string()},
                   {"FIELD_RECORD", (dir.path() / "record.txt").string()},
                   {"FIELD_STAY", "yes"}});
  ASSERT_TRUE(eventually([&] { return recorded(dir, "up "); }))
      << "the application never started";
  serving.signal(SIGINT);
  // The second signal must wait until the first has arrived: two pending signals of the same kind
  // merge into one, and the launcher would then see a single Ctrl-C.
  ASSERT_TRUE(eventually([&] { return recorded(dir, "INT\n"); }))
      << "the application never had the first Ctrl-C";
  serving.signal(SIGINT);
  const process::ExitStatus status = serving.wait();
  EXPECT_EQ(status.exit_code, 1) << serving.err();
  // Signal 9 is SIGKILL, which the script cannot trap.
  EXPECT_THAT(serving.err(), ::testing::EndsWith("Error: Vireton Ruzod exited with signal: 9\n"));
  // The record starts with "up ", three characters, so the pid begins at index 3; `stoi` stops at
  // the line break after it.
  const pid_t app = std::stoi(record_of(dir).substr(3));
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_NE(::kill(app, 0), 0) << "the application outlived vireton";
}

// The terminal closed as a user closes one, its tmux window killed while
// `field` runs from an interactive shell: the shell passes its hangup on to
// its job, then the kernel hangs up the terminal's foreground group. That
// is one hangup, passed on to the application once, which then ends in its
// own time and is not killed.
TEST(FieldLauncher, AClosedTerminalHangsTheApplicationUpOnce) {
  TempDir dir;
  const stdfs::path root = make_installation(dir, "web");
  const stdfs::path record = dir.path() / "record.txt";
  // `$PPID` is the interactive shell. Its pid is written to another name and then moved, so the
  // file `shell` never appears half written. `exec` replaces the script's shell, which leaves no
  // extra process between the interactive shell and the launcher. Standard error goes to a file,
  // as the terminal will be gone when the last message is printed.
  const stdfs::path launch = dir.write(
      "launch.sh",
      fmt::format("echo $PPID > '{0}/shell.tmp' && mv '{0}/shell.tmp' '{0}/shell'\n"
                  "exec /usr/bin/env -i PATH=/usr/bin:/bin VIRETON_NODE_BIN='{1}' "
                  "FIELD_RECORD='{2}' FIELD_GO='{0}/go'{5} '{3}' field --dir '{4}' 2> '{0}/log'\n",
                  dir.path().string(), stoppable_node(dir).string(), record.string(),
                  ::vireton::testing::binary_path(), root.string(), sanitizer_options_for_shell()));
  // Bash starts without its start-up files and with a cleared environment, so the prompt stays the
  // one waited for below.
  Terminal terminal(dir, {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin",
                          "HOME=" + dir.path().string(), "TERM=xterm", "PS1=shell$ ",
                          "/bin/bash", "--norc", "--noprofile", "-i"});
  ASSERT_TRUE(terminal.ok());
  ASSERT_TRUE(terminal.wait_for("shell$ ")) << terminal.screen();
  terminal.type("/bin/sh " + launch.string());
  ASSERT_TRUE(eventually([&] { return recorded(dir, "up "); })) << terminal.screen();
  // The launch script writes this file before it starts the launcher, so it exists once the
  // application has noted that it is up.
  const pid_t shell = std::stoi(dir.read("shell"));
  const pid_t app = std::stoi(record_of(dir).substr(3));

  terminal.close_window();
  EXPECT_TRUE(eventually([&] { return recorded(dir, "HUP\n"); }))
      << "the application never had the hangup";
  // Once the shell has ended, both hangups have been sent.
  EXPECT_TRUE(eventually([&] { return !running(shell); })) << "the shell outlived its terminal";
  // Until now the application was held inside its SIGHUP trap, still alive while both hangups went
  // out. This file lets it finish.
  dir.write("go", "");
  EXPECT_TRUE(eventually([&] { return !running(app); })) << "the application outlived vireton";
  // The launcher prints its message only after the application has ended, so the log has to be
  // waited for separately.
  EXPECT_TRUE(eventually([&] {
    return dir.read("log").find("exited with") != std::string::npos;
  })) << dir.read("log");
  // The exact record proves both points: a hangup passed on twice could add a line, and an
  // application killed while it was held would lack "stopped".
  EXPECT_EQ(record_of(dir), "up " + std::to_string(app) + "\nHUP\nstopped\n");
  EXPECT_THAT(dir.read("log"), ::testing::EndsWith("Error: Vireton Ruzod exited with exit code: 6\n"));
}

TEST(FieldLauncher, RunsTheRealNodeOnAStubServer) {
  TempDir dir;
  const stdfs::path program = program_in(dir);
  // `slice(2)` drops the Node.js path and the script, and Node's own options are not part of
  // `argv`, so the list must be empty.
  const stdfs::path root = make_installation(
      dir, "bin/field", /*with_yaml=*/true,
      "const fs = require('fs');\n"
      "fs.writeFileSync(process.env.FIELD_RECORD, JSON.stringify({cwd: process.cwd(),\n"
      "  argv: process.argv.slice(2), bin: process.env.FIELD_VIRETON_BIN}));\n"
      "console.log('stub server up');\n");
  // Needs a Node.js at this path; the test fails where there is none.
  const Launch run = launch(program, {"field"},
                            {{"VIRETON_NODE_BIN", "/usr/bin/node"},
                             {"FIELD_RECORD", (dir.path() / "record.txt").string()}});
  ASSERT_EQ(run.status, 0) << run.err;
  // What the application prints must come out of the launcher unchanged.
  EXPECT_EQ(run.out, "stub server up\n");
  const std::string canonical_root = stdfs::canonical(root).string();
  // `JSON.stringify` keeps the members in the order they were written and adds no blanks, so the
  // record can be compared as text.
  EXPECT_EQ(record_of(dir), "{\"cwd\":\"" + canonical_root +
                                "\",\"argv\":[],\"bin\":\"" + stdfs::canonical(program).string() +
                                "\"}");
}

}  // namespace
}  // namespace vireton::serve
