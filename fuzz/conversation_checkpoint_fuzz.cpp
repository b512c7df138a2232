// A conversation checkpoint's payload as a resumed run reads it: the JSON
// reader, then the conversation state (messages, quota, settings) through
// both readers and the conversation's own checks. A state it accepts must
// be written and read back the same.
//
//   build-fuzz/fuzz/conversation_checkpoint_fuzz -jobs=1 -max_total_time=180 \
//     corpus/conversation_checkpoint fuzz/seeds/conversation_checkpoint

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/base/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/value.h"

using namespace vireton;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value value;
  try {
    value = json::parse(fuzzing::as_text(data, size));
  } catch (const Error&) {
    return 0;
  }
  try {
    const agent::ConversationState state = agent::read_conversation_state(value);
    agent::check_checkpoint_conversation(state.messages);
    const nlohmann::json written = agent::conversation_state_to_json(state);
    if (!(agent::read_conversation_state(written) == state)) std::abort();
  } catch (const Error&) {
  }
  try {
    (void)agent::read_conversation_state(json::to_generic(value));
  } catch (const Error&) {
  }
  return 0;
}
