/*
 * Detects files whose text changed since it was read, and puts written files back to an earlier
 * state. Reads leave a stamp of hash and length that check_read_fresh compares with the current
 * text; writes leave the former bytes on a log, in which a checkpoint is merely a position.
 * rewind_to cuts the log at such a position, replays the cut part backwards and restamps the paths
 * it touched. record_before_write has to run before the write it covers, because it saves whatever
 * the disk holds at that moment.
 */
#include "vireton/tools/edit_history.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/hash.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/client_io.h"
#include "vireton/tools/jailed_fs.h"

namespace vireton::tools {
namespace {

// Gives 0 for an error that carries no OsError, so comparing the result with ENOENT is then simply
// false.
int os_code(const Error& e) {
  const OsError* os = e.find<OsError>();
  return os != nullptr ? os->code() : 0;
}

}  // namespace

std::uint64_t content_hash(std::string_view text) {
  SipHash13 h(0, 0);
  h.write(text);
  h.write("\xff");
  return h.finish();
}

ReadStamp ReadStamp::of(std::string_view text, ReadSource source) {
  return ReadStamp{content_hash(text), text.size(), source};
}

// Every failure ends as an empty result: check_read_fresh reports it as gone, and refresh_stamp
// drops the stamp.
std::optional<std::string> EditHistory::disk_text(const std::filesystem::path& path) const {
  try {
    std::string bytes = read_beneath(root_, path);
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

void EditHistory::record_read(const std::filesystem::path& path, std::string_view text,
                              ReadSource source) {
  // Hashing a long text happens before the lock is taken, so other threads need not wait for it.
  ReadStamp stamp = ReadStamp::of(text, source);
  std::lock_guard lock(mu_);
  stamps_[path] = stamp;
}

Freshness EditHistory::check_read_fresh(const std::filesystem::path& path,
                                        ClientIo* editor) const {
  // stamp() locks and returns a copy, so the editor and disk are asked unlocked. Calling it with
  // mu_ already held would deadlock, as the mutex is not recursive.
  std::optional<ReadStamp> stamped = stamp(path);
  if (!stamped) return Freshness::fresh;
  std::optional<std::string> text;
  if (stamped->source == ReadSource::editor && editor != nullptr) {
    text = client_read_text_file(*editor, path);
  }
  if (!text) text = disk_text(path);
  if (!text) return Freshness::gone;
  // Only the text counts: a file rewritten with identical contents is still fresh.
  return ReadStamp::of(*text, stamped->source).same_text(*stamped) ? Freshness::fresh
                                                                    : Freshness::changed;
}

void EditHistory::record_before_write(const std::filesystem::path& path) noexcept {
  try {
    std::optional<std::string> previous;
    try {
      previous = read_beneath(root_, path);
    } catch (const Error& e) {
      // On ENOENT `previous` stays empty, which means the file did not exist. Any other error must
      // not be logged that way, or a rewind would delete a file that was there.
      if (os_code(e) != ENOENT) return;
    }
    std::lock_guard lock(mu_);
    log_.push_back(UndoEntry{path, std::move(previous)});
  } catch (...) {
    // Out of memory, or an unexpected failure: the write simply cannot be
    // undone, as for an unreadable file.
  }
}

void EditHistory::checkpoint(const std::string& name) {
  std::lock_guard lock(mu_);
  // With 4 entries in the log the checkpoint is 4, and a rewind undoes the entries from index 4
  // on.
  checkpoints_[name] = log_.size();
}

void EditHistory::mark_attempt(std::uint64_t n) { checkpoint(fmt::format("attempt-{}", n)); }

RewindResult EditHistory::rewind_to(const std::string& name) {
  std::vector<UndoEntry> undone;
  {
    std::lock_guard lock(mu_);
    auto it = checkpoints_.find(name);
    if (it == checkpoints_.end()) throw Error::format("no checkpoint named `{}`", name);
    const std::uint64_t position = it->second;
    undone.assign(std::make_move_iterator(log_.begin() + static_cast<std::ptrdiff_t>(position)),
                  std::make_move_iterator(log_.end()));
    log_.resize(position);
    // A position beyond the cut would point past the end of the log and break the iterator
    // arithmetic of a later rewind. Rewinding to 4 with checkpoints at 2, 4 and 7 keeps 2 and 4.
    std::erase_if(checkpoints_, [&](const auto& entry) { return entry.second > position; });
  }

  // The oldest entry of a path is restored last and decides what the file
  // holds afterwards, so it decides whether the path counts as restored.
  std::vector<std::filesystem::path> order;
  std::map<std::filesystem::path, std::optional<std::string>> outcome;
  // For a log of A (absent), B, A ("x"), A is first written back as "x", then B is restored, then
  // A is removed. The result lists A before B, and A's outcome is that of the removal.
  for (auto entry = undone.rbegin(); entry != undone.rend(); ++entry) {
    std::optional<std::string> error;
    try {
      if (entry->previous) {
        write_beneath(root_, entry->path, *entry->previous, false);
      } else {
        try {
          remove_beneath(root_, entry->path);
        } catch (const Error& e) {
          // Already gone is what the checkpoint had.
          if (os_code(e) != ENOENT) throw;
        }
      }
    } catch (...) {
      // The error is kept and the loop goes on, so one failing file does not stop the others from
      // being restored.
      error = current_error().alternate();
    }
    if (!outcome.contains(entry->path)) order.push_back(entry->path);
    outcome[entry->path] = std::move(error);
    // Done after a failure too, since the stamp has to match what the disk now holds.
    refresh_stamp(entry->path);
  }

  RewindResult result;
  for (const auto& path : order) {
    const std::optional<std::string>& error = outcome[path];
    if (error) {
      result.failed.push_back(RewindFailure{path, *error});
    } else {
      result.restored.push_back(path);
    }
  }
  return result;
}

void EditHistory::refresh_stamp(const std::filesystem::path& path) {
  std::optional<std::string> text = disk_text(path);
  std::lock_guard lock(mu_);
  if (text) {
    // A stamp that came from the editor becomes a disk stamp here, so later checks of this path no
    // longer ask the editor.
    stamps_[path] = ReadStamp::of(*text, ReadSource::disk);
  } else {
    stamps_.erase(path);
  }
}

std::optional<ReadStamp> EditHistory::stamp(const std::filesystem::path& path) const {
  std::lock_guard lock(mu_);
  auto it = stamps_.find(path);
  if (it == stamps_.end()) return std::nullopt;
  return it->second;
}

std::vector<UndoEntry> EditHistory::undo_log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::map<std::string, std::uint64_t> EditHistory::checkpoints() const {
  std::lock_guard lock(mu_);
  return checkpoints_;
}

}  // namespace vireton::tools
