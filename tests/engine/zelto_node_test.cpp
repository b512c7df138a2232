#include "vireton/engine/zelto_node.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/env.h"
#include "vireton/base/error.h"

namespace vireton::engine {
namespace {

using vireton::testing::env_of;

// A valid v1 descriptor with one member replaced (or removed, when the
// replacement is empty).
std::string v1_with(std::string_view member, std::string_view value) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"contract_version", R"("zelto-engine/v1")"},
      {"openai_base_path", R"("/v1")"},
      {"models", R"(["m"])"},
      {"node", R"("n")"},
      {"auth_required", "false"},
      {"engine_state", R"("ready")"},
      {"capabilities", R"({"chat_completions":true})"},
      {"model_profiles", R"([{"model":"m","context_tokens":8}])"},
      {"limits", R"({"max_request_bytes":10,"max_completion_tokens":null})"},
  };
  std::string out;
  for (const auto& [name, v] : members) {
    const std::string_view text = name == member ? value : std::string_view(v);
    if (text.empty()) continue;
    out += fmt::format("{}\"{}\":{}", out.empty() ? "{" : ",", name, text);
  }
  return out + "}";
}

TEST(ZeltoDescriptor, ValidDescriptors) {
  for (const std::string& body : {
           v1_with("", ""),
           std::string(R"({"models":[]})"),
           std::string(R"({"openai_base_path":"/v1","models":["a","a.gguf"],"node":7})"),
           v1_with("model_profiles", "[]"),
           v1_with("limits", R"({"max_request_bytes":1})"),
           v1_with("limits", R"({"max_request_bytes":1,"max_completion_tokens":5})"),
           v1_with("engine_state", R"("idle")"),
           v1_with("model_profiles", R"([{"model":"other","context_tokens":4294967296,"x":1}])"),
           // A repeated member counts as its later value.
           std::string(R"({"openai_base_path":"/v2","openai_base_path":"/v1","models":[]})"),
           std::string(R"({"models":["a","a"],"models":["a"]})"),
       }) {
    EXPECT_NO_THROW(validate_engine_descriptor(body)) << body;
  }
}

// Every fault with its message; the first fault in the fixed order wins.
TEST(ZeltoDescriptor, EachFaultHasItsMessage) {
  const std::string identity = "Zelto engine descriptor has invalid v1 identity, route, auth or state fields";
  const std::string profile = "Zelto engine descriptor contains an invalid model profile";
  const std::string limits = "Zelto engine descriptor contains invalid limits";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "Zelto engine descriptor is not JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"contract_version":"zelto-engine/v2","models":[]})",
       "Zelto engine contract '\"zelto-engine/v2\"' is unsupported; expected zelto-engine/v1"},
      {R"({"contract_version":2,"models":[]})",
       "Zelto engine contract '2' is unsupported; expected zelto-engine/v1"},
      {R"({"openai_base_path":"/v2","models":[]})",
       "Zelto engine descriptor advertises unsupported base path '\"/v2\"'"},
      // Quoted as the JSON writer writes values, repeated members kept.
      {R"({"contract_version":1e20,"models":[]})",
       "Zelto engine contract '1e20' is unsupported; expected zelto-engine/v1"},
      {R"({"contract_version":{"v":[0.5,"\u0001\u00e9"],"v":-0.0},"models":[]})",
       "Zelto engine contract '{\"v\":[0.5,\"\\u0001\u00e9\"],\"v\":-0.0}' is unsupported; "
       "expected zelto-engine/v1"},
      // A repeated member counts as its later value.
      {R"({"contract_version":"zelto-engine/v1","contract_version":"zelto-engine/v2","models":[]})",
       "Zelto engine contract '\"zelto-engine/v2\"' is unsupported; expected zelto-engine/v1"},
      {R"({"models":["a"],"models":["a","a"]})",
       "Zelto engine descriptor contains duplicate model IDs"},
      {"[]", "Zelto engine descriptor is missing the models array"},
      {"{}", "Zelto engine descriptor is missing the models array"},
      {R"({"models":{}})", "Zelto engine descriptor is missing the models array"},
      {R"({"models":["a",""]})", "Zelto engine model IDs must be nonempty strings"},
      {R"({"models":["a",1]})", "Zelto engine model IDs must be nonempty strings"},
      {R"({"models":["a","a"]})", "Zelto engine descriptor contains duplicate model IDs"},
      // The models come before the v1 checks.
      {R"({"contract_version":"zelto-engine/v1","models":["a","a"]})",
       "Zelto engine descriptor contains duplicate model IDs"},
      {v1_with("node", ""), identity},
      {v1_with("node", R"("")"), identity},
      {v1_with("openai_base_path", ""), identity},
      {v1_with("auth_required", R"("no")"), identity},
      {v1_with("engine_state", R"("READY")"), identity},
      {v1_with("engine_state", ""), identity},
      {v1_with("capabilities", ""), "Zelto engine descriptor is missing v1 capabilities"},
      {v1_with("capabilities", "null"), "Zelto engine descriptor is missing v1 capabilities"},
      {v1_with("capabilities", R"("chat")"), "Zelto engine descriptor is missing v1 capabilities"},
      {v1_with("capabilities", "{}"), "Zelto engine does not advertise chat completions required by Vireton"},
      {v1_with("capabilities", R"({"chat_completions":"true"})"),
       "Zelto engine does not advertise chat completions required by Vireton"},
      {v1_with("model_profiles", ""), "Zelto engine descriptor is missing model profiles"},
      {v1_with("model_profiles", "{}"), "Zelto engine descriptor is missing model profiles"},
      {v1_with("model_profiles", "[{}]"), profile},
      {v1_with("model_profiles", "[1]"), profile},
      {v1_with("model_profiles", R"([{"model":"","context_tokens":8}])"), profile},
      {v1_with("model_profiles", R"([{"model":"m","context_tokens":0}])"), profile},
      {v1_with("model_profiles", R"([{"model":"m","context_tokens":8.0}])"), profile},
      {v1_with("model_profiles", R"([{"model":"m","context_tokens":8e2}])"), profile},
      {v1_with("model_profiles", R"([{"model":"m","context_tokens":"8"}])"), profile},
      {v1_with("model_profiles", R"([{"model":"m","context_tokens":-8}])"), profile},
      {v1_with("limits", ""), "Zelto engine descriptor is missing limits"},
      {v1_with("limits", "[]"), "Zelto engine descriptor is missing limits"},
      {v1_with("limits", "{}"), limits},
      {v1_with("limits", R"({"max_request_bytes":0})"), limits},
      {v1_with("limits", R"({"max_request_bytes":1,"max_completion_tokens":0})"), limits},
      {v1_with("limits", R"({"max_request_bytes":1,"max_completion_tokens":"5"})"), limits},
  };
  for (const auto& [body, message] : cases) {
    try {
      validate_engine_descriptor(body);
      ADD_FAILURE() << "accepted: " << body;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message) << body;
    }
  }
}

TEST(ZeltoDescriptor, ModelIdListsSkipWhatIsNotAName) {
  EXPECT_EQ(engine_descriptor_model_ids(R"({"models":["a",1,"b.gguf",null]})"),
            (std::vector<std::string>{"a", "b.gguf"}));
  EXPECT_TRUE(engine_descriptor_model_ids("not json").empty());
  EXPECT_TRUE(engine_descriptor_model_ids(R"({"models":"a"})").empty());
  EXPECT_EQ(parse_v1_models_reply(R"({"data":[{"id":"a"},{"id":7},"b",{"id":"c"}]})"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(parse_v1_models_reply(R"({"error":"nope"})").empty());
  EXPECT_TRUE(parse_v1_models_reply("[]").empty());
}

TEST(ZeltoNames, BaseUrlAndModelStem) {
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"http://h:1/v1/", "http://h:1"},        {"http://h:1//", "http://h:1"},
      {"  http://h:1/v1  ", "http://h:1"},     {"http://h:1/v1/v1", "http://h:1/v1"},
      {"http://h:1/V1", "http://h:1/V1"},      {"", "http://127.0.0.1:9090"},
      {"///", "http://127.0.0.1:9090"},        {"http://127.0.0.1:9090/v1", "http://127.0.0.1:9090"},
      {"/v1", "http://127.0.0.1:9090"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(normalize_zelto_base_url(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> stems = {
      {" a.gguf.gguf ", "a"}, {"a.GGUF", "a.GGUF"}, {"a .gguf", "a "}, {"\u00a0a\u2003", "a"}, {"", ""},
  };
  for (const auto& [in, out] : stems) EXPECT_EQ(zelto_model_stem(in), out) << in;
}

// The engine and the board read the shared settings through these.
TEST(ZeltoNames, SharedSettingsAreTrimmedAndEmptyIsUnset) {
  EXPECT_EQ(zelto_base_url_setting(env_of({{"ZELTO_BASE_URL", " http://h/v1 "}})), "http://h/v1");
  EXPECT_EQ(zelto_base_url_setting(env_of({{"ZELTO_BASE_URL", " "}})), std::nullopt);
  EXPECT_EQ(zelto_base_url_setting(env_of({{"ZELTO_BASE_URL", "\xff"}})), std::nullopt);
  EXPECT_EQ(zelto_console_key(env_of({{"ZELTO_CONSOLE_KEY", "\tck "}})), "ck");
  EXPECT_EQ(zelto_console_key(env_of({{"ZELTO_CONSOLE_KEY", ""}})), std::nullopt);
  EXPECT_EQ(zelto_console_key(env_of({})), std::nullopt);
}

}  // namespace
}  // namespace vireton::engine
