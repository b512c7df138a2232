// Drives `vireton acp` with the editor-side SDK through one prompt turn,
// allowing what it asks, and goes away mid-turn in one of three ways, once
// the turn's first update of the kind given comes, or ("question") once
// the agent first asks it something, instead of answering:
//   stops-reading  closes its reading end only, as an editor whose window
//                  went: the agent's input stays open;
//   closes-both    closes its reading end, then its writing end, as an
//                  editor that exits;
//   hangs-up       started the agent on one socket for both its input and
//                  its output, and hangs that socket up.
// Prints one JSON line per step ({"step", "result"} or {"step", "error"});
// "closed" ({"at", "updates"}: where it went, after how many updates) comes
// as soon as the editor has gone, for the test to let the model's next
// reply go.
//
// node sdk_lost_editor.mjs <sdk entry file> <vireton binary> <workspace> <how>
//   <update kind or "question"> <folder for the socket>

import { spawn } from "node:child_process";
import net from "node:net";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [sdkEntry, binary, workspace, how, closeAt, socketFolder] = process.argv.slice(2);
const { client, ndJsonStream } = await import(pathToFileURL(sdkEntry).href);
const args = ["--workspace", workspace, "acp", "--persist-conversation"];

// The agent, and the editor's ends of its input and output.
let agent;
let toAgent;
let fromAgent;
if (how === "hangs-up") {
  // One connected socket: the agent's end is its input and its output.
  const path = join(socketFolder, "agent.sock");
  const server = net.createServer({ pauseOnConnect: true });
  await new Promise((resolve) => server.listen(path, resolve));
  const accepted = new Promise((resolve) => server.once("connection", resolve));
  const editorEnd = net.connect(path);
  const agentEnd = await accepted;
  server.close();
  agent = spawn(binary, args, { stdio: [agentEnd, agentEnd, "inherit"], env: process.env });
  // Only the agent holds its end now.
  agentEnd.destroy();
  toAgent = editorEnd;
  fromAgent = editorEnd;
} else {
  agent = spawn(binary, args, { stdio: ["pipe", "pipe", "inherit"], env: process.env });
  toAgent = agent.stdin;
  fromAgent = agent.stdout;
}
const exited = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));

const say = (step, body) => console.log(JSON.stringify({ step, ...body }));
let updates = 0;
let closing = false;
const go = (at) => {
  closing = true;
  const gone = () => say("closed", { result: { at, updates } });
  if (how === "stops-reading") {
    fromAgent.on("close", gone);
    fromAgent.destroy();
  } else if (how === "closes-both") {
    // The reading end first: the agent's output has no reader by the time
    // its input ends.
    fromAgent.on("close", () => {
      toAgent.on("close", gone);
      toAgent.destroy();
    });
    fromAgent.destroy();
  } else {
    toAgent.on("close", gone);
    toAgent.destroy();
  }
};
const app = client({ name: "vireton-e2e-lost" })
  .onNotification("session/update", (ctx) => {
    const update = ctx.params.update;
    ++updates;
    if (!closing && update.sessionUpdate === closeAt) go(update.title ?? update.sessionUpdate);
  })
  .onRequest("session/request_permission", (ctx) => {
    if (!closing && closeAt === "question") {
      go("question");
      // Gone: nobody answers.
      return new Promise(() => {});
    }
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

const stream = ndJsonStream(Writable.toWeb(toAgent), Readable.toWeb(fromAgent));
// The connection ends when the editor goes, with the prompt unanswered;
// the agent must end of its own, also while its input stays open.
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
toAgent.destroy();
