#include "vireton/tools/vurori/declared_tests.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/regex.h"
#include "vireton/repo/walker.h"
#include "vireton/tools/vurori/syntax.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;

// What one baseline reads and keeps at most. A crash is rare and a package
// or target's tests are few; a run past them gets no entry.
constexpr std::size_t kMaxCrashedRuns = 64;
constexpr std::size_t kMaxSourceFiles = 4096;
constexpr std::size_t kMaxSourceBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxDeclaredNames = 20000;

// A path relative to the root that never climbs out of it.
bool plain_relative(const stdfs::path& path) {
  if (path.has_root_path()) return false;
  for (const stdfs::path& part : path) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// The workspace's files as they stood before a mission: its originals
// over what is on disk, read through folders only, within what is left of
// one baseline's reading.
class FilesBefore {
 public:
  FilesBefore(const stdfs::path& root, const OriginalFiles& undone)
      : root_(root), undone_(undone) {}

  // Whether `relative` is a file (a regular one on disk, reached through
  // folders).
  bool is_file(const stdfs::path& relative) const {
    if (const auto original = undone_.find(relative); original != undone_.end()) {
      return original->second.existed;
    }
    return on_disk(relative, stdfs::file_type::regular);
  }

  // The file's text; nothing where it is no file, cannot be read whole as
  // UTF-8, or is past what is left to read.
  std::optional<std::string> text(const stdfs::path& relative) {
    if (files_ == 0) return std::nullopt;
    --files_;
    std::optional<std::string> text;
    if (const auto original = undone_.find(relative); original != undone_.end()) {
      if (!original->second.existed || !original->second.text ||
          !utf8::is_valid(*original->second.text)) {
        return std::nullopt;
      }
      text = original->second.text;
    } else if (on_disk(relative, stdfs::file_type::regular)) {
      text = read_verified_text(root_ / relative);
    }
    if (!text || text->size() > bytes_) return std::nullopt;
    bytes_ -= text->size();
    return text;
  }

  // The files in `folder`, and below it when `deep`, whose names `wanted`
  // takes, in path order; nothing where the folder was not there or cannot
  // be listed whole. Links and hidden folders are passed over.
  std::optional<std::vector<stdfs::path>> files(
      const stdfs::path& folder, bool deep,
      const std::function<bool(const std::string&)>& wanted) const {
    std::set<stdfs::path> found;
    bool there = on_disk(folder, stdfs::file_type::directory);
    if (there) {
      std::error_code ec;
      const stdfs::path start = folder.empty() ? root_ : root_ / folder;
      stdfs::recursive_directory_iterator it(start, ec);
      for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        const stdfs::file_type type = it->symlink_status(ec).type();
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (type == stdfs::file_type::directory && (!deep || name.starts_with('.'))) {
          it.disable_recursion_pending();
        } else if (type == stdfs::file_type::regular && wanted(name)) {
          found.insert(folder / it->path().lexically_relative(start));
        }
      }
      if (ec) return std::nullopt;
    }
    for (const auto& [path, original] : undone_) {
      const bool in_folder = deep ? path_under_root(folder, path.parent_path()).has_value()
                                  : path.parent_path() == folder;
      if (!in_folder || !wanted(path.filename().string())) continue;
      if (original.existed) {
        there = true;
        found.insert(path);
      } else {
        found.erase(path);
      }
    }
    if (!there) return std::nullopt;
    return std::vector<stdfs::path>(found.begin(), found.end());
  }

  // Takes one name of the names a baseline keeps; false past them.
  bool take_name() {
    if (names_ == 0) return false;
    --names_;
    return true;
  }

 private:
  // Whether `relative` is of `type` on disk, reached through folders only.
  bool on_disk(const stdfs::path& relative, stdfs::file_type type) const {
    if (!plain_relative(relative)) return false;
    std::error_code ec;
    stdfs::path at = root_;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
      at /= *part;
      const stdfs::file_type is = stdfs::symlink_status(at, ec).type();
      if (ec) return false;
      if (is != (std::next(part) == relative.end() ? type : stdfs::file_type::directory)) {
        return false;
      }
    }
    return relative.empty() ? type == stdfs::file_type::directory : true;
  }

  const stdfs::path& root_;
  const OriginalFiles& undone_;
  std::size_t files_ = kMaxSourceFiles;
  std::size_t bytes_ = kMaxSourceBytes;
  std::size_t names_ = kMaxDeclaredNames;
};

// go's test functions, from the start of a line: `func TestArea(` gives
// "TestArea".
const repo::Regex& go_test_function() {
  static const repo::Regex p(R"((?m)^func[ \t]+\K(?:Test|Example|Fuzz)\w*)");
  return p;
}

// A test attribute, other attributes and the function they are on, up to
// its name: `#[test]\n#[should_panic]\nfn area` gives "area".
const repo::Regex& rust_test_function() {
  static const repo::Regex p(std::string(kRustTestAttribute) + R"([^{};]*?\bfn\s+\K(?:r#)?\w+)");
  return p;
}

// The names of the test functions the files declare; nothing where one of
// them cannot be read or matched through, or past the names kept.
std::optional<std::set<std::string>> declared_in(FilesBefore& before,
                                                 const std::vector<stdfs::path>& files,
                                                 const repo::Regex& pattern) {
  std::set<std::string> names;
  for (const stdfs::path& file : files) {
    const std::optional<std::string> text = before.text(file);
    if (!text) return std::nullopt;
    bool kept = true;
    try {
      pattern.for_each_match(*text, [&](const repo::RegexMatch& m) {
        std::string name = text->substr(m.start, m.end - m.start);
        if (names.contains(name)) return true;
        kept = before.take_name();
        if (kept) names.insert(std::move(name));
        return kept;
      });
    } catch (const Error&) {
      return std::nullopt;  // PCRE2 gave up on this text (its work limit)
    }
    if (!kept) return std::nullopt;
  }
  return names;
}

// The module path go.mod declares.
std::optional<std::string> go_module_path(FilesBefore& before) {
  const std::optional<std::string> text = before.text("go.mod");
  if (!text) return std::nullopt;
  for (std::string_view line : split_lines_dropping_ends(*text)) {
    line = utf8::trim_white_space(line);
    if (!line.starts_with("module ") && !line.starts_with("module\t")) continue;
    std::string_view path = line.substr(std::string_view("module").size());
    path = utf8::trim_white_space(path.substr(0, path.find("//")));
    if (path.size() >= 2 && (path.front() == '"' || path.front() == '`') &&
        path.back() == path.front()) {
      path = path.substr(1, path.size() - 2);
    }
    if (path.empty()) return std::nullopt;
    return std::string(path);
  }
  return std::nullopt;
}

// The folder of a package of the module, relative to the root.
std::optional<stdfs::path> go_package_folder(std::string_view module, std::string_view package) {
  if (package == module) return stdfs::path();
  if (!package.starts_with(module) || package.size() <= module.size() + 1 ||
      package[module.size()] != '/') {
    return std::nullopt;
  }
  stdfs::path folder(std::string(package.substr(module.size() + 1)));
  if (!plain_relative(folder)) return std::nullopt;
  return folder;
}

std::optional<std::set<std::string>> go_declared(FilesBefore& before, const stdfs::path& folder) {
  // The go command leaves out files whose names begin with "." or "_".
  const auto test_file = [](const std::string& name) {
    return name.ends_with("_test.go") && !name.starts_with('.') && !name.starts_with('_');
  };
  const std::optional<std::vector<stdfs::path>> files = before.files(folder, false, test_file);
  if (!files) return std::nullopt;
  return declared_in(before, *files, go_test_function());
}

// The source of a cargo test target, relative to its package ("src/lib.rs"
// of "geo src/lib.rs", "tests/it.rs" of "it tests/it.rs (2)"); nothing for
// doctests.
std::optional<stdfs::path> cargo_source(std::string_view label) {
  const std::size_t space = label.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view source = label.substr(space + 1);
  if (!source.ends_with(".rs") && source.ends_with(")")) {
    source = source.substr(0, source.rfind(" ("));
  }
  if (!source.ends_with(".rs")) return std::nullopt;
  stdfs::path path{std::string(source)};
  if (!plain_relative(path)) return std::nullopt;
  return path;
}

// The folders of the root's cargo packages, relative to it: where the
// workspace walk finds a Cargo.toml, passing over cargo's build folders.
std::vector<stdfs::path> cargo_packages(const stdfs::path& root, const OriginalFiles& undone,
                                        const EnvLookup& env) {
  std::set<stdfs::path> packages;
  repo::WalkOptions options;
  options.env = env;
  options.filter = [&root](const repo::WalkEntry& entry) {
    if (entry.is_file()) return entry.path.filename() == "Cargo.toml";
    if (!entry.is_dir()) return false;
    std::error_code ec;
    return entry.path.filename() != "target" ||
           !stdfs::exists(entry.path.parent_path() / "Cargo.toml", ec);
  };
  repo::WorkspaceWalk walk(root, std::move(options));
  while (std::optional<repo::WalkItem> item = walk.next()) {
    const auto* entry = std::get_if<repo::WalkEntry>(&*item);
    if (entry == nullptr || !entry->is_file()) continue;
    if (std::optional<stdfs::path> manifest = path_under_root(root, entry->path)) {
      packages.insert(manifest->parent_path());
    }
  }
  for (const auto& [path, original] : undone) {
    if (path.filename() != "Cargo.toml") continue;
    if (original.existed) {
      packages.insert(path.parent_path());
    } else {
      packages.erase(path.parent_path());
    }
  }
  return {packages.begin(), packages.end()};
}

std::optional<std::set<std::string>> cargo_declared(FilesBefore& before,
                                                    const std::vector<stdfs::path>& packages,
                                                    const stdfs::path& source) {
  // The folder a target's source lies in holds its modules; a source at
  // its package's top stands alone.
  const bool deep = std::next(source.begin()) != source.end();
  const auto rust_file = [&](const std::string& name) {
    return deep ? name.ends_with(".rs") : name == source.native();
  };
  std::set<std::string> names;
  bool found = false;
  for (const stdfs::path& package : packages) {
    if (!before.is_file(package / source)) continue;
    found = true;
    const std::optional<std::vector<stdfs::path>> files =
        before.files(deep ? package / *source.begin() : package, deep, rust_file);
    if (!files) return std::nullopt;
    std::optional<std::set<std::string>> more = declared_in(before, *files, rust_test_function());
    if (!more) return std::nullopt;
    names.merge(*more);
  }
  if (!found) return std::nullopt;
  return names;
}

}  // namespace

std::map<std::string, std::set<std::string>> declared_tests(const stdfs::path& root,
                                                            repo::TestOutput kind,
                                                            const std::set<std::string>& crashed,
                                                            const OriginalFiles& undone,
                                                            const EnvLookup& env) {
  std::map<std::string, std::set<std::string>> declared;
  if (crashed.empty()) return declared;
  FilesBefore before(root, undone);
  std::optional<std::string> module;
  std::vector<stdfs::path> packages;
  if (kind == repo::TestOutput::go) {
    module = go_module_path(before);
    if (!module) return declared;
  } else if (kind == repo::TestOutput::cargo) {
    const auto has_source = [](const std::string& run) { return cargo_source(run).has_value(); };
    if (std::none_of(crashed.begin(), crashed.end(), has_source)) return declared;
    packages = cargo_packages(root, undone, env);
  } else {
    return declared;
  }
  std::size_t runs = 0;
  for (const std::string& run : crashed) {
    if (runs++ == kMaxCrashedRuns) break;
    std::optional<std::set<std::string>> names;
    if (module) {
      if (const std::optional<stdfs::path> folder = go_package_folder(*module, run)) {
        names = go_declared(before, *folder);
      }
    } else if (const std::optional<stdfs::path> source = cargo_source(run)) {
      names = cargo_declared(before, packages, *source);
    }
    if (names) declared.emplace(run, std::move(*names));
  }
  return declared;
}

}  // namespace vireton::tools
