#pragma once
// The JSON kit's names, declared only: enough for a header that passes
// values around or declares a record's json_binding, reader and writer,
// with the kit itself included where they are defined.
//
//   json::CodecBinding<Message> json_binding(std::type_identity<Message>);
//   Message read_message(const json::Value& value);

namespace vireton::json {

class Value;
struct Member;
class Writer;
class ReadError;
struct UnitEnumBinding;
struct TaggedBinding;
template <typename T>
struct CodecBinding;

}  // namespace vireton::json
