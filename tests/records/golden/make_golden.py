#!/usr/bin/env python3
"""Writes the golden files of the mission records from values spelled out
here, with Python's own JSON encoder, so that the C++ writers are checked
against an independent implementation of the same byte forms.

Python's encoder with ensure_ascii=False escapes exactly what the record
forms escape (quote, backslash, \\b \\f \\n \\r \\t, other bytes below 0x20
as lower-case \\u00xx) and leaves the solidus, DEL and non-ASCII raw.
Dicts keep insertion order: members are listed in declaration order and map
keys are given already in ascending byte order.

Run from this directory: python3 make_golden.py
"""
import hashlib
import json


def compact(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def pretty(v):
    return json.dumps(v, ensure_ascii=False, indent=2, separators=(",", ": "))


def sha(text):
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


U64_MAX = 18446744073709551615

environment = {
    "adapter": "host",
    "isolation": "none",
    "os": "linux",
    "architecture": "x86_64",
    "runtime_versions": {
        "host_runtime_probe": "not run during untrusted workspace discovery",
    },
    "source_hashes": {
        "AGENTS.md": sha("agents"),
        "Cargo.lock": sha("cargo lock"),
        "go.sum": sha("go sum"),
    },
    "instruction_files": ["AGENTS.md"],
    "lockfiles": ["Cargo.lock", "go.sum"],
    "workspace_markers": ["Cargo.toml", "go.mod", ".git"],
    "setup_recipe": [
        "cargo fetch --locked (network; writes Cargo cache)",
        "go mod download (network; writes Go module cache)",
    ],
    "verification_recipe": ["cargo test --locked", "go test ./..."],
    "setup_status": "not_run_requires_explicit_capability",
    "verification_status": "passed",
    "verification_evidence_hash": sha("environment evidence"),
    "discovery_notes": [
        "adapter=host: commands run directly on the current machine",
        "isolation=none: discovery does not claim a container, VM, or sandbox",
        "recipes are descriptive and require a separate approved execution capability",
    ],
}

OUTCOME = 'Fix the "parser"\tin src/lib.rs \\ café — naïve'
contract_v1 = {
    "outcome": "Fix the parser",
    "scope": [],
    "exclusions": [],
    "constraints": [],
    "risk": "workspace_mutation",
    "definition_of_done": [],
}
contract_v2 = {
    "outcome": OUTCOME,
    "scope": ["src/", "tests/"],
    "exclusions": ["vendor/"],
    "constraints": ["keep the public API"],
    "risk": "workspace_mutation",
    "definition_of_done": ["cargo test passes", "no new warnings"],
}


def plan_node(id, deps, owner, text, rollback):
    return {
        "id": id,
        "dependencies": deps,
        "status": "pending",
        "owner": owner,
        "expected_output": text,
        "proof": "vurori verification bound to the resulting workspace revision",
        "rollback": rollback,
    }


state = {
    "schema_version": 2,
    "identity": {
        "mission_id": "4242-1709283907250000000-1",
        "parent_id": "parent_mission-0",
        "revision": 31,
        "created_at": "2024-03-01T09:05:07.250+00:00",
        "last_safe_checkpoint": "conv-2",
    },
    "contract": contract_v2,
    "contract_revision": 2,
    "contract_history": [
        {"revision": 1, "contract": contract_v1, "reason": "initial contract"},
        {"revision": 2, "contract": contract_v2, "reason": "scope widened"},
    ],
    "decisions": [
        {"decision": "revise", "reason": "needs tests", "contract_revision": 1,
         "workspace_revision": 3, "checkpoint": None},
        {"decision": "reverted", "reason": "broke the build", "contract_revision": 2,
         "workspace_revision": 5, "checkpoint": "conv-1"},
    ],
    "policy": {
        "execution_mode": "ask",
        "tool_grants": ["edit_file", "read_file", "run"],
        "network_allowed": False,
        "secret_handles_only": True,
        "approval_leases": {"lease-0": "write", "lease-1": "network"},
    },
    "budget": {
        "token_limit": 200000,
        "request_limit": None,
        "time_limit_ms": 600000,
        "dollar_micros_limit": None,
        "tool_limit": 50,
        "child_limit": 0,
        "retry_limit": U64_MAX,
        "tokens_used": 12345,
        "requests_used": 17,
        "time_used_ms": 0,
        "dollar_micros_used": 42,
        "tools_used": 5,
        "children_used": 1,
        "retries_used": U64_MAX,
    },
    "plan": {
        "B": plan_node("B", [], None, "capital first", None),
        "step-1": plan_node("step-1", [], "zorid", "read the lexer", "rewind the step checkpoint"),
        "step-10": plan_node("step-10", ["step-2"], "zorid", "tidy up", "rewind the step checkpoint"),
        "step-2": plan_node("step-2", ["step-1"], "zorid", "fix the escape", "rewind the step checkpoint"),
    },
    "focus": {
        "phase": "execute",
        "active_node": "step-2",
        "current_hypothesis": "the lexer drops \\ escapes",
        "next_action": "run cargo test",
        "stop_reason": None,
    },
    "knowledge": {
        "k-a": {"id": "k-a", "kind": "observed", "content": "uses edition 2021",
                "provenance": "Cargo.toml", "fresh_at_revision": 3},
        "k-b": {"id": "k-b", "kind": "accepted_project_memory",
                "content": "ctl \x01 \x1b \x1f \b \f \n \r / \x7f é",
                "provenance": "observed", "fresh_at_revision": 0},
    },
    "evidence": {
        "e1": {"id": "e1", "source": "cargo test", "content_hash": sha("3 passed"),
               "workspace_revision": 4, "summary": "3 passed"},
    },
    "workspace": {
        "root_identity": "/work/space",
        "base_revision": "abc123",
        "revision": 5,
        "changed_paths": ["src/B.rs", "src/a.rs"],
        "locks": {"index": "held"},
        "snapshots": ["conv-1", "conv-2", "conv-1"],
    },
    "environment": environment,
    "pending_actions": {
        "call-7": {"call_id": "call-7", "tool": "edit_file",
                   "input_hash": sha('{"path":"src/lib.rs"}'), "at_workspace_revision": 5},
    },
    "failures": [
        {"family": "compile", "attempt": "attempt-1", "retryable": True,
         "recovery": "retry\r\nlater"},
        {"family": "test", "attempt": "2", "retryable": False, "recovery": None},
    ],
    "children": {
        "child-1": {"id": "child-1", "contract": "write the docs", "owner_paths": ["docs/"],
                    "status": "", "handoff_evidence": []},
    },
    "verification": {
        "baseline": ["cargo check"],
        "required_checks": {
            "lint": {"id": "lint", "status": "invalidated", "bound_revision": None,
                     "evidence_id": None},
            "vurori": {"id": "vurori", "status": "passed", "bound_revision": 5,
                       "evidence_id": sha("passed 3 tier(s): syntax, cargo check, cargo test")},
        },
        "final_verdict": "partially_verified",
    },
    "conversation": {
        "provider_cursor": "cursor-9",
        "recent_message_start": 4,
        "recent_message_end": 12,
        "compaction_generation": 1,
    },
}

new_contract = {
    "outcome": "Fix the parser",
    "scope": ["workspace"],
    "exclusions": [],
    "constraints": ["stay inside the workspace"],
    "risk": "workspace_mutation",
    "definition_of_done": ["vurori verification passes"],
}
new_state = {
    "schema_version": 2,
    "identity": {"mission_id": "4242-1709283907000000000-1", "parent_id": None, "revision": 0,
                 "created_at": "2024-03-01T09:05:07+00:00", "last_safe_checkpoint": None},
    "contract": new_contract,
    "contract_revision": 1,
    "contract_history": [{"revision": 1, "contract": new_contract, "reason": "initial contract"}],
    "decisions": [],
    "policy": {"execution_mode": "unattended", "tool_grants": ["edit_file", "read_file"],
               "network_allowed": False, "secret_handles_only": True, "approval_leases": {}},
    "budget": {"token_limit": None, "request_limit": None, "time_limit_ms": None,
               "dollar_micros_limit": None, "tool_limit": None, "child_limit": None,
               "retry_limit": None, "tokens_used": 0, "requests_used": 0, "time_used_ms": 0,
               "dollar_micros_used": 0, "tools_used": 0, "children_used": 0, "retries_used": 0},
    "plan": {},
    "focus": {"phase": "intake", "active_node": None, "current_hypothesis": None,
              "next_action": None, "stop_reason": None},
    "knowledge": {},
    "evidence": {},
    "workspace": {"root_identity": "/work/space", "base_revision": None, "revision": 0,
                  "changed_paths": [], "locks": {}, "snapshots": []},
    "environment": None,
    "pending_actions": {},
    "failures": [],
    "children": {},
    "verification": {"baseline": [], "required_checks": {}, "final_verdict": "unverified"},
    "conversation": {"provider_cursor": None, "recent_message_start": 0,
                     "recent_message_end": 0, "compaction_generation": 0},
}

events = [
    ("2024-03-01T09:05:07+00:00", {"event": "created", "state": new_state}),
    ("2024-03-01T09:05:07.250+00:00",
     {"event": "transition", "from": "intake", "to": "recon",
      "cause": "workspace reconnaissance began"}),
    ("2024-03-01T09:05:07.250125+00:00",
     {"event": "plan_revised",
      "nodes": [plan_node("step-1", [], "zorid", "read the lexer", "rewind the step checkpoint"),
                plan_node("step-2", ["step-1"], None, "fix \"it\"", None)],
      "active_node": None, "cause": "operator revision"}),
    ("2024-03-01T09:05:07.250125300+00:00",
     {"event": "contract_amended", "expected_revision": 1, "contract": contract_v2,
      "reason": "scope widened"}),
    ("2024-03-01T09:05:08.000000100+00:00",
     {"event": "outcome_decided", "decision": "reverted", "reason": "broke the build",
      "checkpoint": "conv-1"}),
    ("2024-03-01T09:05:09+00:00",
     {"event": "consequential_intent",
      "intent": {"call_id": "call-7", "tool": "edit_file",
                 "input_hash": sha('{"path":"src/lib.rs"}'), "at_workspace_revision": 0}}),
    ("2024-03-01T09:05:10+00:00",
     {"event": "consequential_result", "call_id": "call-7", "tool": "edit_file",
      "succeeded": True, "result_hash": sha("edited"), "changed_paths": ["src/b.rs", "src/a.rs"]}),
    ("2024-03-01T09:05:11+00:00",
     {"event": "approval_decision", "lease_id": "lease-1", "capability": "network",
      "allowed": False}),
    ("2024-03-01T09:05:12+00:00",
     {"event": "knowledge_recorded",
      "record": {"id": "k-c", "kind": "user_supplied", "content": "tests live in tests/",
                 "provenance": "operator", "fresh_at_revision": 1}}),
    ("2024-03-01T09:05:13+00:00",
     {"event": "compacted", "generation": 1, "source_start": 0, "source_end": 11,
      "manifest_hash": sha("manifest")}),
    ("2024-03-01T09:05:14+00:00",
     {"event": "child_handoff",
      "child": {"id": "child-1", "contract": "write the docs", "owner_paths": ["docs/", "README.md"],
                "status": "done", "handoff_evidence": ["docs built"]}}),
    ("2024-03-01T09:05:15+00:00",
     {"event": "verifier_verdict",
      "proof": {"id": "vurori", "status": "passed", "bound_revision": 1,
                "evidence_id": sha("passed 2 tier(s): syntax, cargo test")},
      "verdict": "verified"}),
    ("2024-03-01T09:05:16+00:00",
     {"event": "environment_verification", "status": "partial",
      "evidence_hash": sha("environment evidence")}),
    ("2024-03-01T09:05:17+00:00", {"event": "checkpoint", "id": "conv-3", "safe": True}),
]


def write(name, text):
    with open(name, "w", encoding="utf-8", newline="") as f:
        f.write(text)


write("mission_state.compact.json", compact(state))
write("mission_state.pretty.json", pretty(state))
write("environment_record.compact.json", compact(environment))
write("environment_record.pretty.json", pretty(environment))

lines = []
previous = ""
for sequence, (at, event) in enumerate(events, start=1):
    hash_input = "[" + ",".join([str(sequence), compact(at), compact(previous), compact(event)]) + "]"
    h = "sha256:" + hashlib.sha256(hash_input.encode()).hexdigest()
    line = {"sequence": sequence, "at": at, "previous_hash": previous, "hash": h}
    line.update(event)
    lines.append(compact(line) + "\n")
    if sequence == 2:
        write("journal_hash_input.transition.txt", hash_input)
    previous = h
write("journal.jsonl", "".join(lines))
