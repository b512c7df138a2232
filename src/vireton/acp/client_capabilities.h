#pragma once
// What the editor offered in `initialize`: the agent keeps one copy and
// each session's editor client takes its own when the session is made.

namespace vireton::acp {

struct ClientCapabilities {
  bool read_text_file = false;  // fs/read_text_file
  bool write_text_file = false;  // fs/write_text_file
  bool terminal = false;  // terminal/*
  bool elicitation = false;  // elicitation/create

  bool operator==(const ClientCapabilities&) const = default;
};

}  // namespace vireton::acp
