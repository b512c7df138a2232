/*
 * Passes environment records through the JSON binding in environment_record_json.h; both writers
 * make the same call, so compact or pretty output depends solely on the writer handed in.
 */
#include "vireton/records/environment_record.h"

#include "vireton/records/environment_record_json.h"

namespace vireton::records {

void write_environment_record(json::Writer& w, const EnvironmentRecord& record) {
  json::write(w, record);
}

void serialize_environment_record_pretty(const EnvironmentRecord& record, json::Writer& w) {
  json::write(w, record);
}

EnvironmentRecord read_environment_record(const json::Value& v) {
  return json::read<EnvironmentRecord>(v);
}

}  // namespace vireton::records
