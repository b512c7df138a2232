// Drives `vireton acp` with the editor-side SDK: initialize, then open,
// list, fork, load, interject, prompt and close sessions. Prints one JSON line per
// step ({"step", "result"} or {"step", "error"}) for the test to check.
//
// node sdk_client.mjs <sdk entry file> <vireton binary> <workspace> <other folder>

import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [sdkEntry, binary, workspace, other] = process.argv.slice(2);
const { client, ndJsonStream } = await import(pathToFileURL(sdkEntry).href);

const agent = spawn(binary, ["--workspace", workspace, "acp"], {
  stdio: ["pipe", "pipe", "inherit"],
  env: process.env,
});
// Every byte the agent writes on standard output, to check that it is
// nothing but protocol lines.
let raw = "";
agent.stdout.on("data", (chunk) => {
  raw += chunk.toString("utf8");
});
const exited = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));

const updates = [];
const permissions = [];
const app = client({ name: "vireton-e2e" })
  .onNotification("session/update", (ctx) => {
    updates.push(ctx.params);
  })
  // The person at the editor allows what the agent asks to do.
  .onRequest("session/request_permission", (ctx) => {
    permissions.push(ctx.params);
    const allow = ctx.params.options.find((option) => option.kind.startsWith("allow"));
    return { outcome: { outcome: "selected", optionId: allow.optionId } };
  });

const say = (step, body) => console.log(JSON.stringify({ step, ...body }));
const run = async (step, action) => {
  try {
    say(step, { result: await action() });
  } catch (error) {
    say(step, { error: { code: error.code ?? null, message: String(error.message ?? error) } });
  }
};

const stream = ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));
await app.connectWith(stream, async (ctx) => {
  await run("initialize", () =>
    ctx.request("initialize", {
      protocolVersion: 1,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    }),
  );
  await run("new", () => ctx.request("session/new", { cwd: workspace, mcpServers: [] }));
  await run("new-other", () =>
    ctx.request("session/new", { cwd: other, mcpServers: [], contextWindow: 10000 }),
  );
  await run("new-relative", () => ctx.request("session/new", { cwd: "relative/dir", mcpServers: [] }));
  await run("new-missing", () =>
    ctx.request("session/new", { cwd: workspace + "/gone", mcpServers: [] }),
  );
  await run("list-all", () => ctx.request("session/list", {}));
  await run("list-workspace", () => ctx.request("session/list", { cwd: workspace + "/" }));
  await run("fork", () => ctx.request("session/fork", { sessionId: "s1" }));
  await run("set-mode", () => ctx.request("session/set_mode", { sessionId: "s4", modeId: "preview" }));
  await run("interject", () => ctx.request("session/interject", { sessionId: "s4", text: "also this" }));
  await run("set-context", () =>
    ctx.request("session/set_context", { sessionId: "s1", contextWindow: 50000, compactAt: null }),
  );
  await run("load", () => ctx.request("session/load", { sessionId: "s1", cwd: workspace, mcpServers: [] }));
  await run("prompt", () =>
    ctx.request("session/prompt", { sessionId: "s1", prompt: [{ type: "text", text: "make add add" }] }),
  );
  await run("close", () => ctx.request("session/close", { sessionId: "s2" }));
  await run("delete", () => ctx.request("session/delete", { sessionId: "s4" }));
  await run("list-after", () => ctx.request("session/list", {}));
  await run("unknown", () => ctx.request("session/Prompt", {}));
});
say("updates", { result: updates });
say("permissions", { result: permissions });
agent.stdin.end();
say("exit", { result: await exited });
say("stdout", { result: raw });
