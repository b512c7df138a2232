/*
 * Checks how context limits in a request are read and how token figures are worked out from a
 * window and settings. JSON text goes through wire() into the parsers, which answer with a value,
 * with nullopt, or by throwing an Error that carries an RpcError. The figures are tested apart
 * from that, with settings filled in by hand, and the report's JSON form is compared last.
 */
#include "vireton/acp/context_policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "vireton/agent/zorid.h"
#include "vireton/base/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/rpc/peer.h"

namespace vireton::acp {
namespace {

using nlohmann::json;

// Params as the peer hands them over: read from the wire's text.
json wire(std::string_view text) { return vireton::json::to_generic(vireton::json::parse(text)); }

TEST(ContextLimit, OnlyWholePositive32BitNumbersAreLimits) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> limit;  // none with ok: no limit
    bool ok;
  };
  // Whole means written as an integer: 8000.0 and 8e3 equal 8000 yet are refused. The range ends
  // at 4294967295, the largest unsigned 32-bit value, and null is accepted as no limit.
  const Case cases[] = {
      {"null", std::nullopt, true},        {"1", 1, true},
      {"4294967295", 4294967295u, true},   {"0", std::nullopt, false},
      {"-5", std::nullopt, false},         {"1.5", std::nullopt, false},
      {"8000.0", std::nullopt, false},     {"8e3", std::nullopt, false},
      {"4294967296", std::nullopt, false}, {"\"8000\"", std::nullopt, false},
      {"true", std::nullopt, false},       {"[8000]", std::nullopt, false},
      {"{}", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const json params = wire(std::string(R"({"contextWindow": )") + c.value + "}");
    try {
      EXPECT_EQ(parse_context_limit(params, "contextWindow"), c.limit) << c.value;
      EXPECT_TRUE(c.ok) << c.value << " was accepted";
    } catch (const Error& e) {
      EXPECT_FALSE(c.ok) << c.value << " was refused";
      const auto* rpc = e.find<rpc::RpcError>();
      ASSERT_NE(rpc, nullptr) << c.value;
      EXPECT_EQ(rpc->code, rpc::kInvalidParams);
      EXPECT_EQ(rpc->message, "contextWindow must be a positive 32-bit integer or null");
    }
  }
  // A missing member reads the same as null.
  EXPECT_EQ(parse_context_limit(wire("{}"), "contextWindow"), std::nullopt);
}

TEST(ContextLimit, ARequestNamesAtLeastOneMemberAndSetsBoth) {
  EXPECT_EQ(parse_acp_context_policy(wire(R"({"sessionId": "s1"})")), std::nullopt);
  EXPECT_EQ(parse_acp_context_policy(wire("[1]")), std::nullopt);
  // An explicit null counts as naming a member, so the result is a policy with both limits empty,
  // not the nullopt given when neither is named.
  EXPECT_EQ(parse_acp_context_policy(wire(R"({"compactAt": null})")), ContextPolicy{});
  // completionReserve leaves no trace in the policy, and the unnamed compactAt comes out empty.
  EXPECT_EQ(parse_acp_context_policy(wire(R"({"contextWindow": 9000, "completionReserve": 5})")),
            (ContextPolicy{.context_window = 9000, .compact_at = std::nullopt}));
  // contextWindow is read first, so its error is the one reported.
  try {
    (void)parse_acp_context_policy(wire(R"({"compactAt": 0, "contextWindow": 0})"));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.find<rpc::RpcError>()->message,
              "contextWindow must be a positive 32-bit integer or null");
  }
}

TEST(ContextFigures, FollowTheWindowTheSettingsAndTheirFloors) {
  struct Case {
    const char* label;
    std::optional<std::uint32_t> native;
    std::optional<std::uint32_t> assigned;
    std::optional<std::uint32_t> compact;
    std::uint8_t safety;
    ContextReport report;
  };
  // In the first row 80% of 32768 assigns 26214 tokens; a quarter, 6553, is reserved for the
  // completion and 512 for the protocol, which leaves 19149 for input and compaction at 80% of
  // that, 15319. Fractions are dropped. With 50000 assigned, a quarter would be 12500, but the
  // reserve stops at 8192. A compaction setting of 9999 is lowered to the input limit, 6988. With
  // one token both reserves fall to 0, and compaction stays at 1.
  const Case cases[] = {
      {"known window", 32768, {}, {}, 80, {32768, 26214, 19149, 15319, 6553, 512}},
      {"unknown window", {}, {}, {}, 80, {std::nullopt, 32704, 24016, 19212, 8176, 512}},
      {"assigned below the cap", 32768, 10000, {}, 80, {32768, 10000, 6988, 5590, 2500, 512}},
      {"assigned above the cap", 32768, 50000, {}, 80, {32768, 26214, 19149, 15319, 6553, 512}},
      {"assigned without a window", {}, 50000, {}, 80, {std::nullopt, 50000, 41296, 33036, 8192, 512}},
      {"compaction above the input limit", {}, 10000, 9999, 80, {std::nullopt, 10000, 6988, 6988, 2500, 512}},
      {"a context of one token", {}, 1, {}, 80, {std::nullopt, 1, 1, 1, 0, 0}},
      {"safety 0 counts as 1", 100000, {}, {}, 0, {100000, 1000, 238, 190, 250, 512}},
      {"safety above 100 counts as 100", 1000, {}, {}, 250, {1000, 1000, 238, 190, 250, 512}},
  };
  for (const Case& c : cases) {
    agent::ZoridSettings settings;
    settings.assigned_tokens = c.assigned;
    settings.compact_at_tokens = c.compact;
    settings.safety_percent = c.safety;
    settings.compaction_enabled = false;  // reported all the same
    EXPECT_EQ(compute_context_report(c.native, settings), c.report) << c.label;
  }
  // A different number in each field makes a swapped pair show, and the unknown native window is
  // written as null, not left out.
  EXPECT_EQ(acp_context_report({std::nullopt, 1, 2, 3, 4, 5}),
            json::parse(R"({"assignedContext": 1, "compactAt": 3, "completionReserve": 4,
                            "inputLimit": 2, "nativeContext": null, "protocolReserve": 5})"));
}

}  // namespace
}  // namespace vireton::acp
