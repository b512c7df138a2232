// Drives `vireton acp` with the editor-side SDK through one prompt turn,
// allowing what it asks, and closes the editor's reading end once the
// turn's first edit is reported, as an editor whose window went away
// mid-turn: the agent's input stays open. Prints one JSON line per step
// ({"step", "result"} or {"step", "error"}); "closed" comes as soon as the
// reading end is closed, for the test to let the model's next reply go.
//
// node sdk_lost_editor.mjs <sdk entry file> <vireton binary> <workspace>

import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [sdkEntry, binary, workspace] = process.argv.slice(2);
const { client, ndJsonStream } = await import(pathToFileURL(sdkEntry).href);

const agent = spawn(binary, ["--workspace", workspace, "acp", "--persist-conversation"], {
  stdio: ["pipe", "pipe", "inherit"],
  env: process.env,
});
const exited = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));

const say = (step, body) => console.log(JSON.stringify({ step, ...body }));
let closing = false;
const app = client({ name: "vireton-e2e-lost" })
  .onNotification("session/update", (ctx) => {
    if (closing || ctx.params.update.sessionUpdate !== "tool_call") return;
    closing = true;
    agent.stdout.on("close", () => say("closed", { result: ctx.params.update.title }));
    agent.stdout.destroy();
  })
  .onRequest("session/request_permission", (ctx) => {
    const allow = ctx.params.options.find((option) => option.kind.startsWith("allow"));
    return { outcome: { outcome: "selected", optionId: allow.optionId } };
  });

const run = async (step, action) => {
  try {
    say(step, { result: await action() });
  } catch (error) {
    say(step, { error: { code: error.code ?? null, message: String(error.message ?? error) } });
  }
};

const stream = ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));
// The connection ends when the reading end closes, with the prompt
// unanswered; the agent must end of its own while its input stays open.
await run("connection", () =>
  app.connectWith(stream, async (ctx) => {
    await run("initialize", () =>
      ctx.request("initialize", {
        protocolVersion: 1,
        clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
      }),
    );
    await run("new", () => ctx.request("session/new", { cwd: workspace, mcpServers: [] }));
    await run("prompt", () =>
      ctx.request("session/prompt", { sessionId: "s1", prompt: [{ type: "text", text: "make add add" }] }),
    );
  }),
);
say("exit", { result: await exited });
agent.stdin.end();
