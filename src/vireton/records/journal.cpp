#include "vireton/records/journal.h"

#include <vector>

#include "vireton/base/json/read.h"

namespace vireton::records {

namespace {

const json::TaggedShape& event_shape() {
  static const json::TaggedShape shape = json_binding(std::type_identity<MissionEvent>{}).shape;
  return shape;
}

Envelope read_envelope(const json::Value& v) {
  Envelope out;
  std::vector<const json::Member*> rest;
  if (v.is_object()) rest.reserve(v.as_object().size());
  json::read_fields(v, json_binding(std::type_identity<Envelope>{}), out,
                    [&](const json::Member& m) { rest.push_back(&m); });
  out.event = read_mission_event(rest, v.position());
  return out;
}

}  // namespace

MissionEventKind event_kind(const MissionEvent& event) {
  return static_cast<MissionEventKind>(event.index());
}

std::string_view event_tag(MissionEventKind kind) {
  return kMissionEventTags[static_cast<std::size_t>(kind)];
}

void write_event_members(json::Writer& w, const MissionEvent& event) {
  json::write_alternative(w, event_shape(), event);
}

std::string write_journal_hash_input(std::uint64_t sequence, std::string_view at,
                                     std::string_view previous_hash, const MissionEvent& event) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_array();
  w.u64(sequence);
  w.string(at);
  w.string(previous_hash);
  json::write(w, event);
  w.end_array();
  return out;
}

std::string write_journal_line(const Envelope& e) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object();
  json::write_fields(w, e);
  write_event_members(w, e.event);
  w.end_object();
  return out;
}

Envelope parse_journal_envelope(std::string_view line) {
  return json::read_text(line, read_envelope);
}

MissionEvent read_mission_event(std::span<const json::Member* const> members,
                                json::Position where) {
  return json::read_alternative<MissionEvent>(json::read_tagged(members, where, event_shape()));
}

}  // namespace vireton::records
