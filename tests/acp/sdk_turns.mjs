// Drives prompt turns of `vireton acp` with the editor-side SDK, the editor
// offering file reads and writes: one session fixes and tests its project
// (allowed), one is refused its edit and prompted again after a late
// cancel, one is cancelled while its permission
// question waits, and the first is then loaded again. Prints one JSON line
// per step ({"step", "result"} or {"step", "error"}); "events" is every
// update, permission question and file request in the order they arrived.
//
// node sdk_turns.mjs <sdk entry file> <vireton binary> <fix ws> <deny ws> <cancel ws>

import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [sdkEntry, binary, fixWs, denyWs, cancelWs] = process.argv.slice(2);
const { client, ndJsonStream } = await import(pathToFileURL(sdkEntry).href);

const agent = spawn(binary, ["--workspace", fixWs, "acp"], {
  stdio: ["pipe", "pipe", "inherit"],
  env: process.env,
});
const exited = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));

const events = [];
const mark = (event, params) => events.push({ event, params });
let connection = null;
// Set once the cancelled prompt has answered, to show that it did not wait
// for its permission question.
let cancelledPromptEnded = null;
let cancelQuestionAnswered = false;
const cancelledPromptDone = new Promise((resolve) => {
  cancelledPromptEnded = resolve;
});

const option = (params, prefix) => params.options.find((o) => o.kind.startsWith(prefix)).optionId;

const app = client({ name: "vireton-e2e-turns" })
  .onNotification("session/update", (ctx) => mark("update", ctx.params))
  .onRequest("session/request_permission", async (ctx) => {
    const params = ctx.params;
    mark("permission", params);
    if (params.sessionId === "s2") return { outcome: { outcome: "selected", optionId: option(params, "reject") } };
    if (params.sessionId === "s3") {
      // The person has not decided yet when they press stop.
      await connection.notify("session/cancel", { sessionId: "s3" });
      let timer;
      const timedOut = new Promise((resolve) => {
        timer = setTimeout(() => resolve("late"), 30000);
      });
      cancelQuestionAnswered = await Promise.race([cancelledPromptDone.then(() => "after-end"), timedOut]);
      clearTimeout(timer);
      return { outcome: { outcome: "cancelled" } };
    }
    return { outcome: { outcome: "selected", optionId: option(params, "allow") } };
  })
  // The editor's buffers are the files: it reads and writes them itself.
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
  mark("step", { step });
  try {
    say(step, { result: await action() });
  } catch (error) {
    say(step, { error: { code: error.code ?? null, message: String(error.message ?? error) } });
  }
};
const prompt = (sessionId, text) =>
  connection.request("session/prompt", { sessionId, prompt: [{ type: "text", text }] });

const stream = ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));
await app.connectWith(stream, async (ctx) => {
  connection = ctx;
  await run("initialize", () =>
    ctx.request("initialize", {
      protocolVersion: 1,
      clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: false },
    }),
  );
  await run("new-fix", () => ctx.request("session/new", { cwd: fixWs, mcpServers: [] }));
  await run("new-deny", () => ctx.request("session/new", { cwd: denyWs, mcpServers: [] }));
  await run("new-cancel", () => ctx.request("session/new", { cwd: cancelWs, mcpServers: [] }));
  await run("prompt-fix", () => prompt("s1", "SCENARIO fix: make add add, then run the tests"));
  await run("prompt-deny", () => prompt("s2", "SCENARIO deny: make add add"));
  // Stop pressed just after that turn answered: the next prompt still runs.
  await ctx.notify("session/cancel", { sessionId: "s2" });
  await run("prompt-after-late-cancel", () => prompt("s2", "SCENARIO deny: then say why"));
  await run("prompt-cancel", async () => {
    try {
      return await prompt("s3", "SCENARIO cancel: make add add");
    } finally {
      cancelledPromptEnded();
    }
  });
  await run("load-fix", () => ctx.request("session/load", { sessionId: "s1", cwd: fixWs, mcpServers: [] }));
});
say("events", { result: events });
say("cancel-question", { result: cancelQuestionAnswered });
agent.stdin.end();
say("exit", { result: await exited });
