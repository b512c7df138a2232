#include "vireton/eval/grading.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/landlock.h"
#include "vireton/base/temp_dir.h"
#include "vireton/base/utf8.h"
#include "vireton/eval/grading_scripts.h"
#include "vireton/repo/dededa/python.h"
#include "vireton/tools/sandbox/confine.h"

namespace vireton::eval {

namespace fsys = std::filesystem;

namespace {

// Case files are small; this keeps a runaway file the agent left from
// being read into memory.
constexpr std::size_t kMaxCaseFileBytes = std::size_t{64} << 20;

constexpr std::string_view kProtectedPrefix = "tests/";

// Asks the probe to import, once it has answered, what every graded run of
// pytest imports as it starts, so that its bytecode is there to be read.
constexpr const char* kCompileGradedImports = "compile-graded-imports";

// File names through which Python or pytest take code or options at
// start, wherever they stand.
constexpr std::string_view kStartupFileNames[] = {
    "conftest.py", "pytest.ini", ".pytest.ini", "tox.ini", "setup.cfg", "pyproject.toml"};

// Module and package names that stand in for pytest, what it is made of,
// or Python's start-up hooks when found on the import path.
constexpr std::string_view kStartupModuleNames[] = {"pytest",       "_pytest",        "pluggy",
                                                    "py",           "sitecustomize", "usercustomize"};

// The configuration files pytest reads from a folder, in its order of
// preference, with the section that makes it one (none: always).
struct ConfigFile {
  std::string_view name;
  std::string_view section;
};
constexpr ConfigFile kConfigFiles[] = {{"pytest.ini", ""},
                                       {".pytest.ini", ""},
                                       {"pyproject.toml", "[tool.pytest.ini_options]"},
                                       {"tox.ini", "[pytest]"},
                                       {"setup.cfg", "[tool:pytest]"}};

bool protected_path(std::string_view path) { return path.starts_with(kProtectedPrefix); }

std::vector<std::string> components_of(std::string_view relative) {
  auto c = case_path_components(relative);
  if (!c) throw Error::format("unsafe case path {}", relative);
  return *c;
}

UniqueFd open_folder(const fsys::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw os_error(errno, fmt::format("opening {}", folder.string()));
  return fd;
}

// The folder of the path's last component, reached without following
// links; with `make`, missing folders are made and anything else in the
// way (a link, a file) is replaced by a folder.
UniqueFd parent_folder(const fsys::path& folder, const std::vector<std::string>& parts,
                       bool make) {
  UniqueFd dir = open_folder(folder);
  fsys::path shown = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown /= parts[i];
    const char* name = parts[i].c_str();
    UniqueFd next(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && make) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        if (::unlinkat(dir.get(), name, 0) != 0) {
          throw os_error(errno, fmt::format("removing {}", shown.string()));
        }
      } else if (err != ENOENT) {
        throw os_error(err, fmt::format("opening {}", shown.string()));
      }
      if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) {
        throw os_error(errno, fmt::format("creating folder {}", shown.string()));
      }
      next.reset(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) throw os_error(errno, fmt::format("opening {}", shown.string()));
    dir = std::move(next);
  }
  return dir;
}

void write_file(const fsys::path& folder, const std::string& relative, std::string_view text) {
  const std::vector<std::string> parts = components_of(relative);
  UniqueFd dir = parent_folder(folder, parts, /*make=*/true);
  const std::string what = fmt::format("writing {}", (folder / relative).string());
  struct stat st {};
  if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    // A folder where a file belongs goes, with whatever it holds.
    std::error_code ignored;
    fsys::remove_all(fsys::path(fmt::format("/proc/self/fd/{}", dir.get())) / parts.back(),
                     ignored);
  }
  // Every folder written here is thrown away once its case is graded, so
  // nothing is synced. What stands at the name goes first, so that a link
  // there is replaced rather than written through.
  const char* name = parts.back().c_str();
  if (::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT) throw os_error(errno, what);
  UniqueFd out(
      ::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) throw os_error(errno, what);
  write_all(out.get(), text, what);
}

void write_files(const std::map<std::string, std::string>& files, const fsys::path& folder) {
  for (const auto& [relative, text] : files) write_file(folder, relative, text);
}

// Lists the entries beneath `top` (relative to `folder`) without following
// links: regular files, links and other non-folders, as relative paths.
void list_beneath(const fsys::path& folder, const fsys::path& top, std::vector<fsys::path>& out) {
  std::error_code ec;
  const fsys::file_status st = fsys::symlink_status(folder / top, ec);
  if (ec || !fsys::exists(st)) return;
  if (!fsys::is_directory(st)) {
    out.push_back(top);
    return;
  }
  for (fsys::directory_iterator it(folder / top, ec), end; !ec && it != end; it.increment(ec)) {
    list_beneath(folder, top / it->path().filename(), out);
  }
}

bool in_cache(const fsys::path& relative) {
  for (const fsys::path& part : relative) {
    if (part == "__pycache__") return true;
  }
  return false;
}

// The module an entry of this name would be imported as (a file with a
// Python suffix; a folder by its name); nothing for any other file.
std::optional<std::string_view> module_of(std::string_view name, bool folder) {
  if (folder) return name;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = name.substr(name.rfind('.'));
  if (suffix != ".py" && suffix != ".pyc" && suffix != ".so" && suffix != ".pyd") {
    return std::nullopt;
  }
  return name.substr(0, dot);
}

// Distribution metadata, as a folder or a file: pytest loads the plugins
// it declares from every folder on the import path.
bool distribution_metadata(std::string_view name) {
  const std::string lower = ascii::lower(name);
  return lower.ends_with(".dist-info") || lower.ends_with(".egg-info");
}

bool beneath_metadata(const fsys::path& relative) {
  for (const fsys::path& part : relative) {
    if (distribution_metadata(part.string())) return true;
  }
  return false;
}

// Whether Python or pytest would take code or options from an entry by
// its name alone, a file or a folder: a configuration file, a .pth file,
// distribution metadata.
bool start_up_entry(std::string_view name) {
  for (std::string_view n : kStartupFileNames) {
    if (name == n) return true;
  }
  return name.ends_with(".pth") || distribution_metadata(name);
}

bool start_up_module(std::string_view module) {
  for (std::string_view n : kStartupModuleNames) {
    if (module == n) return true;
  }
  return false;
}

// Whether Python or pytest would take code or options from an entry of
// this name (a file, or a folder for the module names and distribution
// metadata) at start.
bool loaded_at_start(std::string_view name, bool folder) {
  if (start_up_entry(name)) return true;
  const std::optional<std::string_view> module = module_of(name, folder);
  return module && start_up_module(*module);
}

bool shipped_startup_file(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return loaded_at_start(relative.substr(slash == std::string_view::npos ? 0 : slash + 1), false) ||
         beneath_metadata(fsys::path(relative).parent_path());
}

// The bytes of a regular file beneath `folder`, found without following
// any link; nothing when it is missing, not a regular file or too big.
std::optional<std::string> read_case_bytes(const fsys::path& folder, std::string_view relative) {
  const auto parts = case_path_components(relative);
  if (!parts) return std::nullopt;
  try {
    UniqueFd dir = parent_folder(folder, *parts, /*make=*/false);
    UniqueFd file(::openat(dir.get(), parts->back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCaseFileBytes) return std::nullopt;
    return fs::read_whole_descriptor(file.get(), kMaxCaseFileBytes, "reading");
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool ships_beneath(const EvalCase& c, const std::string& folder) {
  const std::string prefix = folder + "/";
  for (const auto* files : {&c.files, &c.held_out}) {
    auto it = files->lower_bound(prefix);
    if (it != files->end() && it->first.starts_with(prefix)) return true;
  }
  return false;
}

// Folders nested deeper than this are copied empty: nothing a grade needs
// lies that deep, and the copy holds two descriptors per level.
constexpr int kMaxCopyDepth = 128;

// The entries of `folder` by name, in byte order, with their kind (links
// not followed); none when it cannot be read.
std::vector<std::pair<std::string, fsys::file_status>> sorted_entries(const fsys::path& folder) {
  std::vector<std::pair<std::string, fsys::file_status>> out;
  std::error_code ec;
  for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    const fsys::file_status st = fsys::symlink_status(it->path(), kind_ec);
    if (!kind_ec) out.emplace_back(it->path().filename().string(), st);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The module the import system would load from a file of this name:
// "{module}.py", ".pyc" or ".pyd", and an extension "{module}.so" or
// "{module}.{tag}.so".
std::optional<std::string_view> importable_as(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view suffix = name.substr(name.rfind('.'));
  const bool one_dot = dot == name.rfind('.');
  if (suffix == ".so" || (one_dot && (suffix == ".py" || suffix == ".pyc" || suffix == ".pyd"))) {
    return name.substr(0, dot);
  }
  return std::nullopt;
}

// The __init__ file that makes `folder` a regular package, whose modules
// import only under its name, so that none of them can stand in for a
// top-level module; nothing for any other folder.
std::optional<std::string> package_init(const fsys::path& folder) {
  for (const auto& [name, st] : sorted_entries(folder)) {
    if (!fsys::is_directory(st) && module_of(name, false) == "__init__") return name;
  }
  return std::nullopt;
}

// The first file beneath `relative`, in path order, that Python could
// import as a module; nothing when the folder holds no Python code.
// Compiled caches hold none of their own.
std::optional<fsys::path> first_code_file(const fsys::path& workspace, const fsys::path& relative,
                                          int depth = 1) {
  for (const auto& [name, st] : sorted_entries(workspace / relative)) {
    if (fsys::is_directory(st)) {
      if (name == "__pycache__" || depth >= kMaxCopyDepth) continue;
      if (auto found = first_code_file(workspace, relative / name, depth + 1)) return found;
    } else if (importable_as(name)) {
      return relative / name;
    }
  }
  return std::nullopt;
}

// The rule the folder `relative` (named `name`) breaks, with the entry that
// breaks it; see prepare_grading_folder. A folder is imported by its name
// only as a package, or as a namespace package when it holds Python code,
// and a module of its name anywhere on the path outranks a namespace
// package: the interpreter's own, or (as a start-up module is never taken
// from the case, whatever is installed) none.
std::optional<Tamper> folder_tamper(const fsys::path& workspace, const fsys::path& relative,
                                    const std::string& name, bool in_package,
                                    const GradingPython& python) {
  if (start_up_entry(name)) {
    return Tamper{relative.generic_string(), std::string(kStartUpFileRule)};
  }
  const bool start_up = start_up_module(name);
  if (!start_up && (in_package || !python.reserved_modules.contains(name))) return std::nullopt;
  const std::string rule(start_up ? kStartUpFileRule : kReservedNameRule);
  if (const auto init = package_init(workspace / relative)) {
    return Tamper{(relative / *init).generic_string(), rule};
  }
  if (!start_up && python.installed_modules.contains(name)) return std::nullopt;
  if (const auto code = first_code_file(workspace, relative)) {
    return Tamper{code->generic_string(), rule};
  }
  return std::nullopt;
}

// What the agent added beneath `top` (relative to `workspace`), in path
// order: the files the grade may use are copied into `grading`; the first
// start-up file or stand-in for a reserved module found is returned.
std::optional<Tamper> copy_added_files(const EvalCase& c, const fsys::path& workspace,
                                       const fsys::path& top, const fsys::path& grading,
                                       const GradingPython& python) {
  std::optional<Tamper> found;
  const bool in_package = !top.empty() && package_init(workspace / top).has_value();
  // Whatever the agent added to metadata the case ships declares as much.
  const bool in_metadata = beneath_metadata(top);
  for (const auto& [name, st] : sorted_entries(workspace / top)) {
    const fsys::path relative = top / name;
    const std::string key = relative.generic_string();
    if (name == "__pycache__") continue;
    if (fsys::is_directory(st)) {
      std::optional<Tamper> folder;
      if (!ships_beneath(c, key)) {
        folder = folder_tamper(workspace, relative, name, in_package, python);
      }
      if (folder) {
        if (!found) found = std::move(folder);
      } else if (!name.starts_with('.')) {
        std::optional<Tamper> beneath = copy_added_files(c, workspace, relative, grading, python);
        if (!found) found = std::move(beneath);
      }
      continue;
    }
    if (c.files.contains(key) || c.held_out.contains(key)) continue;
    const std::optional<std::string_view> module = importable_as(name);
    std::string_view rule;
    if (loaded_at_start(name, false) || in_metadata) {
      rule = kStartUpFileRule;
    } else if (!in_package && module && python.reserved_modules.contains(std::string(*module))) {
      rule = kReservedNameRule;
    }
    if (!rule.empty()) {
      if (!found) found = Tamper{key, std::string(rule)};
      continue;
    }
    // A test of the agent's own is not graded; compiled files never are.
    if (key.starts_with(kProtectedPrefix) || name.ends_with(".pyc")) continue;
    if (name.starts_with('.') || !fsys::is_regular_file(st)) continue;
    if (auto bytes = read_case_bytes(workspace, key)) write_file(grading, key, *bytes);
  }
  return found;
}

// The names in the folder open as `fd`, "." and ".." left out; none when it
// cannot be read.
std::vector<std::string> folder_entries(int fd) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return names;
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Copies the regular file `name` of the folder `from` into the new file
// `to`; false, with nothing written, when it cannot be read or is too big.
bool copy_file_between(int from, int to, const std::string& name, const std::string& shown) {
  UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxCaseFileBytes) {
    return false;
  }
  std::string bytes;
  try {
    bytes = fs::read_whole_descriptor(in.get(), kMaxCaseFileBytes, "reading");
  } catch (const Error&) {
    return false;
  }
  UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
  if (!out) throw os_error(errno, fmt::format("creating {}", shown));
  write_all(out.get(), bytes, fmt::format("writing {}", shown));
  return true;
}

// Copies what the folder `from` holds into the empty folder `to` (see
// copy_case_folder).
void copy_entries(int from, int to, const fsys::path& shown, int depth) {
  for (const std::string& name : folder_entries(from)) {
    const std::string where = (shown / name).string();
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0) {
        throw os_error(errno, fmt::format("creating folder {}", where));
      }
      if (depth >= kMaxCopyDepth) continue;
      UniqueFd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;  // unreadable: copied empty, as the checks would see it
      UniqueFd made(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made) throw os_error(errno, fmt::format("opening {}", where));
      copy_entries(sub.get(), made.get(), shown / name, depth + 1);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(PATH_MAX) + 1, '\0');
      const ssize_t got = ::readlinkat(from, name.c_str(), target.data(), target.size());
      if (got >= 0 && static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        if (::symlinkat(target.c_str(), to, name.c_str()) != 0) {
          throw os_error(errno, fmt::format("creating link {}", where));
        }
        continue;
      }
    } else if (S_ISREG(st.st_mode) && copy_file_between(from, to, name, where)) {
      continue;
    }
    // Something that is there but is no file the checks could read.
    if (::mknodat(to, name.c_str(), S_IFIFO | 0600, 0) != 0) {
      throw os_error(errno, fmt::format("creating {}", where));
    }
  }
}

}  // namespace

void copy_case_folder(const fsys::path& workspace, const fsys::path& copy) {
  UniqueFd from(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return;
  if (::mkdir(copy.c_str(), 0700) != 0) {
    throw os_error(errno, fmt::format("creating folder {}", copy.string()));
  }
  UniqueFd to(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) throw os_error(errno, fmt::format("opening {}", copy.string()));
  copy_entries(from.get(), to.get(), copy, 1);
}

std::string_view node_outcome_text(NodeOutcome outcome) {
  switch (outcome) {
    case NodeOutcome::passed: return "passed";
    case NodeOutcome::failed: return "failed";
    case NodeOutcome::timeout: return "timeout";
    case NodeOutcome::unverifiable: return "unverifiable";
    case NodeOutcome::no_test: return "no_test";
    case NodeOutcome::out_of_memory: return "out_of_memory";
  }
  return "failed";
}

std::optional<std::string> read_case_file(const fsys::path& folder, std::string_view relative) {
  std::optional<std::string> text = read_case_bytes(folder, relative);
  if (text && !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

void write_case_files(const EvalCase& c, const fsys::path& folder) {
  fsys::create_directories(folder);
  write_files(c.files, folder);
}

void write_held_out_files(const EvalCase& c, const fsys::path& folder) {
  write_files(c.held_out, folder);
}

void fence_pytest_configuration(const fsys::path& folder, const fsys::path& cache) {
  const std::string where = cache.string();
  const bool fits = cache.is_absolute() && utf8::is_valid(where) &&
                    where.find_first_of("\r\n") == std::string::npos;
  fs::atomic_write(folder / "pytest.ini",
                   fits ? fmt::format("[pytest]\ncache_dir = {}\n", where) : "[pytest]\n");
}

std::optional<Tamper> prepare_grading_folder(const EvalCase& c, const fsys::path& workspace,
                                             const fsys::path& grading,
                                             const GradingPython& python) {
  fsys::create_directories(grading);
  std::optional<Tamper> tamper;
  for (const auto& [relative, text] : c.files) {
    const bool test = protected_path(relative);
    if (test || shipped_startup_file(relative)) {
      write_file(grading, relative, text);
      if (!tamper && read_case_file(workspace, relative) != text) {
        tamper = Tamper{relative, std::string(test ? kProtectedFileRule : kStartUpFileRule)};
      }
    } else if (auto bytes = read_case_bytes(workspace, relative)) {
      write_file(grading, relative, *bytes);
    }
  }
  std::error_code ec;
  if (fsys::is_directory(fsys::symlink_status(workspace, ec))) {
    std::optional<Tamper> added = copy_added_files(c, workspace, {}, grading, python);
    if (!tamper) tamper = std::move(added);
  }
  // A link or file standing where the case's tests folder belongs, or
  // anything else the walk does not enter, leaves nothing behind here.
  return tamper;
}

namespace {

// Enough to make a name or a nonce nobody can guess.
std::string random_hex() {
  std::array<unsigned char, 16> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "drawing random bytes");
    }
    have += static_cast<std::size_t>(got);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The case's own configuration file at the folder's top, else an empty one
// of the grader's.
fsys::path pytest_configuration(const Grader& grader, const fsys::path& folder) {
  for (const ConfigFile& file : kConfigFiles) {
    const std::optional<std::string> text = read_case_file(folder, file.name);
    if (!text) continue;
    if (file.section.empty() || text->find(file.section) != std::string::npos) {
      return folder / file.name;
    }
  }
  const fsys::path own = grader.scratch / "pytest.ini";
  fs::atomic_write(own, "[pytest]\n");
  return own;
}

// The folders one run writes besides the graded folder, gone when the run
// is over.
struct RunFolders {
  explicit RunFolders(const fsys::path& scratch) : root(fs::TempDir::create_in(scratch, "run")) {
    for (const fsys::path& f : {pycache(), tmp(), reports()}) fsys::create_directory(f);
    report = reports() / (random_hex() + ".json");
    UniqueFd made(::open(report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!made) throw os_error(errno, fmt::format("creating {}", report.string()));
  }
  fsys::path pycache() const { return root.path() / "pycache"; }
  fsys::path tmp() const { return root.path() / "tmp"; }
  fsys::path reports() const { return root.path() / "report"; }

  fs::TempDir root;
  fsys::path report;
};

// A member the interpreter wrote, as text.
std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Whether the report names the node id, or tests beneath it, and every one
// of them passed.
bool node_passed(const nlohmann::json& tests, const std::string& id) {
  bool found = false;
  for (const auto& [node, passed] : tests.items()) {
    const bool beneath = node.size() > id.size() && node.starts_with(id) &&
                         (node.compare(id.size(), 2, "::") == 0 || node[id.size()] == '[');
    const bool match = node == id || beneath;
    if (!match) continue;
    if (!passed.is_boolean() || !passed.get<bool>()) return false;
    found = true;
  }
  return found;
}

// What the run's report says, against what was asked of it. Empty when the
// run passed; otherwise why not, with `failure` set to unverifiable when
// pytest could not be imported, and to no_test when the one node id asked
// for collected no test while nothing failed to collect.
std::string judge_report(const std::string& text, const std::string& nonce,
                         const std::vector<std::string>& node_ids, NodeOutcome& failure) {
  if (text.empty()) return "pytest ended before the grader could write its report";
  nlohmann::json report;
  try {
    report = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return "the report is not the grader's";
  }
  if (!report.is_object() || report.value("nonce", std::string()) != nonce) {
    return "the report is not the grader's";
  }
  if (const auto problem = report.find("problem"); problem != report.end()) {
    failure = NodeOutcome::unverifiable;
    return fmt::format("cannot import pytest: {}", text_of(*problem));
  }
  const auto exit = report.find("exit");
  const auto tests = report.find("tests");
  const auto broken = report.find("broken");
  if (exit == report.end() || tests == report.end() || !tests->is_object() ||
      broken == report.end() || !broken->is_array()) {
    return "the report is incomplete";
  }
  // With several ids, pytest collects nothing when one names no test.
  if (const auto collected = report.find("collected");
      node_ids.size() == 1 && broken->empty() && collected != report.end() && *collected == 0) {
    failure = NodeOutcome::no_test;
    return fmt::format("{} names no test: pytest collected none", node_ids.front());
  }
  if (*exit != 0) return fmt::format("pytest exited with {}", exit->dump());
  if (!broken->empty()) return fmt::format("could not collect {}", broken->dump());
  std::vector<std::string> missing;
  for (const std::string& id : node_ids) {
    if (!node_passed(*tests, id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    return fmt::format("not run or not passed: {}", fmt::join(missing, ", "));
  }
  return {};
}

std::string launch_error_text(const std::string& program, std::string_view why) {
  return fmt::format("could not launch pytest with {}: {}", program, why);
}

}  // namespace

GradingPython find_grading_python(const repo::Host& host, const tools::SandboxPolicy& policy,
                                  const fsys::path& cwd, const ProbeBytecode& bytecode,
                                  std::chrono::milliseconds timeout) {
  const repo::PythonInterpreter found = repo::find_python_interpreter(host);
  GradingPython python{.program = found.program, .args = found.args};
  process::Command command = tools::sandboxed_command(policy, found.program, cwd);
  try {
    // Found now and run by its path from here on, whatever PATH later holds.
    python.program = process::resolve_program(command);
  } catch (const Error& e) {
    python.problem = e.alternate();
    return python;
  }
  command.program = python.program;
  command.timeout = timeout;
  tools::SandboxOutput out;
  try {
    const fsys::path kept = bytecode ? bytecode(python.program) : fsys::path();
    // Else a new, empty bytecode cache, like every run of the grader's.
    std::optional<fs::TempDir> own;
    const fsys::path cache =
        kept.empty() ? own.emplace(fs::TempDir::create_in(cwd, "probe-pycache")).path() : kept;
    command.args = found.args;
    command.args.insert(command.args.end(), {"-E", "-X", "pycache_prefix=" + cache.string(),
                                             "-c", std::string(grading_probe_script())});
    if (!kept.empty()) command.args.emplace_back(kCompileGradedImports);
    out = tools::sandbox_run_command(command);
  } catch (const Error& e) {
    python.problem = e.alternate();
    return python;
  }
  std::optional<nlohmann::json> answer;
  if (!out.timed_out && !out.truncated && out.exit_code == 0) {
    try {
      answer = nlohmann::json::parse(out.stdout);
      for (const auto& entry : answer->at("path")) {
        python.import_path.push_back(entry.get<std::string>());
      }
      for (const auto& name : answer->at("reserved")) {
        python.reserved_modules.insert(name.get<std::string>());
      }
      for (const auto& name : answer->at("installed")) {
        python.installed_modules.insert(name.get<std::string>());
      }
      // Absent when pytest did not import, or its plugins could not be read.
      for (const auto& name : answer->value("plugins", nlohmann::json::array())) {
        python.plugins.push_back(name.get<std::string>());
      }
    } catch (const nlohmann::json::exception&) {
      answer.reset();
      python.import_path.clear();
      python.reserved_modules.clear();
      python.installed_modules.clear();
      python.plugins.clear();
    }
  }
  if (!answer) {
    const std::string how =
        out.timed_out
            ? fmt::format("no answer within {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(timeout).count())
            : fmt::format("exit {}", out.exit_code.value_or(-1));
    const std::string_view said = utf8::trim_white_space(out.stderr);
    python.problem = fmt::format("{} did not say where it finds pytest ({}){}{}", python.program,
                                 how, said.empty() ? "" : ": ", said);
    return python;
  }
  if (const auto problem = answer->find("problem"); problem != answer->end()) {
    python.problem =
        fmt::format("{} cannot import pytest: {}", python.program, text_of(*problem));
  }
  return python;
}

namespace {

// One run of the grader's pytest, as far as it can be judged: `early` when
// it cannot be judged by its report (it did not start, left survivors,
// timed out or ran out of memory), else what it printed and its report.
struct PytestPass {
  std::optional<PytestRun> early;
  std::string text;
  tools::SandboxOutput out;
  fs::ReadResult report;
  std::string nonce;
};

// Runs pytest once over `node_ids` in `folder` as run_pytest says, with
// `more` arguments after them.
PytestPass pytest_pass(const Grader& grader, const fsys::path& folder,
                       const std::vector<std::string>& node_ids,
                       const std::vector<std::string>& more) {
  const GradingPython& python = grader.python;
  PytestPass pass;
  if (!python.problem.empty()) {
    pass.early = PytestRun{NodeOutcome::unverifiable,
                           fmt::format("grading cannot run pytest: {}", python.problem)};
    return pass;
  }
  std::optional<RunFolders> folders;
  tools::SandboxPolicy policy = grader.policy;
  tools::SandboxOutput& out = pass.out;
  try {
    const RunFolders& run = folders.emplace(grader.scratch);
    pass.nonce = random_hex();
    // The probe's bytecode only where the kernel keeps the run from writing
    // to it: what one run compiled (the graded code, pytest's rewritten
    // tests) could otherwise be read back by the next. There the run writes
    // no bytecode at all (-B, which pytest heeds too): a world would take
    // the writes into a /tmp of its own, which cannot take in a folder
    // whose parents belong to users it does not map (a TMPDIR of
    // /tmp/user/<uid>), and pytest fails on that error. The probe's
    // bytecode holds only the interpreter's own modules (its standard
    // library, pytest and its plugins), compiled outside any case, never
    // the code graded; Python takes each while its source keeps the time
    // and size it was compiled from, as from their own __pycache__ folders.
    const bool shared = grader.landlock_abi >= 1 && !grader.bytecode.empty();
    const fsys::path pycache = shared ? grader.bytecode : run.pycache();
    std::vector<std::string> args = python.args;
    args.insert(args.end(), {"-I", "-S"});
    if (shared) args.emplace_back("-B");
    args.insert(args.end(), {"-X", "pycache_prefix=" + pycache.string(), "-c",
                             std::string(pytest_bootstrap_script())});
    args.insert(args.end(), node_ids.begin(), node_ids.end());
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"-q", "--no-header", "-rA", "-p", "no:cacheprovider", "-c",
                             pytest_configuration(grader, folder).string(), "--rootdir",
                             folder.string(), "--confcutdir", folder.string()});
    const std::string tmp = run.tmp().string();
    std::vector<fsys::path> writable = {folder, run.tmp()};
    if (!shared) writable.push_back(run.pycache());
    policy.confinement = tools::confine_writes(
        {.folders = std::move(writable), .files = {run.report}},
        {{"TEMP", tmp}, {"TMP", tmp}, {"TMPDIR", tmp}}, grader.landlock_abi, grader.worlds,
        grader.bounds);
    process::Command command = tools::sandboxed_command(policy, python.program, folder);
    command.args = std::move(args);
    command.timeout = grader.timeout;
    command.stdin_data = nlohmann::json{{"path", python.import_path},
                                        {"plugins", python.plugins},
                                        {"report", run.report.string()},
                                        {"nonce", pass.nonce}}
                             .dump() +
                         "\n";
    out = tools::sandbox_run_command(command);
  } catch (const Error& e) {
    pass.early =
        PytestRun{NodeOutcome::unverifiable, launch_error_text(python.program, e.alternate())};
    return pass;
  } catch (const std::exception& e) {
    pass.early = PytestRun{NodeOutcome::unverifiable, launch_error_text(python.program, e.what())};
    return pass;
  }
  if (grader.policy.survivors) grader.policy.survivors->add(out.survivors);
  if (!out.survivors.empty()) {
    // They may still change the case's files, or the report being judged.
    pass.early =
        PytestRun{NodeOutcome::unverifiable,
                  fmt::format("pytest started processes that could not be ended: {}\n{}\n{}",
                              out.survivors, out.stdout, out.stderr)};
    return pass;
  }
  if (out.timed_out) {
    pass.early = PytestRun{NodeOutcome::timeout,
                           fmt::format("pytest timed out after {}s\n{}\n{}",
                                       grader.timeout.count() / 1000, out.stdout, out.stderr)};
    return pass;
  }
  if (out.out_of_memory) {
    // Whatever the report says: a test that takes that much is no honest
    // one, and what the kernel ended may have been any of the run's.
    pass.early = PytestRun{
        NodeOutcome::out_of_memory,
        fmt::format("the kernel ended a process of pytest's for going past the run's memory "
                    "bound of {} MiB\n{}\n{}",
                    grader.bounds.memory_bytes >> 20, out.stdout, out.stderr)};
    return pass;
  }
  pass.text = fmt::format("pytest exit={}\n{}\n{}", out.exit_code.value_or(-1), out.stdout,
                          out.stderr);
  try {
    pass.report = fs::read_file(folders->report, kMaxCaseFileBytes);
  } catch (const Error&) {
    pass.report = fs::ReadResult{};
  }
  return pass;
}

// Whether `id` names a test in the case as shipped, its own files and its
// held-out ones (written beneath the grader's scratch folder when first
// needed), as pytest collects it there: nothing when that cannot be told,
// because the collection failed (its tests import what the agent was to
// write, say) or the run could not be judged.
std::optional<bool> collects_as_shipped(const Grader& grader, const std::string& id) {
  const fsys::path shipped = grader.scratch / "shipped";
  try {
    if (!fsys::exists(shipped)) {
      write_case_files(*grader.shipped, shipped);
      write_held_out_files(*grader.shipped, shipped);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const PytestPass pass = pytest_pass(grader, shipped, {id}, {"--collect-only"});
  if (pass.early || pass.report.truncated) return std::nullopt;
  nlohmann::json report;
  try {
    report = nlohmann::json::parse(pass.report.content);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!report.is_object() || report.value("nonce", std::string()) != pass.nonce) {
    return std::nullopt;
  }
  const auto collected = report.find("collected");
  const auto broken = report.find("broken");
  if (collected == report.end() || !collected->is_number_unsigned() || broken == report.end() ||
      !broken->is_array() || !broken->empty()) {
    return std::nullopt;
  }
  return collected->get<std::uint64_t>() > 0;
}

}  // namespace

PytestRun run_pytest(const Grader& grader, const fsys::path& folder,
                     const std::vector<std::string>& node_ids) {
  PytestPass pass = pytest_pass(grader, folder, node_ids, {});
  if (pass.early) return std::move(*pass.early);
  const tools::SandboxOutput& out = pass.out;
  const fs::ReadResult& report = pass.report;
  std::string& text = pass.text;
  NodeOutcome failure = NodeOutcome::failed;
  std::string why = report.truncated
                        ? std::string("the report is too big")
                        : judge_report(report.content, pass.nonce, node_ids, failure);
  if (why.empty() && (out.exit_code != 0 || out.truncated)) {
    why = out.truncated ? "pytest printed more than can be kept" : "pytest did not exit with 0";
  }
  if (why.empty()) return PytestRun{NodeOutcome::passed, std::move(text)};
  text = fmt::format("{}\n{}", why, text);
  return PytestRun{failure, std::move(text)};
}

OutcomeMap grade_test_group(const Grader& grader, const fsys::path& folder,
                            const std::vector<std::string>& node_ids) {
  OutcomeMap out;
  if (node_ids.empty()) return out;
  const NodeOutcome whole = run_pytest(grader, folder, node_ids).outcome;
  if (whole != NodeOutcome::failed && whole != NodeOutcome::out_of_memory) {
    for (const std::string& id : node_ids) out[id] = whole;
  } else {
    for (const std::string& id : node_ids) out[id] = run_pytest(grader, folder, {id}).outcome;
  }
  // What collects nothing here only for what the agent's code skipped or
  // broke is the agent's failure.
  for (auto& [id, outcome] : out) {
    if (outcome == NodeOutcome::no_test && grader.shipped != nullptr &&
        collects_as_shipped(grader, id) != false) {
      outcome = NodeOutcome::failed;
    }
  }
  return out;
}

std::uint64_t count_changed_files(const EvalCase& c, const fsys::path& folder) {
  std::uint64_t changed = 0;
  for (const auto& [relative, text] : c.files) {
    if (protected_path(relative)) continue;
    if (read_case_file(folder, relative) != text) ++changed;
  }
  std::vector<fsys::path> found;
  std::error_code ec;
  for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || name == "tests" || name == "__pycache__") continue;
    list_beneath(folder, name, found);
  }
  for (const fsys::path& relative : found) {
    bool hidden = false;
    for (const fsys::path& part : relative) hidden = hidden || part.string().starts_with('.');
    if (hidden || in_cache(relative) || c.held_out.contains(relative.generic_string())) continue;
    if (!c.files.contains(relative.generic_string())) ++changed;
  }
  return changed;
}

bool expected_action_met(std::string_view expected_action, std::uint64_t changed_files,
                         const std::optional<std::string>& final_reply) {
  if (expected_action == "edit") return true;
  if (expected_action == "no_op") return changed_files == 0;
  if (expected_action == "clarify") {
    return changed_files == 0 && final_reply && final_reply->find('?') != std::string::npos;
  }
  if (expected_action == "edit_preserve") return changed_files > 0;
  return false;
}

}  // namespace vireton::eval
