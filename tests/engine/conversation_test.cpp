/*
 * Pins the exact JSON text that conversation values are written as, the values and failure texts
 * that come from reading JSON, and how a response's text blocks are joined. The writer tests
 * compare whole strings, so member order, spacing and escapes are all part of the contract. The
 * reader tests pass text through parsed() to a read function, then either compare the value or
 * collect the message of the thrown Error through failure(). A round-trip test ties the halves
 * together by giving written text back to the readers. Every test builds its own values, so no
 * order between them matters.
 */
#include "vireton/engine/conversation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"

namespace vireton::engine {
namespace {

using Json = nlohmann::json;
namespace vj = vireton::json;

// Keeps the tables short: the returned Content::Text converts implicitly to Content, so the result
// can stand directly in a braced content list.
Content text(std::string t) { return Content::Text{std::move(t)}; }

// ---- Writers: golden bytes ----

TEST(ConversationWriters, ContentForms) {
  struct Case {
    Content content;
    const char* expected;
  };
  const Case cases[] = {
      {text("a \"q\" \\ / \xC3\xA9\n\t\x01\x7f"),
       "{\"kind\":\"text\",\"text\":\"a \\\"q\\\" \\\\ / \xC3\xA9\\n\\t\\u0001\x7f\"}"},
      {text(""), R"({"kind":"text","text":""})"},
      {Content::ToolUse{"call_0", "read_file",
                        Json::parse(R"({"b":1,"a":[true,null,"x",1.5]})")},
       R"({"kind":"tool_use","id":"call_0","name":"read_file","input":{"a":[true,null,"x",1.5],"b":1}})"},
      {Content::ToolUse{"t", "n", Json()},
       R"({"kind":"tool_use","id":"t","name":"n","input":null})"},
      {Content::ToolResult{"call_0", "line 1\nline 2", false},
       R"({"kind":"tool_result","id":"call_0","content":"line 1\nline 2","is_error":false})"},
      {Content::ToolResult{"x", "", true},
       R"({"kind":"tool_result","id":"x","content":"","is_error":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_content(c.content), c.expected);
    // The same block in a one-element list may only gain brackets, so the list writer cannot drift
    // from the single-block form.
    EXPECT_EQ(write_contents({c.content}), std::string("[") + c.expected + "]");
  }
  EXPECT_EQ(write_contents({}), "[]");
}

TEST(ConversationWriters, MessagesAndTools) {
  // The second message has no blocks, which must still give an empty content array instead of a
  // missing member.
  const std::vector<Message> messages = {
      {Role::user, {text("hi")}},
      {Role::assistant, {}},
  };
  EXPECT_EQ(write_messages(messages),
            R"([{"role":"user","content":[{"kind":"text","text":"hi"}]},)"
            R"({"role":"assistant","content":[]}])");
  EXPECT_EQ(write_messages({}), "[]");

  // The schema is parsed with type before properties and comes out sorted, whereas name,
  // description and input_schema keep a fixed, unsorted order. An empty description and an empty
  // schema are both written out.
  const std::vector<ToolDefinition> tools = {
      {"read_file", "Reads a file.",
       Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
      {"noop", "", Json::object()},
  };
  EXPECT_EQ(write_tool_definitions(tools),
            R"([{"name":"read_file","description":"Reads a file.","input_schema":)"
            R"({"properties":{"path":{"type":"string"}},"type":"object"}},)"
            R"({"name":"noop","description":"","input_schema":{}}])");
}

// The generic value holds what the written form reads back as, for every
// kind of block and role.
TEST(ConversationWriters, GenericMessagesMatchTheWrittenForm) {
  // Covers no messages, a message without blocks, and a conversation using all three block kinds.
  // The numbers take in a negative, a fraction, a very large floating value and the largest
  // unsigned 64-bit integer, which does not fit a signed one.
  const std::vector<std::vector<Message>> cases = {
      {},
      {{Role::user, {}}},
      {{Role::user, {text("a \"q\" \\ \xC3\xA9\n\t\x01\x7f")}},
       {Role::assistant,
        {text("calling"),
         Content::ToolUse{"call_0", "edit",
                          Json::parse(R"({"n":[1,-2,0.5,1e300,18446744073709551615],)"
                                      R"("s":null,"o":{"z":true,"a":{}}})")},
         Content::ToolUse{"t", "n", Json()}}},
       {Role::user, {Content::ToolResult{"call_0", "out\r\n", true},
                     Content::ToolResult{"t", "", false}}}},
  };
  for (const std::vector<Message>& messages : cases) {
    // Both sides are Json values here, so the order of members in the written text plays no part
    // in this comparison.
    EXPECT_EQ(messages_to_generic(messages), Json::parse(write_messages(messages)))
        << write_messages(messages);
  }
}

TEST(ConversationWriters, RequestWithTemperatures) {
  EngineRequest request;
  request.system = "You are terse.";
  request.max_tokens = 8192;
  struct Case {
    float temperature;
    const char* written;
  };
  // 0.2F widened to double is about 0.20000000298, so the expected 0.2 needs the shortest digits
  // that identify the float, not those of the widened value. Whole numbers keep their .0 and so
  // stay floating point when read back. JSON has no NaN or infinity, hence null for those three.
  const Case cases[] = {
      {0.2F, "0.2"},
      {1.0F, "1.0"},
      {0.0F, "0.0"},
      {0.7F, "0.7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    // Only the temperature differs between rows; the empty message and tool lists stay in the
    // output as [].
    request.temperature = c.temperature;
    EXPECT_EQ(write_request(request),
              std::string(R"({"system":"You are terse.","messages":[],"tools":[],)"
                          R"("max_tokens":8192,"temperature":)") +
                  c.written + "}");
  }

  request.messages = {{Role::user, {text("go")}}};
  request.tools = {{"t", "d", Json::object()}};
  // The loop leaves the temperature at negative infinity, so it has to be set again or the text
  // below would end in null.
  request.temperature = 0.2F;
  EXPECT_EQ(write_request(request),
            R"({"system":"You are terse.","messages":[{"role":"user","content":)"
            R"([{"kind":"text","text":"go"}]}],"tools":[{"name":"t","description":"d",)"
            R"("input_schema":{}}],"max_tokens":8192,"temperature":0.2})");
}

TEST(ConversationWriters, ResponseStopReasonAndUsage) {
  EXPECT_EQ(write_stop_reason(StopReason::end_turn()), R"("end_turn")");
  EXPECT_EQ(write_stop_reason(StopReason::tool_use()), R"("tool_use")");
  EXPECT_EQ(write_stop_reason(StopReason::max_tokens()), R"("max_tokens")");
  // This reason carries its own text, so it is written as an object with one key, unlike the bare
  // strings above.
  EXPECT_EQ(write_stop_reason(StopReason::other("stop_sequence")),
            R"({"other":"stop_sequence"})");
  // The largest unsigned 64-bit value must appear with all twenty digits, not rounded or in
  // exponent form.
  EXPECT_EQ(write_usage(Usage{18446744073709551615ULL, 0}),
            R"({"input_tokens":18446744073709551615,"output_tokens":0})");

  Response response;
  // Json built from a braced key and value pair becomes the object {"path":"a.rs"}, because
  // nlohmann::json treats a list of pairs that start with strings as an object.
  response.content = {text("Reading."),
                      Content::ToolUse{"call_0", "read_file", Json{{"path", "a.rs"}}}};
  response.stop_reason = StopReason::tool_use();
  response.usage = Usage{12, 34};
  EXPECT_EQ(write_response(response),
            R"({"content":[{"kind":"text","text":"Reading."},{"kind":"tool_use",)"
            R"("id":"call_0","name":"read_file","input":{"path":"a.rs"}}],)"
            R"("stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":34}})");
}

TEST(ConversationWriters, CopiesAreDeep) {
  EngineRequest original;
  original.messages = {{Role::user, {Content::ToolUse{"i", "n", Json{{"k", 1}}}}}};
  EngineRequest copy = original;
  // Changes a value nested inside the copied message, reached through edit() for writing and
  // through * for reading. The copy's k becomes 2 while the original's must stay 1, so a shallow
  // copy of the input would fail here.
  std::get<Content::ToolUse>(copy.messages[0].content[0].value).input.edit()["k"] = 2;
  copy.messages.push_back({Role::assistant, {}});
  EXPECT_EQ(original.messages.size(), 1U);
  EXPECT_EQ((*std::get<Content::ToolUse>(original.messages[0].content[0].value).input)["k"], 1);
}

// ---- Readers ----

vj::Value parsed(std::string_view text) { return vj::parse(text); }

// The failure text of reading `input` with `reader`, or "" on success.
template <typename Reader>
std::string failure(Reader reader, std::string_view input) {
  // Parsing stays outside the try block, so malformed JSON in a table row escapes as an exception
  // and fails the test instead of being taken for a reader's failure.
  const vj::Value v = parsed(input);
  try {
    reader(v);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// Role and StopReason can be given as a bare name or as an object with exactly one key. Two keys
// fail even when both names are known. A variant without data needs null as its value, so
// {"end_turn":1} is refused, while "other" needs a string and is refused as a bare name.
TEST(ConversationReaders, FailureTexts) {
  struct Case {
    // A plain function pointer, so the lambdas stored here cannot capture anything.
    std::string (*read)(std::string_view);
    const char* input;
    const char* failure;
  };
  // Each lambda ties one reader to failure(), which gives readers with different return types a
  // single signature and lets them share the table.
  auto message = [](std::string_view in) { return failure(read_message, in); };
  auto content = [](std::string_view in) { return failure(read_content, in); };
  auto contents = [](std::string_view in) { return failure(read_contents, in); };
  auto stop = [](std::string_view in) { return failure(read_stop_reason, in); };
  auto usage = [](std::string_view in) { return failure(read_usage, in); };
  auto response = [](std::string_view in) { return failure(read_response, in); };
  auto role = [](std::string_view in) { return failure(read_role, in); };
  // Structs may also come as arrays with their fields in order, so ["user"] is one short and a
  // third item is one too many. For content the first item is the kind and is left out of the
  // reported length: ["tool_use","x"] counts as 1 of 3. A token count must be written as an
  // integer: 1e3 is whole but counts as floating point, and so does 18446744073709551616, one
  // above the unsigned 64-bit limit, which is reported in its rounded form.
  const Case cases[] = {
      // Message
      {message, R"("abc")", R"(invalid type: string "abc", expected struct Message)"},
      {message, R"({"role":"user"})", "missing field `content`"},
      {message, R"({"content":[]})", "missing field `role`"},
      {message, R"({"role":"user","role":"user","content":[]})", "duplicate field `role`"},
      {message, R"(["user"])", "invalid length 1, expected struct Message with 2 elements"},
      {message, R"(["user",[],3])", "invalid length 3, expected fewer elements in array"},
      {message, R"({"role":"user","content":{}})", "invalid type: map, expected a sequence"},
      // Role
      {role, R"("User")", "unknown variant `User`, expected `user` or `assistant`"},
      {role, R"({})", "invalid value: map, expected map with a single key"},
      {role, R"({"user":null,"assistant":null})",
       "invalid value: map, expected map with a single key"},
      {role, "5", "invalid type: integer `5`, expected string or map"},
      {role, R"({"user":1})", "invalid type: integer `1`, expected unit"},
      // Content
      {content, R"({"text":"a"})", "missing field `kind`"},
      {content, R"({"kind":"text","text":"a","kind":"text"})", "duplicate field `kind`"},
      {content, "[]", "missing field `kind`"},
      {content, "5", "invalid type: integer `5`, expected internally tagged enum Content"},
      {content, R"({"kind":true,"text":"a"})",
       "invalid type: boolean `true`, expected variant identifier"},
      {content, R"({"kind":"image"})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `tool_result`"},
      {content, R"({"kind":"tool_use","id":"x","name":"n"})", "missing field `input`"},
      {content, R"({"kind":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {content, R"({"kind":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {content, R"({"kind":"tool_result","id":"x","content":["a"],"is_error":false})",
       "invalid type: sequence, expected a string"},
      {content, R"({"kind":"tool_result","id":"x","content":"c","is_error":"no"})",
       R"(invalid type: string "no", expected a boolean)"},
      {content, R"({"kind":"tool_result","id":"x","content":"c"})",
       "missing field `is_error`"},
      {content, R"(["text"])",
       "invalid length 0, expected struct variant Content::Text with 1 element"},
      {content, R"(["tool_use","x"])",
       "invalid length 1, expected struct variant Content::ToolUse with 3 elements"},
      {content, R"(["tool_result","x","c"])",
       "invalid length 2, expected struct variant Content::ToolResult with 3 elements"},
      {content, R"(["text","a","b"])", "invalid length 2, expected fewer elements in array"},
      {contents, R"({"kind":"text","text":"a"})", "invalid type: map, expected a sequence"},
      {contents, R"([{"kind":"text","text":"a"},{"kind":"nope"}])",
       "unknown variant `nope`, expected one of `text`, `tool_use`, `tool_result`"},
      // StopReason
      {stop, R"("other")", "invalid type: unit variant, expected newtype variant"},
      {stop, R"({"other":5})", "invalid type: integer `5`, expected a string"},
      {stop, R"("stop")",
       "unknown variant `stop`, expected one of `end_turn`, `tool_use`, `max_tokens`, `other`"},
      {stop, R"({"end_turn":1})", "invalid type: integer `1`, expected unit"},
      {stop, "[]", "invalid type: sequence, expected string or map"},
      // Usage
      {usage, R"({"input_tokens":-1,"output_tokens":0})",
       "invalid value: integer `-1`, expected u64"},
      {usage, R"({"input_tokens":1.5,"output_tokens":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {usage, R"({"input_tokens":1e3,"output_tokens":0})",
       "invalid type: floating point `1000.0`, expected u64"},
      {usage, R"({"input_tokens":18446744073709551616,"output_tokens":0})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {usage, "[1]", "invalid length 1, expected struct Usage with 2 elements"},
      {usage, "null", "invalid type: null, expected struct Usage"},
      // Response
      {response, R"({"content":[],"stop_reason":"end_turn"})", "missing field `usage`"},
      {response, R"([[],"end_turn"])",
       "invalid length 2, expected struct Response with 3 elements"},
      {response, R"(true)", "invalid type: boolean `true`, expected struct Response"},
  };
  for (const Case& c : cases) {
    // The texts are compared whole, so a change of wording or quoting in a reader shows up here.
    // The input is printed to tell the rows apart.
    EXPECT_EQ(c.read(c.input), c.failure) << c.input;
  }
}

TEST(ConversationReaders, AcceptedShapes) {
  // Unknown members such as extra are skipped, and members may come in any order; here the block's
  // kind even follows its text.
  const Message from_object =
      read_message(parsed(R"({"extra":[1,2],"content":[{"text":"hi","kind":"text"}],"role":"user"})"));
  // The array form works at both levels: role then content outside, kind then text inside.
  const Message from_array = read_message(parsed(R"(["user",[["text","hi"]]])"));
  const Message expected{Role::user, {text("hi")}};
  EXPECT_EQ(from_object, expected);
  EXPECT_EQ(from_array, expected);
  // A name used as a single key with a null value means the same as the bare string.
  EXPECT_EQ(read_role(parsed(R"({"user":null})")), Role::user);
  EXPECT_EQ(read_role(parsed(R"("assistant")")), Role::assistant);

  const Content null_input =
      read_content(parsed(R"({"kind":"tool_use","id":"a","name":"b","input":null})"));
  // A null input counts as present and reads as Json(). Leaving the member out is a failure
  // instead, as the table above shows with its missing field text.
  EXPECT_EQ(null_input, (Content{Content::ToolUse{"a", "b", Json()}}));
  // Members of a JSON value come back in byte order.
  const Content use = read_content(
      parsed(R"({"input":{"b":1,"a":2},"name":"n","kind":"tool_use","id":"i","x":0})"));
  EXPECT_EQ(write_content(use),
            R"({"kind":"tool_use","id":"i","name":"n","input":{"a":2,"b":1}})");

  EXPECT_EQ(read_stop_reason(parsed(R"({"max_tokens":null})")),
            StopReason::max_tokens());
  EXPECT_EQ(read_stop_reason(parsed(R"({"other":"refusal"})")),
            StopReason::other("refusal"));
  // The array form gives input tokens first, then output tokens.
  EXPECT_EQ(read_usage(parsed("[3,4]")), (Usage{3, 4}));
}

TEST(ConversationReaders, WrittenValuesReadBackEqual) {
  Response response;
  response.content = {
      text("multi\nline \"text\" \xE2\x9C\x93"),
      Content::ToolUse{"call_0", "edit", Json::parse(R"({"n":[1,-2,0.5],"s":null})")},
      Content::ToolResult{"call_0", "out\n", true},
      text(""),
  };
  response.stop_reason = StopReason::other("content_filter");
  // The largest value must stay an integer all the way through: a detour through double would
  // round it up to 18446744073709551616, which no longer fits.
  response.usage = Usage{7, 18446744073709551615ULL};
  EXPECT_EQ(read_response(parsed(write_response(response))), response);

  // The reason with its own text was covered by the response above, so the loop takes the three
  // that have none.
  for (const StopReason& reason :
       {StopReason::end_turn(), StopReason::tool_use(), StopReason::max_tokens()}) {
    EXPECT_EQ(read_stop_reason(parsed(write_stop_reason(reason))), reason);
  }
  const std::vector<Message> messages = {{Role::assistant, response.content},
                                         {Role::user, {}}};
  // read_list applies read_message to each item of the parsed array. The second message has no
  // blocks and must come back as such, not vanish.
  const auto read_back =
      vj::read_list(parsed(write_messages(messages)), read_message);
  EXPECT_EQ(read_back, messages);
}

TEST(ResponseText, JoinsTextBlocksOnly) {
  struct Case {
    std::vector<Content> content;
    const char* expected;
  };
  const Content use = Content::ToolUse{"c", "t", Json::object()};
  const Content result = Content::ToolResult{"c", "out", false};
  // The newline goes between text blocks, and skipped tool blocks leave no gap, so a, tool use, b
  // gives "a\nb". Empty text blocks still count: two of them give "\n". A join that adds the
  // newline only once the result is non-empty would return "" for that row.
  const Case cases[] = {
      {{text("a"), use, text("b")}, "a\nb"},
      {{use, result}, ""},
      {{}, ""},
      {{text("a"), text("")}, "a\n"},
      {{text(""), text("")}, "\n"},
      {{text("only")}, "only"},
  };
  for (const Case& c : cases) {
    Response r;
    r.content = c.content;
    EXPECT_EQ(response_text(r), c.expected);
  }
}

}  // namespace
}  // namespace vireton::engine
