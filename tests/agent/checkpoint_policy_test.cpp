#include "vireton/agent/checkpoint_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/executor_fixture.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/base/hash.h"

namespace vireton::agent {
namespace {

using vireton::testing::failure;
using vireton::testing::TempDir;
using testing::parts_for;

Zorid persisted(const std::filesystem::path& root, std::string identity = "cfg;steps=20") {
  Zorid z = executor_new(parts_for(root));
  z.policy_identity = std::move(identity);
  return z;
}

class NeverApprove final : public ToolApprover {
 public:
  bool approve(std::string_view, const nlohmann::json&) override { return false; }
};

TEST(PolicyHash, IsStableFor64HexDigitsAcrossEqualExecutors) {
  TempDir ws;
  const std::string a = conversation_policy_hash(persisted(ws.path()));
  const std::string b = conversation_policy_hash(persisted(ws.path()));
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 64U);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PolicyHash, DigestsTheCompactDocumentWithMembersInByteOrder) {
  TempDir ws;
  Zorid z = persisted(ws.path(), "a\x01/\xC3\xA9\"\n");
  const std::string text = policy_identity_document(z).dump(-1, ' ', false);
  EXPECT_EQ(conversation_policy_hash(z), sha256_hex(text));
  // Byte order, not the order the members are usually listed in.
  const std::vector<std::string> order = {
      R"({"approvals":false,"constitution":)", R"("context":{"assigned_tokens":null,)",
      R"("dudavav":{"max_steps":20,"stuck_after":2,"target_steps":6})", R"("engine":"recording")",
      R"("external":"a\u0001/é\"\n")", R"("judge":true)", R"("max_tokens":8192)",
      R"("memory":true)", R"("native_tools":true)", R"("role":"You are Zorid)",
      R"("runtime_version":"0.1.0")", R"("tools":[{"description":)"};
  std::size_t at = 0;
  for (const std::string& piece : order) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " after " << at << " in " << text.substr(0, 400);
    at = found + piece.size();
  }
  EXPECT_NE(text.find(R"("context":{"assigned_tokens":null,"compact_at_tokens":null,)"
                      R"("compaction_enabled":true,"completion_reserve":8192,)"
                      R"("protocol_reserve":512,"safety_percent":80})"),
            std::string::npos);
}

TEST(PolicyHash, ChangesWithEveryMemberOfTheDocument) {
  TempDir ws;
  const std::string base = conversation_policy_hash(persisted(ws.path()));
  const std::vector<std::pair<std::string, std::function<void(Zorid&)>>> changes = {
      {"identity", [](Zorid& z) { z.policy_identity = "cfg;steps=21"; }},
      {"max_steps", [](Zorid& z) { z.settings.max_steps = 21; }},
      {"target_steps", [](Zorid& z) { z.settings.target_steps = 5; }},
      {"judge", [](Zorid& z) { z.settings.judge = false; }},
      {"memory", [](Zorid& z) { z.settings.memory = false; }},
      {"max_tokens", [](Zorid& z) { z.settings.max_tokens = 4096; }},
      {"assigned", [](Zorid& z) { z.settings.assigned_tokens = 16000; }},
      {"compact_at", [](Zorid& z) { z.settings.compact_at_tokens = 9000; }},
      {"compaction", [](Zorid& z) { z.settings.compaction_enabled = false; }},
      {"engine", [](Zorid& z) { z.engine = std::make_shared<testing::RecordingEngine>(false); }},
      {"constitution", [](Zorid& z) { z.constitution.text += "14. Be brief.\n"; }},
      {"prompt", [](Zorid& z) { z.system_prompt += " "; }},
      {"approver", [](Zorid& z) { z.approver = std::make_shared<NeverApprove>(); }},
      {"one more tool", [](Zorid& z) { z.tools.add_tool(z.tools.tools().front()); }},
  };
  for (const auto& [name, change] : changes) {
    Zorid z = persisted(ws.path());
    change(z);
    EXPECT_NE(conversation_policy_hash(z), base) << name;
  }
  // Where a constitution came from is not part of the policy.
  Zorid moved = persisted(ws.path());
  moved.constitution.source = "elsewhere";
  EXPECT_EQ(conversation_policy_hash(moved), base);
}

// The identity a front end gives, in the command line's form.
std::string identity_with(std::string_view model, std::string_view endpoint, int steps,
                          bool memory = true) {
  return fmt::format(
      "Config {{ engine: Anthropic, model: {}, anthropic_base_url: \"{}\", ollama_base_url: "
      "\"http://localhost:11434\", ollama_num_ctx: Some(32768), workspace: \"/w, x;y\" }};"
      "steps={};target=6;requests=None;memory={}",
      model, endpoint, steps, memory ? "true" : "false");
}

TEST(PolicyDifference, NamesWhatChangedInTheWordsOfItsOption) {
  TempDir ws;
  const std::string base = identity_with("None", "http://127.0.0.1:1", 20);
  const struct {
    const char* name;
    std::function<void(Zorid&)> change;
    std::string said;
  } cases[] = {
      {"nothing", [](Zorid&) {}, ""},
      {"the model",
       [](Zorid& z) {
         z.policy_identity = identity_with("Some(\"m2\")", "http://127.0.0.1:1", 20);
       },
       "the model (--model): was none, now \"m2\""},
      {"the endpoint",
       [](Zorid& z) { z.policy_identity = identity_with("None", "http://127.0.0.1:2", 20); },
       "the Anthropic endpoint (ANTHROPIC_BASE_URL): was \"http://127.0.0.1:1\", now "
       "\"http://127.0.0.1:2\""},
      {"a run option, named once though two parts show it",
       [](Zorid& z) {
         z.policy_identity = identity_with("None", "http://127.0.0.1:1", 30);
         z.settings.max_steps = 30;
       },
       "--max-steps: was 20, now 30"},
      // The target held to the new --max-steps was not given anew.
      {"--max-steps below the target",
       [](Zorid& z) {
         z.policy_identity = identity_with("None", "http://127.0.0.1:1", 5);
         z.settings.max_steps = 5;
         z.settings.target_steps = 5;
       },
       "--max-steps: was 20, now 5"},
      {"two options",
       [](Zorid& z) {
         z.policy_identity = identity_with("None", "http://127.0.0.1:1", 20, false);
         z.settings.judge = false;
       },
       "memory (--no-memory): was true, now false; the judge (--no-judge): was true, now false"},
      {"the engine", [](Zorid& z) { z.engine = std::make_shared<testing::RecordingEngine>(false); },
       "the engine's native tool calls: was true, now false"},
      {"long texts, by digest",
       [](Zorid& z) {
         z.constitution.text += "14. Be brief.\n";
         z.tools.add_tool(z.tools.tools().front());
       },
       "the constitution: changed; the tools: changed"},
      {"an identity of another form", [](Zorid& z) { z.policy_identity = "other"; },
       "the run's settings: changed"},
  };
  for (const auto& c : cases) {
    const PolicyParts kept = policy_parts(persisted(ws.path(), base));
    Zorid z = persisted(ws.path(), base);
    c.change(z);
    EXPECT_EQ(policy_difference(kept, policy_parts(z)), c.said) << c.name;
    EXPECT_EQ(policy_difference({}, policy_parts(z)), "") << c.name << ": nothing kept";
  }
}

// The parts are written into the checkpoint file: a URL's user info,
// query and fragment, where keys are given, are left out of them, while
// the hash still covers the identity whole.
TEST(PolicyParts, KeepNoSecretOfAnEndpoint) {
  TempDir ws;
  const auto config = [](std::string_view anthropic, std::string_view openai = "None") {
    return fmt::format(
        "Config {{ engine: Anthropic, model: None, anthropic_base_url: \"{}\", "
        "ollama_base_url: \"http://localhost:11434\", openai_base_url: {}, "
        "workspace: \"/w/a@b?c\" }};steps=20",
        anthropic, openai);
  };
  const struct {
    const char* name;
    std::string identity;
    std::string kept;
  } cases[] = {
      {"user, password, query and fragment",
       config("http://user:s3cret@127.0.0.1:8080/v1?key=k3y&x=1#fr4g"),
       config("http://127.0.0.1:8080/v1")},
      {"a token alone, an IPv6 host", config("https://s3cret@[::1]:8443/?api_key=k3y"),
       config("https://[::1]:8443/")},
      {"a query without a path", config("http://127.0.0.1:9?key=k3y"),
       config("http://127.0.0.1:9")},
      {"an at sign in the password", config("http://u:s3c@ret@h.example/"),
       config("http://h.example/")},
      {"a quotation mark in the password", config("http://u:s3c\\\"ret@h.example/v1"),
       config("http://h.example/v1")},
      {"an endpoint without a scheme",
       config("https://api.example", "Some(\"me:s3cret@gw.example/v1?key=k3y\")"),
       config("https://api.example", "Some(\"gw.example/v1\")")},
      {"nothing secret: an at sign in the path stays", config("https://gw.example/v1/a@b"),
       config("https://gw.example/v1/a@b")},
      {"an identity of another form", "endpoint=https://u:s3cret@h.example/x?key=k3y;steps=20",
       // Where a URL ends is not known there: all after its query goes.
       "endpoint=https://h.example/x"},
  };
  for (const auto& c : cases) {
    const Zorid z = persisted(ws.path(), c.identity);
    const PolicyParts parts = policy_parts(z);
    EXPECT_EQ(parts.at("external"), nlohmann::json(c.kept).dump()) << c.name;
    for (const auto& [name, value] : parts) {
      for (const char* secret : {"s3c", "k3y", "fr4g"}) {
        EXPECT_EQ(value.find(secret), std::string::npos) << c.name << ": " << name << " " << value;
      }
    }
    // The hash is over the whole identity: another key is another policy.
    if (c.kept == c.identity) continue;
    EXPECT_NE(conversation_policy_hash(z), conversation_policy_hash(persisted(ws.path(), c.kept)))
        << c.name;
  }
}

// A refused resume never shows a secret: neither one the executor has now
// nor one a checkpoint of an earlier build kept whole.
TEST(PolicyDifference, ShowsNoSecretOfAnEndpoint) {
  TempDir ws;
  const std::string was = identity_with("None", "http://u:s3cret@127.0.0.1:1/?key=k3y", 20);
  const std::string now = identity_with("None", "http://u:0ther@127.0.0.1:2/?key=k3y2", 20);
  PolicyParts kept_whole = policy_parts(persisted(ws.path(), was));
  kept_whole["external"] = nlohmann::json(was).dump();
  const std::string said =
      "the Anthropic endpoint (ANTHROPIC_BASE_URL): was \"http://127.0.0.1:1/\", now "
      "\"http://127.0.0.1:2/\"";
  const PolicyParts now_parts = policy_parts(persisted(ws.path(), now));
  EXPECT_EQ(policy_difference(policy_parts(persisted(ws.path(), was)), now_parts), said);
  EXPECT_EQ(policy_difference(kept_whole, now_parts), said);
  // Only the key changed: the policy differs, with nothing to show.
  const std::string other_key = identity_with("None", "http://u:0ther@127.0.0.1:1/?key=k3y2", 20);
  EXPECT_EQ(policy_difference(kept_whole, policy_parts(persisted(ws.path(), other_key))), "");
}

TEST(PolicyHash, NeedsPersistence) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  EXPECT_EQ(failure([&] { conversation_policy_hash(z); }),
            "conversation persistence is not enabled");
}

std::set<std::filesystem::path> paths(std::initializer_list<const char*> names) {
  std::set<std::filesystem::path> out;
  for (const char* n : names) out.insert(n);
  return out;
}

TEST(ChangedFileHashes, MapsResolvedPathsToDigestsOrNull) {
  TempDir ws;
  ws.write("src/a.txt", "alpha\n");
  ws.write("b.txt", "");
  const auto root = std::filesystem::canonical(ws.path());
  const ChangedFileHashes got =
      hash_changed_files(ws.path(), paths({"src/a.txt", "b.txt", "gone.txt", "./src/a.txt"}));
  const ChangedFileHashes want = {
      {root / "b.txt", sha256_hex("")},
      {root / "gone.txt", std::nullopt},
      {root / "src/a.txt", sha256_hex("alpha\n")},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(changed_hashes_to_json(got)[(root / "gone.txt").string()], nullptr);

  // An empty set still needs a root that exists.
  EXPECT_TRUE(hash_changed_files(ws.path(), {}).empty());
  EXPECT_NE(failure([&] { hash_changed_files(ws.path() / "missing", {}); }), "");
}

TEST(ChangedFileHashes, RefusesWhatCannotBeHashed) {
  TempDir ws;
  ws.write("dir/inner.txt", "x");
  ws.write("real.txt", "real");
  std::filesystem::create_symlink(ws.path() / "real.txt", ws.path() / "link.txt");
  TempDir outside;
  outside.write("secret.txt", "s");
  std::filesystem::create_symlink(outside.path(), ws.path() / "away");
  ASSERT_EQ(::mkfifo((ws.path() / "pipe").c_str(), 0600), 0);

  const struct {
    const char* path;
    std::string error;
  } cases[] = {
      {"dir", "checkpoint changed path is not a regular file"},
      {"link.txt", "checkpoint changed path is not a regular file"},
      {"pipe", "checkpoint changed path is not a regular file"},
      {"bad\xFF.txt", "non-UTF8 changed path"},
      {"../escape.txt", "path escapes the workspace"},
      {"away/secret.txt", "path escapes the workspace via a symlink"},
  };
  for (const auto& c : cases) {
    const std::string got = failure([&] { hash_changed_files(ws.path(), paths({c.path})); });
    EXPECT_EQ(got.rfind(c.error, 0), 0U) << c.path << ": " << got;
  }
}

TEST(ChangedFileHashes, HashesExactly64MiBAndRefusesOneByteMore) {
  TempDir ws;
  const auto make = [&](const char* name, off_t size) {
    const int fd = ::open((ws.path() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  make("exact.bin", static_cast<off_t>(kChangedFileHashLimit));
  make("over.bin", static_cast<off_t>(kChangedFileHashLimit + 1));

  const ChangedFileHashes exact = hash_changed_files(ws.path(), paths({"exact.bin"}));
  ASSERT_EQ(exact.size(), 1U);
  Sha256 zeros;
  const std::string chunk(1 << 20, '\0');
  for (int i = 0; i < 64; ++i) zeros.update(chunk);
  EXPECT_EQ(exact.begin()->second, zeros.finish_hex());

  EXPECT_EQ(failure([&] { hash_changed_files(ws.path(), paths({"exact.bin", "over.bin"})); }),
            "changed file exceeds checkpoint hash limit");
}

}  // namespace
}  // namespace vireton::agent
