// Drives one prompt turn of `vireton acp` with the editor-side SDK, the
// editor allowing every call and doing the file reads and writes itself.
// Prints one JSON line per step ({"step", "result"} or {"step", "error"});
// "events" is every update, permission question and file request in the
// order they arrived.
//
// node sdk_large_call.mjs <sdk entry file> <vireton binary> <workspace> <prompt text>

import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [sdkEntry, binary, workspace, text] = process.argv.slice(2);
const { client, ndJsonStream } = await import(pathToFileURL(sdkEntry).href);

const agent = spawn(binary, ["--workspace", workspace, "acp"], {
  stdio: ["pipe", "pipe", "inherit"],
  env: process.env,
});
const exited = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));

const events = [];
const mark = (event, params) => events.push({ event, params });
const option = (params, prefix) => params.options.find((o) => o.kind.startsWith(prefix)).optionId;

const app = client({ name: "vireton-e2e-large-call" })
  .onNotification("session/update", (ctx) => mark("update", ctx.params))
  .onRequest("session/request_permission", (ctx) => {
    mark("permission", ctx.params);
    return { outcome: { outcome: "selected", optionId: option(ctx.params, "allow") } };
  })
  .onRequest("fs/read_text_file", (ctx) => {
    mark("read", ctx.params);
    return { content: readFileSync(ctx.params.path, "utf8") };
  })
  .onRequest("fs/write_text_file", (ctx) => {
    mark("write", ctx.params);
    writeFileSync(ctx.params.path, ctx.params.content);
    return {};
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
      clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: false },
    }),
  );
  await run("new", () => ctx.request("session/new", { cwd: workspace, mcpServers: [] }));
  await run("prompt", () =>
    ctx.request("session/prompt", { sessionId: "s1", prompt: [{ type: "text", text }] }),
  );
});
say("events", { result: events });
agent.stdin.end();
say("exit", { result: await exited });
