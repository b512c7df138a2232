#pragma once
// `vireton field`: finds the Ruzod web application's folder, checks it and
// runs its server under Node.js on this terminal until it exits.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vireton/app/entry.h"
#include "vireton/base/env.h"
#include "vireton/base/process.h"

namespace vireton::serve {

// The folder's canonical path when it holds a `package.json` named
// "vireton-field" and `server/src/index.js`; otherwise throws a message
// naming what is wrong ("missing {manifest}", "invalid {manifest}",
// "{manifest} is not the vireton-field package", "missing Ruzod server
// entry point: {path}", "cannot resolve Ruzod installation: {folder}").
std::filesystem::path check_field_installation(const std::filesystem::path& folder);

// The folders searched beside an executable, in order: the executable's
// path and up to seven of its ancestors, each followed by its `field`
// folder, then `share/vireton/field` beside the executable's folder.
std::vector<std::filesystem::path> field_candidates(const std::filesystem::path& executable);

// Why a searched installation may not be run, or nothing: its folder or
// server entry point is writable by group or others, or owned by a user
// other than this process's user or root. Anyone able to change those
// files could run code as the user who launches it.
std::optional<std::string> unsafe_installation_reason(const std::filesystem::path& root);

// What the launcher reads from the process.
struct FieldHost {
  EnvLookup env;
  // The running executable's path as the system reports it; empty when
  // it could not be had.
  std::filesystem::path executable;
  // Why it could not be had, when it could not.
  std::string executable_error;
  // Node.js gets this environment plus FIELD_VIRETON_BIN.
  process::Environment environment;
};

// The launcher: finds the installation (`dir`, else VIRETON_FIELD_DIR, else
// the search), checks `node_modules/yaml`, runs VIRETON_NODE_BIN (default
// "node") on `server/src/index.js` in that folder with FIELD_VIRETON_BIN
// set to the executable, and returns when Node.js exits 0. Every other end
// is thrown ("Vireton Ruzod exited with exit code: 3", ...).
void run_field_launcher(const std::optional<std::filesystem::path>& dir, const FieldHost& host);

// The `field` front end handed to start-up.
int run_field_command(const app::FrontEndContext& context);

}  // namespace vireton::serve
