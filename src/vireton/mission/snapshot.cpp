/*
 * Writes a mission's state to a numbered file in its "snapshots" directory and recognises the
 * names of such files. A write hashes the state's compact form, renders an indented document, and
 * puts it into a temporary file that is synced and closed before it is renamed. The final name
 * therefore appears only after the contents have been synced. Names are padded to a fixed width,
 * so sorting them as text also sorts them by sequence.
 */
#include "vireton/mission/snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/json/write.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/state_machine.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {

std::string snapshot_file_name(std::uint64_t sequence) {
  return fmt::format("{:020}.json", sequence);
}

namespace {

// Twenty digits are enough for the largest 64-bit value, 18446744073709551615, and match the width
// used when the names are formatted.
constexpr std::size_t kDigits = 20;

bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The state is passed apart so that writing a mission's snapshot needs no
// copy of its state.
std::string render(const MissionSnapshot& head, const records::MissionState& state) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  records::serialize_schema_version_pretty(head.schema_version, w);
  w.key("sequence").u64(head.sequence);
  w.key("journal_hash").string(head.journal_hash);
  w.key("state_hash").string(head.state_hash);
  records::serialize_mission_state_pretty(state, w);
  w.end_object();
  return out;
}

}  // namespace

std::optional<std::uint64_t> snapshot_sequence_of(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  if (name.size() != kDigits + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, kDigits);
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the product could wrap. Twenty nines have the right
    // length but are refused at the last digit, where 9999999999999999999 exceeds (UINT64_MAX - 9)
    // / 10.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool is_snapshot_temp_name(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  return name.size() == 1 + kDigits + suffix.size() && name.front() == '.' &&
         name.ends_with(suffix) && all_digits(name.substr(1, kDigits));
}

std::string render_mission_snapshot(const MissionSnapshot& snapshot) {
  return render(snapshot, snapshot.state);
}

std::filesystem::path write_mission_snapshot(const Mission& mission) {
  const std::filesystem::path dir = mission.dir / "snapshots";
  refuse_symlinked_path(dir);
  ensure_private_dir(dir);

  std::string compact;
  records::serialize_mission_state_compact(mission.state, compact);
  if (compact.size() > kMissionStateLimit) {
    throw Error::format("mission state exceeds its {} byte limit", kMissionStateLimit);
  }
  // head.state stays at its default; render takes the state from the mission instead.
  MissionSnapshot head;
  head.sequence = mission.sequence;
  head.journal_hash = mission.last_hash;
  head.state_hash = sha256_tag(compact);
  // Gives up the compact text before the larger indented one is built, so that both need not be
  // held at once.
  compact.clear();
  compact.shrink_to_fit();

  const std::filesystem::path final_path = dir / snapshot_file_name(mission.sequence);
  struct stat st {};
  // lstat does not follow links, so an entry of any kind under this name counts as existing, even
  // a dangling link. Without this test the rename would replace an existing file.
  if (::lstat(final_path.c_str(), &st) == 0) return final_path;

  const std::string text = render(head, mission.state);

  const std::filesystem::path temp = dir / fmt::format(".{:020}.tmp", mission.sequence);
  // Each failure names the file it happened to: until the rename, that is
  // the temporary one (a stale one left by an earlier failure included).
  const std::string what = fmt::format("writing snapshot {}", temp.string());
  UniqueFd fd = open_storage_file(temp, O_WRONLY | O_CREAT | O_EXCL, what);
  write_all(fd.get(), text, what);
  if (::fsync(fd.get()) != 0) throw os_error(errno, what);
  // release gives up ownership first, so the destructor does not close the same descriptor number
  // again, even when close fails.
  if (::close(fd.release()) != 0) throw os_error(errno, what);
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    throw os_error(errno, fmt::format("renaming snapshot {} to {}", temp.string(),
                                      final_path.string()));
  }
  // Syncing the file covers its contents; the new name becomes durable only with the directory.
  sync_dir(dir);
  return final_path;
}

}  // namespace vireton::mission
