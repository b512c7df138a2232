#pragma once
// What the agent read and wrote in one session: read stamps, so that a
// write over a file someone else changed since the agent read it can be
// refused, and an undo log with named checkpoints ("turn", "attempt-{n}")
// that a rewind restores.
//
// One lock guards the tables; no file is read, written or asked of the
// editor while it is held. Callers that hold the staging overlay's lock
// may call in (overlay first, then history, never the reverse).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::tools {

class ClientIo;

// SipHash-1-3 with both keys zero over the bytes followed by 0xFF.
std::uint64_t content_hash(std::string_view text);

// Where a stamped text came from; freshness is judged against the same
// source.
enum class ReadSource { disk, editor };

struct ReadStamp {
  std::uint64_t hash = 0;
  std::uint64_t length = 0;
  ReadSource source = ReadSource::disk;

  static ReadStamp of(std::string_view text, ReadSource source);
  // The source says where to look, not what was seen.
  bool same_text(const ReadStamp& other) const {
    return hash == other.hash && length == other.length;
  }
};

enum class Freshness { fresh, changed, gone };

struct UndoEntry {
  // Absolute workspace path.
  std::filesystem::path path;
  // The file's bytes just before the write; nothing when it did not exist.
  std::optional<std::string> previous;
};

struct RewindFailure {
  std::filesystem::path path;
  std::string error;
  bool operator==(const RewindFailure&) const = default;
};

struct RewindResult {
  // Each restored path once, newest change first.
  std::vector<std::filesystem::path> restored;
  // Paths left in another state than at the checkpoint, with the error of
  // their oldest undo entry, in the same order.
  std::vector<RewindFailure> failed;
};

class EditHistory {
 public:
  // File work goes through the jailed file layer beneath `root`.
  explicit EditHistory(std::filesystem::path root) : root_(std::move(root)) {}
  EditHistory(const EditHistory&) = delete;
  EditHistory& operator=(const EditHistory&) = delete;

  // Stamps `path` with `text`, replacing an earlier stamp.
  void record_read(const std::filesystem::path& path, std::string_view text,
                   ReadSource source = ReadSource::disk);

  // Fresh when the path has no stamp, or its stamped source still holds the
  // stamped text. An editor-stamped file is asked of `editor` when one is
  // given and answers; otherwise, and for disk stamps, the disk decides.
  // Changed when the source holds other text; gone when the disk copy
  // cannot be read as text (missing, not UTF-8, unreadable).
  Freshness check_read_fresh(const std::filesystem::path& path,
                             ClientIo* editor = nullptr) const;

  // Saves the file's current bytes (or that it does not exist) onto the
  // undo log. A file that exists but cannot be read is not recorded, and
  // writes to it cannot be undone. Never fails.
  void record_before_write(const std::filesystem::path& path) noexcept;

  // Records `name` at the current end of the undo log, moving an existing
  // checkpoint of that name.
  void checkpoint(const std::string& name);
  void mark_turn() { checkpoint("turn"); }
  // "attempt-{n}"; the agent loop counts the attempts.
  void mark_attempt(std::uint64_t n);

  // Restores every file written since the checkpoint, newest change first,
  // deleting the files that did not exist then, straight on the disk, and
  // drops the later checkpoints (the named one stays). Throws "no
  // checkpoint named `{name}`" when there is none, changing nothing.
  RewindResult rewind_to(const std::string& name);

  // Brings the path's stamp in line with the disk: set from its text, or
  // removed when it cannot be read as text.
  void refresh_stamp(const std::filesystem::path& path);

  // Inspection, for the agent loop's records and for tests.
  std::optional<ReadStamp> stamp(const std::filesystem::path& path) const;
  std::vector<UndoEntry> undo_log() const;
  std::map<std::string, std::uint64_t> checkpoints() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  // The disk's text (valid UTF-8), or nothing.
  std::optional<std::string> disk_text(const std::filesystem::path& path) const;

  const std::filesystem::path root_;
  mutable std::mutex mu_;
  std::vector<UndoEntry> log_;
  std::map<std::filesystem::path, ReadStamp> stamps_;
  std::map<std::string, std::uint64_t> checkpoints_;
};

}  // namespace vireton::tools
