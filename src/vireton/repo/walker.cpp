/*
 * Walks a folder tree one item at a time and leaves out what ignore rules, the override glob or
 * the caller's filter refuse. start resolves the root, loads the rules that apply from above it
 * and pushes the first frame; step then takes children from the top frame of an explicit stack,
 * and enter pushes a frame for a folder just accepted. Each frame points to a chain of rule nodes
 * that leads outwards through parent folders, which ignored searches from the nearest. Problems
 * met on the way are queued in pending, which step empties before it goes on.
 */
#include "vireton/repo/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "vireton/base/utf8.h"
#include "vireton/base/error.h"
#include "vireton/repo/detail/read.h"
#include "vireton/repo/detail/text.h"
#include "vireton/repo/ignore.h"

namespace vireton::repo {

namespace {

// unique_ptr calls its deleter for non-null pointers only, so a failed opendir closes nothing.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The repository a folder belongs to: its top folder and info/exclude rules.
struct RepoInfo {
  std::string prefix;  // the top folder, with a trailing '/'
  IgnoreRules exclude;
};

// A folder that contributes rules; folders that add nothing share their
// parent's node, so matching walks only the folders that matter.
struct Node {
  std::shared_ptr<const Node> parent;
  std::string prefix;  // the folder's absolute path with a trailing '/'
  IgnoreRules dot_ignore;
  IgnoreRules git_ignore;
  // The nearest repository at or above this folder, inherited from the parent node; null outside a
  // repository, where .gitignore files are not read.
  std::shared_ptr<const RepoInfo> repo;
  // Ends the .gitignore search in ignored, so that rules from an enclosing repository do not reach
  // into this one.
  bool repo_root = false;
};

struct Child {
  std::string name;
  EntryType type;
  int stat_errno = 0;  // the type could not be read
};

// A folder on the path from the root to the current position. The canonical prefix is used for
// reading and matching, the other for reporting, so a root given through a link is still reported
// as the caller wrote it.
struct Frame {
  std::string abs_prefix;  // canonical folder path + '/'
  std::string out_prefix;  // the folder as yielded + '/'
  std::shared_ptr<const Node> node;
  std::vector<Child> children;
  // Index of the first child not yet handled; the frame is popped when it reaches the end.
  size_t next = 0;
};

EntryType type_of_mode(mode_t m) {
  if (S_ISDIR(m)) return EntryType::Directory;
  if (S_ISREG(m)) return EntryType::File;
  if (S_ISLNK(m)) return EntryType::Symlink;
  return EntryType::Other;
}

// The root folder "/" stays "/" instead of becoming "//", which would shift the prefix lengths
// used for cutting relative paths.
std::string with_slash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// Binary search, so the children must be in the byte order that list sorts them into.
const Child* find_child(const std::vector<Child>& children, std::string_view name) {
  auto it = std::lower_bound(children.begin(), children.end(), name,
                             [](const Child& c, std::string_view n) { return c.name < n; });
  if (it == children.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

struct WorkspaceWalk::Impl {
  WalkOptions options;
  std::optional<OverrideGlob> override_glob;
  std::string root_abs_prefix;
  IgnoreRules global;
  std::vector<Frame> stack;
  std::deque<WalkItem> pending;

  void error(std::string path, std::string message) {
    pending.emplace_back(WalkError{std::filesystem::path(std::move(path)), std::move(message)});
  }

  // Reads and compiles one ignore file; problems become error items.
  // `shown` is the path as the walk reports it.
  IgnoreRules load_rules(const std::string& path, const std::string& shown, EntryType type) {
    if (type == EntryType::Symlink) {
      error(shown, fmt::format("ignore file {} is a symbolic link; not followed", shown));
      return {};
    }
    try {
      IgnoreRules rules = IgnoreRules::parse(detail::read_file(path));
      for (const std::string& why : rules.refused()) {
        error(shown, fmt::format("ignore file {}: {}; the line is skipped", shown, why));
      }
      return rules;
    } catch (const Error& e) {
      error(shown, e.alternate());
      return {};
    }
  }

  // An ignore file found by path rather than in a listing (folders above the
  // root, git's own files): an absent file is no error.
  IgnoreRules load_rules_at(const std::string& path, bool follow) {
    // With follow set, stat reports the target's type, so load_rules does not see a link and reads
    // through it; without it, lstat lets load_rules refuse the link.
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
      // ENOTDIR means that something along the path is not a folder, which counts as an absent
      // file too.
      if (errno != ENOENT && errno != ENOTDIR) {
        error(path, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
      }
      return {};
    }
    if (S_ISDIR(st.st_mode)) return {};
    return load_rules(path, path, type_of_mode(st.st_mode));
  }

  // The info/exclude file of a repository whose top folder holds `dot_git`.
  IgnoreRules load_exclude(const std::string& top_prefix) {
    std::string dot_git = top_prefix + ".git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return load_rules_at(dot_git + "/info/exclude", true);
    if (!S_ISREG(st.st_mode)) return {};
    // A linked worktree or submodule: ".git" names the real git folder, and
    // a worktree's "commondir" names the folder that holds info/.
    try {
      std::string text = detail::read_file(dot_git);
      std::string_view line = utf8::trim_white_space(text);
      if (line.rfind("gitdir:", 0) != 0) return {};
      // The 7 skips "gitdir:". In /a/b/ the line "gitdir: ../r/.git/worktrees/w" gives
      // /a/b/../r/.git/worktrees/w; a commondir file there holding "../.." then leads to the info
      // folder of /a/b/../r/.git. Without a commondir file, info is looked for in the named folder
      // itself.
      std::filesystem::path gitdir(std::string(utf8::trim_white_space(line.substr(7))));
      if (gitdir.is_relative()) gitdir = std::filesystem::path(top_prefix) / gitdir;
      std::filesystem::path common = gitdir;
      std::string commondir = (gitdir / "commondir").string();
      struct stat cst {};
      if (::stat(commondir.c_str(), &cst) == 0 && S_ISREG(cst.st_mode)) {
        // The trimmed view points into the temporary that read_file returns, so it is copied into
        // a string before the statement ends.
        std::filesystem::path c(std::string(utf8::trim_white_space(detail::read_file(commondir))));
        common = c.is_relative() ? gitdir / c : c;
      }
      return load_rules_at((common / "info" / "exclude").string(), true);
    } catch (const Error& e) {
      error(dot_git, e.alternate());
      return {};
    }
  }

  // The node for a folder whose entries are known.
  std::shared_ptr<const Node> node_for(const std::string& prefix, const std::string& shown,
                                       const std::vector<Child>& children,
                                       const std::shared_ptr<const Node>& parent) {
    const Child* git = find_child(children, ".git");
    bool repo_root = git != nullptr || find_child(children, ".jj") != nullptr;
    std::shared_ptr<const RepoInfo> repo = parent ? parent->repo : nullptr;
    // A nested repository replaces the inherited one. One marked by ".jj" alone gets empty exclude
    // rules.
    if (repo_root) {
      auto info = std::make_shared<RepoInfo>();
      info->prefix = prefix;
      if (git != nullptr) info->exclude = load_exclude(prefix);
      repo = std::move(info);
    }
    IgnoreRules dot_ignore;
    if (const Child* c = find_child(children, ".ignore");
        c != nullptr && c->type != EntryType::Directory) {
      dot_ignore = load_rules(prefix + ".ignore", shown + ".ignore", c->type);
    }
    IgnoreRules git_ignore;
    if (const Child* c = find_child(children, ".gitignore");
        repo && c != nullptr && c->type != EntryType::Directory) {
      git_ignore = load_rules(prefix + ".gitignore", shown + ".gitignore", c->type);
    }
    // A repository's top needs a node even without rules of its own, because the node carries the
    // new repo and stops the .gitignore search.
    if (!repo_root && dot_ignore.empty() && git_ignore.empty()) return parent;
    auto node = std::make_shared<Node>();
    node->parent = parent;
    node->prefix = prefix;
    node->dot_ignore = std::move(dot_ignore);
    node->git_ignore = std::move(git_ignore);
    node->repo = std::move(repo);
    node->repo_root = repo_root;
    return node;
  }

  // Nodes for the folders above the root, outermost first.
  std::shared_ptr<const Node> ancestor_nodes(const std::string& root_prefix,
                                             const std::vector<Child>& root_children) {
    std::vector<std::string> prefixes;  // "/", "/a/", "/a/b/" for root /a/b/c
    // The bound leaves out the final slash, so the root itself is not listed here; start makes its
    // node from the listing. For the root "/" there are no prefixes.
    for (size_t i = 0; i + 1 < root_prefix.size(); ++i) {
      if (root_prefix[i] == '/') prefixes.push_back(root_prefix.substr(0, i + 1));
    }
    // The nearest repository at or above the root.
    std::optional<size_t> repo_at;  // index into prefixes
    bool root_is_repo = find_child(root_children, ".git") != nullptr ||
                        find_child(root_children, ".jj") != nullptr;
    // When the root is itself a repository, .gitignore files above it have no say, so no outer
    // repository is looked for; .ignore files above it are still loaded below.
    if (!root_is_repo) {
      // Runs from the innermost folder outwards, so the nearest repository wins. Testing before
      // the decrement keeps the unsigned index from wrapping at zero.
      for (size_t i = prefixes.size(); i-- > 0;) {
        struct stat st {};
        if (::lstat((prefixes[i] + ".git").c_str(), &st) == 0 ||
            ::lstat((prefixes[i] + ".jj").c_str(), &st) == 0) {
          repo_at = i;
          break;
        }
      }
    }
    std::shared_ptr<const Node> parent;
    std::shared_ptr<const RepoInfo> repo;
    for (size_t i = 0; i < prefixes.size(); ++i) {
      const std::string& p = prefixes[i];
      bool is_top = repo_at && *repo_at == i;
      if (is_top) {
        auto info = std::make_shared<RepoInfo>();
        info->prefix = p;
        info->exclude = load_exclude(p);
        repo = std::move(info);
      }
      IgnoreRules dot_ignore = load_rules_at(p + ".ignore", false);
      IgnoreRules git_ignore;
      // repo is set on reaching the repository's top, so .gitignore files of folders further out
      // are not loaded.
      if (repo) git_ignore = load_rules_at(p + ".gitignore", false);
      if (!is_top && dot_ignore.empty() && git_ignore.empty()) continue;
      auto node = std::make_shared<Node>();
      node->parent = parent;
      node->prefix = p;
      node->dot_ignore = std::move(dot_ignore);
      node->git_ignore = std::move(git_ignore);
      node->repo = repo;
      node->repo_root = is_top;
      parent = std::move(node);
    }
    return parent;
  }

  // Lists a folder, sorted by name. False when it cannot be read.
  bool list(const std::string& abs_prefix, const std::string& shown,
            std::vector<Child>& out) {
    // Closed however the listing ends: recording an error or growing the
    // list can throw.
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(abs_prefix.c_str()));
    if (dir == nullptr) {
      error(shown, fmt::format("cannot read directory {}: {}", shown, std::strerror(errno)));
      return false;
    }
    int fd = ::dirfd(dir.get());
    for (;;) {
      // readdir returns null both at the end and on failure, and errno tells the two apart only if
      // it was cleared before the call. A failure midway queues an error but keeps the names read
      // so far, and list still returns true.
      errno = 0;
      struct dirent* d = ::readdir(dir.get());
      if (d == nullptr) {
        if (errno != 0) {
          error(shown,
                fmt::format("cannot read directory {}: {}", shown, std::strerror(errno)));
        }
        break;
      }
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      Child c{name, EntryType::Other, 0};
      switch (d->d_type) {
        case DT_DIR: c.type = EntryType::Directory; break;
        case DT_REG: c.type = EntryType::File; break;
        case DT_LNK: c.type = EntryType::Symlink; break;
        // Some file systems do not fill in d_type, so the type is asked for here, without
        // following links. If that fails, the child is kept with its errno and step reports it
        // when its turn comes.
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            c.type = type_of_mode(st.st_mode);
          } else {
            c.stat_errno = errno;
          }
          break;
        }
        default: c.type = EntryType::Other; break;
      }
      out.push_back(std::move(c));
    }
    // find_child relies on this order, and so does the order of the walk.
    std::sort(out.begin(), out.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    return true;
  }

  // Searches all .ignore files up the chain before any .gitignore file. A match that re-includes
  // the entry ends the search just as an ignoring one does, so the result is false at once and
  // weaker rules are not asked.
  bool ignored(const Node* node, const std::string& abs, std::string_view name,
               bool is_dir) const {
    for (const Node* n = node; n != nullptr; n = n->parent.get()) {
      if (n->dot_ignore.empty()) continue;
      // The chain holds only folders above the entry, so abs begins with the prefix: "/w/src/a.o"
      // against the node "/w/" is matched as "src/a.o".
      IgnoreMatch m = n->dot_ignore.match(std::string_view(abs).substr(n->prefix.size()),
                                          name, is_dir);
      if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
    if (node == nullptr || !node->repo) return false;
    for (const Node* n = node; n != nullptr; n = n->parent.get()) {
      if (!n->git_ignore.empty()) {
        IgnoreMatch m = n->git_ignore.match(
            std::string_view(abs).substr(n->prefix.size()), name, is_dir);
        if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
      }
      // Checked after the top folder's own rules, which still count.
      if (n->repo_root) break;
    }
    // Exclude and global patterns are matched relative to the repository's top, which may lie
    // above the walk's root.
    std::string_view in_repo = std::string_view(abs).substr(node->repo->prefix.size());
    IgnoreMatch m = node->repo->exclude.match(in_repo, name, is_dir);
    if (m == IgnoreMatch::None) m = global.match(in_repo, name, is_dir);
    return m == IgnoreMatch::Ignore;
  }

  void enter(std::string abs_prefix, std::string out_prefix,
             const std::shared_ptr<const Node>& parent) {
    Frame f;
    // Messages name the folder without its trailing slash, "src/" as "src", but a lone "/" is
    // kept.
    std::string shown = out_prefix.size() > 1 ? out_prefix.substr(0, out_prefix.size() - 1)
                                              : out_prefix;
    // The parent has already accepted this folder, so a failed listing leaves its entry in the
    // walk, followed by the queued error.
    if (!list(abs_prefix, shown, f.children)) return;
    f.node = node_for(abs_prefix, out_prefix, f.children, parent);
    f.abs_prefix = std::move(abs_prefix);
    f.out_prefix = std::move(out_prefix);
    stack.push_back(std::move(f));
  }

  void start(const std::filesystem::path& root) {
    std::string given = root.string();
    std::error_code ec;
    std::filesystem::path canon = std::filesystem::canonical(root, ec);
    if (ec) {
      error(given, fmt::format("cannot read directory {}: {}", given, ec.message()));
      return;
    }
    struct stat st {};
    if (::stat(canon.c_str(), &st) != 0) {
      error(given, fmt::format("cannot read directory {}: {}", given, std::strerror(errno)));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A walk of a single file yields that file.
      struct stat lst {};
      // lstat on the given path reports a link to a file as a link, although canonical has already
      // resolved it.
      EntryType t = ::lstat(given.c_str(), &lst) == 0 ? type_of_mode(lst.st_mode)
                                                      : type_of_mode(st.st_mode);
      pending.emplace_back(WalkEntry{root, t});
      return;
    }
    root_abs_prefix = with_slash(canon.string());
    std::vector<Child> children;
    // The root is listed before its ancestors are examined, because ancestor_nodes needs to know
    // whether the root is a repository. That is also why the frame is built here instead of
    // through enter, which would list the folder again.
    if (!list(root_abs_prefix, given, children)) return;
    std::shared_ptr<const Node> parent = ancestor_nodes(root_abs_prefix, children);
    if (auto path = global_git_excludes_path(options.env)) {
      global = load_rules_at(path->string(), true);
    }
    Frame f;
    f.out_prefix = with_slash(given);
    f.node = node_for(root_abs_prefix, f.out_prefix, children, parent);
    f.children = std::move(children);
    f.abs_prefix = root_abs_prefix;
    stack.push_back(std::move(f));
  }

  std::optional<WalkItem> step() {
    for (;;) {
      if (!pending.empty()) {
        WalkItem item = std::move(pending.front());
        pending.pop_front();
        return item;
      }
      if (stack.empty()) return std::nullopt;
      Frame& f = stack.back();
      if (f.next == f.children.size()) {
        stack.pop_back();
        continue;
      }
      // Advanced before any test, so each continue below moves on to the next child.
      const Child& c = f.children[f.next++];
      if (!options.include_hidden && c.name[0] == '.') continue;
      std::string out = f.out_prefix + c.name;
      if (c.stat_errno != 0) {
        std::string msg = fmt::format("cannot read {}: {}", out, std::strerror(c.stat_errno));
        return WalkError{std::filesystem::path(std::move(out)), std::move(msg)};
      }
      std::string abs = f.abs_prefix + c.name;
      const bool is_dir = c.type == EntryType::Directory;
      bool decided = false;
      if (override_glob) {
        // The glob is matched relative to the walk's root, not the repository: with the root
        // "/w/", "/w/src/a.cc" is tested as "src/a.cc".
        std::string_view rel = std::string_view(abs).substr(root_abs_prefix.size());
        bool hit = override_glob->matches(rel, c.name, is_dir);
        if (override_glob->excludes()) {
          if (hit) continue;
        } else if (!is_dir) {
          // Folders that miss an admitting glob fall through to the ignore rules, since files
          // inside them may still match.
          if (!hit) continue;
          decided = true;  // an admitted file is taken even when ignored
        }
      }
      if (!decided && ignored(f.node.get(), abs, c.name, is_dir)) continue;
      WalkEntry entry{std::filesystem::path(out), c.type};
      // The filter runs before enter, so a refused folder is not even listed.
      if (options.filter && !options.filter(entry)) continue;
      if (is_dir) {
        std::shared_ptr<const Node> node = f.node;  // `f` dies with the push
        // Entering now queues errors and pushes the frame but yields nothing itself, so the caller
        // sees the folder first, then any errors from opening it or loading its rules, then its
        // contents.
        enter(abs + '/', out + '/', node);
      }
      return entry;
    }
  }
};

WorkspaceWalk::WorkspaceWalk(std::filesystem::path root, WalkOptions options)
    : impl_(std::make_unique<Impl>()) {
  // Parsed before the options are moved away, and before start reads the disk, so a bad glob
  // throws without any walking. start needs the options in place because it looks up the global
  // excludes path in their environment.
  if (options.override_glob) impl_->override_glob = OverrideGlob::parse(*options.override_glob);
  impl_->options = std::move(options);
  impl_->start(root);
}

// Defaulted here, where Impl is complete, as unique_ptr needs the full type to delete it.
WorkspaceWalk::~WorkspaceWalk() = default;
WorkspaceWalk::WorkspaceWalk(WorkspaceWalk&&) noexcept = default;
WorkspaceWalk& WorkspaceWalk::operator=(WorkspaceWalk&&) noexcept = default;

std::optional<WalkItem> WorkspaceWalk::next() { return impl_->step(); }

}  // namespace vireton::repo
