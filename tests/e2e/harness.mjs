// Starts what a browser journey needs: the real KELO program (headless, on its
// usual port, with a fresh data directory), the fake OpenAI service, and
// Debian's Chromium driven by playwright-core. Journeys run inside their own
// network namespace (scripts/netns), so the fixed port never collides.
//
// Every page records console errors, uncaught exceptions and content-security
// violations; `stack.close()` fails the journey when any are left that the
// journey did not expect. Each screenshot also runs axe-core over the page as
// it is shown, and every WCAG 2.1 A or AA violation fails the journey too.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const PORT = 48791;
export const BASE = `http://127.0.0.1:${PORT}`;
export const SCREENSHOTS = join(ROOT, "build", "screenshots");
export const VIEWPORT = { width: 1500, height: 940 };
export const SMALL_VIEWPORT = { width: 1024, height: 700 };
export const NARROW_VIEWPORT = { width: 700, height: 900 };
export const SIZES = [VIEWPORT, SMALL_VIEWPORT, NARROW_VIEWPORT];
export const STUDIO = "http://127.0.0.1:8765";
export const TEST_KEY = "sk-proj-" + "kelotest".repeat(6);

const CHROMIUM_FLAGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
  // A microphone that plays a tone, allowed without asking.
  "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
];

function keloBinary() {
  return process.env.KELO_BIN || join(ROOT, "build", "release", "KELO");
}

function python() {
  const venv = join(ROOT, ".venv", "bin", "python3");
  return existsSync(venv) ? venv : "python3";
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------- accessibility
const AXE_SOURCE = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "node_modules", "axe-core", "axe.min.js"), "utf8");
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// The WCAG 2.1 A and AA violations on the page as it is shown, one line each.
// The clips worker's own page in its frame is checked by its own tests.
export async function accessibilityProblems(page, where) {
  // Evaluated through the browser's debugging channel, which the page's
  // content-security policy does not govern; the page itself runs no such code.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, iframes: false, resultTypes: ["violations"] });
    return result.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(" ") + " — " + n.failureSummary.replace(/\s+/g, " ")) }));
  }, AXE_TAGS);
  return violations.map((v) => `accessibility (${where}): ${v.id}: ${v.nodes.slice(0, 3).join(" | ")}`);
}

// ---------------------------------------------------------------- fake OpenAI
async function startFake() {
  const proc = spawn(python(), [join(ROOT, "tests", "fakes", "openai_fake.py"), "--port", "0"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const base = await new Promise((resolveBase, reject) => {
    const lines = createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error("the OpenAI fake did not start")), 15000);
    lines.on("line", (line) => {
      const m = line.match(/(http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolveBase(m[1]);
      }
    });
    proc.on("exit", (code) => reject(new Error("the OpenAI fake ended with " + code)));
  });
  const control = async (path, body) => {
    const res = await fetch(base + "/_fake/" + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
    assert.ok(res.ok, "fake control " + path + " failed: " + res.status);
    return res.json();
  };
  return {
    base,
    api: base + "/v1",
    script: (method, path, replies) => control("script", { method, path, replies }),
    state: (state) => control("state", state),
    requests: async (path) => (await control("requests")).requests.filter((r) => !path || r.path === path),
    stop() {
      proc.kill("SIGTERM");
    },
  };
}

// ------------------------------------------------------------------- KELO
async function startKelo(dataDir, env, binary, port) {
  const base = `http://127.0.0.1:${port}`;
  const proc = spawn(binary || keloBinary(), [], {
    env: Object.assign({}, process.env, { KELO_DATA_DIR: dataDir, KELO_PORT: String(port), KELO_HEADLESS: "1" }, env),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  proc.stderr.on("data", (d) => { stderr += d; });
  const deadline = Date.now() + 15000;
  let token = "";
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error("KELO ended with " + proc.exitCode + ": " + stderr);
    try {
      const page = await (await fetch(base + "/")).text();
      const m = page.match(/name="kelo-session" content="([0-9a-f]{64})"/);
      if (m) {
        token = m[1];
        break;
      }
    } catch (_) { /* not listening yet */ }
    await sleep(50);
  }
  if (!token) throw new Error("KELO did not answer: " + stderr);
  const call = async (method, path, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json", "X-KELO-SESSION": token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch (_) { /* plain text */ }
    return { status: res.status, json, text };
  };
  return {
    token,
    dataDir,
    base,
    call,
    file: (name) => join(dataDir, name),
    readJSON(name) {
      const path = join(dataDir, name);
      return existsSync(path) ? JSON.parse(readFileSync(path, "utf8")) : null;
    },
    exited: () => proc.exitCode !== null,
    async stop() {
      if (proc.exitCode !== null) return;
      const ended = new Promise((r) => proc.once("exit", r));
      await call("POST", "/api/quit", {}).catch(() => {});
      const timer = setTimeout(() => proc.kill("SIGKILL"), 8000);
      await ended;
      clearTimeout(timer);
    },
    stderr: () => stderr,
  };
}

// ----------------------------------------------------------------- browser
function watch(page, problems, base) {
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location().url;
    problems.push(msg.text() + (where ? " (" + where.replace(base, "") + ")" : ""));
  });
  page.on("pageerror", (err) => problems.push("uncaught: " + err.message));
}

// ----------------------------------------------------------- the worker
// The processes KELO started for this data folder: the clips worker carries
// the folder in its environment, also while it is still starting.
function startedFor(dataDir) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes("KELO_DESKTOP_PROFILE=" + dataDir)) found.push(Number(pid));
    } catch (_) { /* gone, or not ours to read */ }
  }
  return found;
}

// The clips worker outlives KELO by design. A journey ends the worker its
// KELO started (and no other): through KELO's own restart route while KELO
// runs, and by a signal for one that was still starting or outlived KELO.
async function stopWorker(kelo) {
  if (!startedFor(kelo.dataDir).length) return;
  if (!kelo.exited()) await kelo.call("POST", "/api/clips/restart", { confirm: true }).catch(() => {});
  for (const pid of startedFor(kelo.dataDir)) {
    try {
      process.kill(pid, "SIGTERM");
    } catch (_) { /* ended meanwhile */ }
  }
  await waitFor(() => !startedFor(kelo.dataDir).length, "the clips worker to end", 10000).catch(() => {
    for (const pid of startedFor(kelo.dataDir)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch (_) { /* ended meanwhile */ }
    }
  });
}

/**
 * Starts KELO, the fake and a browser. Options:
 *   key: start KELO with an OpenAI key in use (default true)
 *   native: mark pages as shown in the native window
 *   env: more environment for KELO
 *   binary: the KELO program to start (default the release build)
 *   port: KELO's port (default its usual one)
 *   seed(dataDir): prepares the data directory before KELO starts
 *   init: a script run in every page before its own scripts
 */
export async function startStack(options = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), "kelo-e2e-data-"));
  const profile = mkdtempSync(join(tmpdir(), "kelo-e2e-chromium-"));
  const downloads = mkdtempSync(join(tmpdir(), "kelo-e2e-downloads-"));
  // The user's own folders stay untouched: protection keys, the video
  // engine folder and the worker's clips live in the journey's folder.
  const home = mkdtempSync(join(tmpdir(), "kelo-e2e-home-"));
  if (options.seed) options.seed(dataDir);
  const fake = await startFake();
  const env = Object.assign({
    KELO_OPENAI_BASE_URL: fake.api,
    XDG_DATA_HOME: join(home, "share"),
    KELO_CLIPS_DATA_DIR: join(home, "clips"),
  }, options.env);
  if (options.key !== false) env.OPENAI_API_KEY = TEST_KEY;
  const kelo = await startKelo(dataDir, env, options.binary, options.port || PORT);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KELO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: VIEWPORT,
    acceptDownloads: true,
    downloadsPath: downloads,
  });
  const problems = [];
  // Without a key the studio cannot open, and says so.
  const expected = options.key === false ? [/status of 503 .*\(\/api\/clips\/launch\)/] : [];
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("content-security violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  if (options.native) await context.addInitScript(() => { window.KELO_NATIVE = true; });
  if (options.init) await context.addInitScript(options.init);
  context.on("page", (p) => watch(p, problems, kelo.base));
  for (const p of context.pages()) watch(p, problems, kelo.base);

  const stack = {
    kelo, fake, context, dataDir, downloads,
    base: kelo.base,
    problems,
    // Console errors a journey causes on purpose, such as a refused request.
    expectConsole(pattern) {
      expected.push(pattern);
    },
    async open(path = "/") {
      const page = context.pages()[0] || (await context.newPage());
      await page.goto(kelo.base + path);
      await page.waitForSelector("body[data-ready]");
      return page;
    },
    // Every view a journey shows is checked for accessibility when captured.
    async checkAccessibility(page, where) {
      problems.push(...(await accessibilityProblems(page, where)));
    },
    async screenshot(page, name) {
      mkdirSync(SCREENSHOTS, { recursive: true });
      await page.screenshot({ path: join(SCREENSHOTS, name + ".png") });
      await stack.checkAccessibility(page, name);
    },
    // The view as it looks in the full window, a small one and a narrow one.
    async screenshots(page, name) {
      mkdirSync(SCREENSHOTS, { recursive: true });
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await settled(page);
        await page.screenshot({ path: join(SCREENSHOTS, `${name}-${size.width}.png`) });
        await stack.checkAccessibility(page, `${name} at ${size.width}×${size.height}`);
      }
      await page.setViewportSize(VIEWPORT);
    },
    async close() {
      await context.close().catch(() => {});
      await stopWorker(kelo);
      await kelo.stop();
      fake.stop();
      for (const dir of [profile, downloads, dataDir, home]) rmSync(dir, { recursive: true, force: true });
      const left = problems.filter((p) => !expected.some((re) => re.test(p)) && !NOT_BUILT.test(p));
      assert.deepEqual(left, [], "console errors or content-security violations");
    },
  };
  return stack;
}

// A route whose feature is not part of this build answers 501, and the page
// copes with that; it is not an error of the page.
const NOT_BUILT = /status of 501 \(Not Implemented\)/;

// Skips a journey whose route is not part of this build yet (answered 501).
export async function needsRoute(stack, t, method, path, body) {
  const reply = await stack.kelo.call(method, path, body);
  if (reply.status !== 501) return true;
  t.skip(`${method} ${path} is not part of this build yet`);
  return false;
}

// Answers the page's own question dialog: checks its text, enters a value,
// and confirms (or cancels).
export async function answerDialog(page, { text, value, accept = true } = {}) {
  const dialog = page.locator("#app-dialog[open]");
  await dialog.waitFor();
  if (text !== undefined) assert.equal(await dialog.locator(".ask-text").textContent(), text);
  if (value !== undefined) await dialog.locator("#app-dialog-field").fill(value);
  await dialog.locator(accept ? "#app-dialog-confirm" : '[data-action="app-dialog-cancel"]').click();
  await dialog.waitFor({ state: "hidden" });
}

// Runs a journey with its own stack and always closes it.
export async function journey(options, body) {
  const stack = await startStack(options);
  let failed = true;
  try {
    await body(stack);
    failed = false;
  } finally {
    if (failed) await stack.close().catch(() => {});
    else await stack.close();
  }
}

// ------------------------------------------------------ scripted answers
// A long answer with the Markdown an assistant writes: a heading, emphasis,
// nested lists, inline code, a quote, a table, fenced code, a rule and links.
export const LONG_ANSWER = `## Launch plan for the cat series

Here is a plan that fits **three short videos a week**, with *room* to adjust.

1. **Monday**: film the hook
   - Wide shot of the cat
   - Close-up on the stare
2. **Wednesday**: edit with \`captions on\`
3. **Friday**: publish and review

> Keep every clip under 30 seconds; the first two seconds decide whether people stay.

| Day | Task | Time |
|:--|:--|--:|
| Mon | Film | 2 h |
| Wed | Edit | 3 h |
| Fri | Publish | 30 min |

\`\`\`python
def hook(cat):
    return f"Wait for {cat}…"
\`\`\`

---

Read [the platform guide](https://example.com/guide) before posting.

Sources:
1. [Short-form video study](https://example.org/study)`;

// Server-sent events of the Responses API, as pieces for the fake.
export function sse(events, delay = 0) {
  return events.map((ev) => {
    const data = typeof ev === "string" ? ev : JSON.stringify(ev);
    const text = (typeof ev === "object" && ev.type ? `event: ${ev.type}\n` : "") + `data: ${data}\n\n`;
    return delay ? { delay, data: text } : text;
  });
}

export function message(text, annotations = []) {
  return { type: "message", role: "assistant", content: [{ type: "output_text", text, annotations }] };
}

export function completed(output) {
  return { type: "response.completed", response: { id: "resp_1", status: "completed", output } };
}

// A streamed answer: the text in deltas, then the completed response.
export function streamedAnswer(text, { annotations = [], pieces = 4, delay = 0, before = [] } = {}) {
  const size = Math.ceil(text.length / pieces);
  const deltas = [];
  for (let i = 0; i < text.length; i += size) deltas.push({ type: "response.output_text.delta", delta: text.slice(i, i + size) });
  return {
    status: 200,
    headers: { "Content-Type": "text/event-stream" },
    pieces: sse([{ type: "response.created" }, ...before, ...deltas, completed([message(text, annotations)])], delay),
  };
}

// A streamed response that ends with one function call.
export function streamedToolCall(name, args, callId = "call_1") {
  const call = { type: "function_call", id: "fc_" + callId, call_id: callId, name, arguments: JSON.stringify(args) };
  return {
    status: 200,
    headers: { "Content-Type": "text/event-stream" },
    pieces: sse([{ type: "response.created" }, completed([call])]),
  };
}

// What the page logs when KELO stops under it: refused connections, and the
// studio's launch (started at the page's first view) ended with a refusal.
export const STOPPED_CONSOLE = /ERR_CONNECTION_REFUSED|Failed to fetch|status of 503 .*\/api\/clips\/launch/;

// The page laid out and painted at its current size: two animation frames
// after the resize has reached it.
export async function settled(page) {
  const { width, height } = page.viewportSize();
  await page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [width, height]);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

export async function waitFor(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

// Waits for `check` while a long piece of work moves on: a slower machine
// only makes the wait longer; it fails when `progress()` (a text showing how
// far the work is) stays the same for `stall` ms, or its work is gone.
export async function waitWhileProgressing(check, progress, what, stall = 240000) {
  let last = await progress();
  let since = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    const now = await progress();
    if (now !== last) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since > stall) {
      throw new Error(`waiting for ${what}: no progress past "${now}"`);
    }
    await sleep(200);
  }
}
