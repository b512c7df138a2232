#include "vireton/tools/workspace_files.h"

#include <errno.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/client_io.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/jailed_fs.h"
#include "vireton/tools/staging.h"
#include "vireton/tools/tool.h"

namespace vireton::tools {
namespace {

// A staged text must be writable when it is applied: a folder, or a path
// beneath a file, would fail every apply and hold up every other staged
// file, so it is refused now with the error the disk write would give.
void check_stageable(const std::filesystem::path& path) {
  struct stat st {};
  int err = 0;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return;
    err = EISDIR;
  } else if (errno == ENOTDIR) {
    err = ENOTDIR;
  } else {
    return;
  }
  throw os_error(err, fmt::format("writing {}", utf8::escape_controls(path.native())));
}

}  // namespace

std::string read_workspace_file(const ToolContext& context, const std::filesystem::path& path) {
  if (std::optional<std::string> staged = context.staging->get(path)) return std::move(*staged);
  if (context.client) {
    if (std::optional<std::string> text = client_read_text_file(*context.client, path)) {
      context.history->record_read(path, *text, ReadSource::editor);
      return std::move(*text);
    }
  }
  std::string bytes = read_beneath(context.root, path);
  if (!utf8::is_valid(bytes)) {
    throw Error("file is not valid UTF-8")
        .context(fmt::format("reading {}", utf8::escape_controls(path.native())));
  }
  context.history->record_read(path, bytes, ReadSource::disk);
  return bytes;
}

void write_workspace_file(const ToolContext& context, const std::filesystem::path& path,
                          std::string_view text) {
  check_not_protected(context.root, path, context.protected_names);
  if (context.preview) {
    check_stageable(path);
    context.staging->stage(path, std::string(text));
    return;
  }
  context.history->record_before_write(path);
  if (context.client) {
    ClientWrite sent = client_write_text_file(*context.client, path, text);
    if (sent.outcome == ClientOutcome::done) {
      context.history->record_read(path, text, ReadSource::editor);
      return;
    }
    // The editor may have written part of it, or may still: the disk is
    // left alone so the two never disagree over who wrote last.
    if (sent.outcome == ClientOutcome::failed) {
      throw Error(std::move(sent.error))
          .context(fmt::format("writing {} through the editor",
                               utf8::escape_controls(path.native())));
    }
  }
  write_beneath(context.root, path, text, true);
  context.history->record_read(path, text, ReadSource::disk);
}

std::vector<std::pair<std::filesystem::path, std::string>> staged_changes(
    const ToolContext& context) {
  return context.staging->changes();
}

std::vector<std::filesystem::path> apply_all_staged(const ToolContext& context) {
  return context.staging->with_lock([&](StagingOverlay::Map& staged) {
    std::vector<std::filesystem::path> written;
    for (const auto& [path, text] : staged) {
      check_not_protected(context.root, path, context.protected_names);
      context.history->record_before_write(path);
      write_beneath(context.root, path, text, true);
      context.history->record_read(path, text, ReadSource::disk);
      written.push_back(path);
    }
    staged.clear();
    return written;
  });
}

void discard_staged(const ToolContext& context) { context.staging->clear(); }

}  // namespace vireton::tools
