#include "vireton/app/chat.h"

#include <string>

#include <fmt/core.h>

#include "vireton/base/output.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/prompt_fallback.h"

namespace vireton::app {

engine::EngineSettings engine_settings(const Config& config) {
  return engine::EngineSettings{.engine = config.engine,
                                .model = config.model,
                                .provider = config.provider,
                                .anthropic_base_url = config.anthropic_base_url,
                                .ollama_base_url = config.ollama_base_url,
                                .ollama_native_tools = config.ollama_native_tools,
                                .ollama_num_ctx = config.ollama_num_ctx,
                                .ollama_think = config.ollama_think,
                                .openai_base_url = config.openai_base_url,
                                .max_tokens = config.max_tokens};
}

int run_chat(const ChatCommand& command, const Config& config, std::FILE* out, std::FILE* err,
             const engine::FactoryContext& context) {
  const engine::EnginePtr engine = engine::build_resilient_engine(engine_settings(config), context);
  engine::EngineRequest request;
  request.system = "You are Vireton, a precise coding assistant.";
  request.messages = {engine::Message{engine::Role::user, {engine::Content::Text{command.prompt}}}};
  request.max_tokens = config.max_tokens;
  request.temperature = 0.0F;
  const engine::Response reply = engine::complete_with_tool_fallback(*engine, request);
  // The reply is the command's result: a failure to write it fails the
  // command (as a closed pipe, when its reader has gone).
  write_out(out, engine::response_text(reply) + "\n");
  // The status line is only a note: one nobody can read is dropped.
  const std::string status = fmt::format("[{} | in {} out {}]\n", engine->name(),
                                         reply.usage.input_tokens, reply.usage.output_tokens);
  (void)std::fwrite(status.data(), 1, status.size(), err);
  std::fflush(err);
  return 0;
}

}  // namespace vireton::app
