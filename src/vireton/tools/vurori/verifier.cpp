#include "vireton/tools/vurori/verifier.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/vurori/diagnostics.h"

namespace vireton::tools {
namespace {

std::string timeout_text(std::chrono::milliseconds timeout) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

VerdictTier verdict(const repo::LadderTier& tier) {
  VerdictTier t;
  t.label = tier.label;
  t.tier = tier.tier;
  return t;
}

// A verifier that did not start: skipped, unless the tier is required.
VerdictTier not_started(const repo::LadderTier& tier, const std::string& reason) {
  VerdictTier t = verdict(tier);
  if (tier.required) {
    t.detail = fmt::format("{}required verifier `{}` could not run: {}", kUnverifiable,
                           tier.program, reason);
    t.passed = false;
  } else {
    t.detail = fmt::format("skipped: could not run `{}`: {}", tier.program, reason);
    t.passed = true;
    t.skipped = true;
  }
  return t;
}

bool succeeded(const SandboxOutput& out) { return out.exit_code == 0; }

VerdictTier judge_json(const Vurori& vurori, const repo::LadderTier& tier,
                       const SandboxOutput& out) {
  const std::vector<VerifierDiagnostic> all = parse_cargo_diagnostics(out.stdout);
  const std::vector<VerifierDiagnostic> fresh =
      vurori.baseline ? subtract_baseline(*vurori.baseline, tier.tier, all) : all;
  auto errors = [](const std::vector<VerifierDiagnostic>& ds) {
    return static_cast<std::size_t>(
        std::count_if(ds.begin(), ds.end(), [](const auto& d) { return d.is_error(); }));
  };
  const std::size_t fresh_errors = errors(fresh);
  const std::size_t all_errors = errors(all);

  VerdictTier t = verdict(tier);
  if (fresh_errors > 0 || succeeded(out)) {
    t.detail = render_diagnostics_capped(fresh, kDetailLimit);
    t.passed = fresh_errors == 0;
  } else if (all_errors > 0) {
    t.detail = fmt::format(
        "already failing before this change; {} pre-existing error(s) not attributed to the "
        "agent",
        all_errors);
    t.preexisting = true;
    t.passed = !tier.fails_on_exit;
  } else {
    t.detail = clip_detail(out.stderr);
    t.passed = !tier.fails_on_exit;
  }
  return t;
}

VerdictTier judge_plain(const Vurori& vurori, const repo::LadderTier& tier,
                        const SandboxOutput& out) {
  bool failed_before = false;
  if (vurori.baseline) {
    const auto found = vurori.baseline->tier_passed.find(tier.tier);
    failed_before = found != vurori.baseline->tier_passed.end() && !found->second;
  }
  VerdictTier t = verdict(tier);
  t.preexisting = !succeeded(out) && failed_before && tier.fails_on_exit;
  t.passed = succeeded(out) || !tier.fails_on_exit;
  std::string text = out.stdout;
  if (!utf8::is_blank(out.stderr)) {
    text += "\n";
    text += out.stderr;
  }
  if (t.preexisting) {
    text = "already failing before this change; not attributed to the agent\n\n" + text;
  }
  t.detail = clip_detail(text);
  return t;
}

}  // namespace

std::vector<std::string> verifier_arguments(const repo::LadderTier& tier,
                                            std::span<const std::string> files) {
  std::vector<std::string> args = tier.args;
  if (tier.python_isolated) {
    const auto m = std::find(args.begin(), args.end(), "-m");
    if (m != args.end()) args.insert(m, "-P");
  }
  if (!files.empty()) {
    args.emplace_back("--");
    args.insert(args.end(), files.begin(), files.end());
  }
  return args;
}

SandboxOutput run_verifier_command(const Vurori& vurori, const repo::LadderTier& tier,
                                   std::span<const std::string> files,
                                   const CancelToken* cancel) {
  // Whatever policy the context was given: a verdict on bytecode compiled
  // from an earlier text of a file would judge code that is not on disk.
  // The context's session caches, when it has them, are cleaned for it.
  SandboxPolicy policy = vurori.sandbox_policy;
  policy.private_python_caches = true;
  policy.program_env = vurori.env;
  return sandbox_run_in_job(policy, tier.program, verifier_arguments(tier, files), vurori.root,
                            vurori.verifier_timeout, cancel);
}

std::optional<std::string> missing_python_module(const repo::LadderTier& tier,
                                                 const SandboxOutput& output) {
  const auto m = std::find(tier.args.begin(), tier.args.end(), "-m");
  if (m == tier.args.end() || std::next(m) == tier.args.end()) return std::nullopt;
  if (output.timed_out || output.exit_code != 1 || !utf8::is_blank(output.stdout)) {
    return std::nullopt;
  }
  const std::string_view err = utf8::trim_white_space(output.stderr);
  if (err.find('\n') != std::string_view::npos) return std::nullopt;
  const std::string message = "No module named " + *std::next(m);
  // runpy writes "<sys.executable>: <message>" and exits with 1.
  if (!err.ends_with(": " + message)) return std::nullopt;
  return message;
}

VerdictTier judge_verifier_run(const Vurori& vurori, const repo::LadderTier& tier,
                               std::span<const std::string> files, const CancelToken* cancel) {
  SandboxOutput out;
  try {
    out = run_verifier_command(vurori, tier, files, cancel);
  } catch (const Error& e) {
    if (cancel != nullptr ? cancel->cancelled() : interrupt::foreground_interrupted()) throw;
    return not_started(tier, e.alternate());
  }
  if (const std::optional<std::string> missing = missing_python_module(tier, out)) {
    return not_started(tier, *missing);
  }
  if (!out.survivors.empty()) {
    // They may still change the files the verdict is about.
    VerdictTier t = verdict(tier);
    t.detail = fmt::format("{}`{}` started processes that could not be ended: {}", kUnverifiable,
                           tier.label, out.survivors);
    return t;
  }
  if (out.timed_out) {
    VerdictTier t = verdict(tier);
    t.detail =
        fmt::format("`{}` timed out after {}", tier.label, timeout_text(vurori.verifier_timeout));
    return t;
  }
  if (out.truncated) {
    // What was dropped may hold the errors; such a run proves nothing.
    VerdictTier t = verdict(tier);
    t.detail = fmt::format(
        "{}`{}` printed more than {} bytes on one output stream, so its result cannot be judged",
        kUnverifiable, tier.label, kSandboxOutputLimit);
    return t;
  }
  return tier.json_diagnostics ? judge_json(vurori, tier, out) : judge_plain(vurori, tier, out);
}

}  // namespace vireton::tools
