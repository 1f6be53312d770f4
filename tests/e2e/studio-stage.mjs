// The clips studio page on its own: the real worker on 127.0.0.1:8765 with
// its OpenAI fake and the platform fake (studio_stage.py), a desktop stand-in
// page on 127.0.0.1:48791 that frames the studio, and Chromium.
//
// As in harness.mjs, console errors, uncaught exceptions and content-security
// violations fail the journey unless it expects them, and every screenshot
// runs axe-core (WCAG 2.1 A and AA) over the page as shown.

import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { ROOT, SCREENSHOTS, VIEWPORT, SMALL_VIEWPORT, NARROW_VIEWPORT, STUDIO, accessibilityProblems } from "./harness.mjs";

export const DESKTOP = "http://127.0.0.1:48791";
export const OTHER = "http://127.0.0.1:48792";
// The desktop's window at full size and small, and the narrowest the studio supports.
export const STUDIO_SIZES = [VIEWPORT, SMALL_VIEWPORT, NARROW_VIEWPORT];

function python() {
  const venv = join(ROOT, ".venv", "bin", "python3");
  return existsSync(venv) ? venv : "python3";
}

async function startStage(home) {
  const proc = spawn(python(), [join(ROOT, "tests", "e2e", "studio_stage.py")], {
    env: Object.assign({}, process.env, {
      KELO_CLIPS_DATA_DIR: join(home, "clips"),
      XDG_DATA_HOME: join(home, "share"),
      KELO_DISABLE_SCHEDULER: "1",
      OPENAI_API_KEY: "sk-proj-" + "kelotest".repeat(6),
      KELO_PORT: "48791",
    }),
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  proc.stderr.on("data", (d) => { stderr += d; });
  const lines = createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on("line", (line) => { const next = waiting.shift(); if (next) next(JSON.parse(line)); });
  const read = () => new Promise((resolve) => waiting.push(resolve));
  const ended = new Promise((resolve) => proc.once("exit", resolve));
  const first = await Promise.race([read(), ended.then((code) => ({ ended: code }))]);
  if (!first.ready) throw new Error("the studio stage did not start: " + stderr);
  let queue = Promise.resolve();
  const send = (command) => {
    const answer = queue.then(() => {
      const reply = read();
      proc.stdin.write(JSON.stringify(command) + "\n");
      return reply;
    });
    queue = answer.catch(() => {});
    return answer;
  };
  return {
    platforms: first.platforms,
    async do(command) {
      const reply = await send(command);
      if (reply.error) throw new Error(reply.error);
      return reply;
    },
    async stop() {
      proc.stdin.end();
      const timer = setTimeout(() => proc.kill("SIGKILL"), 8000);
      await ended;
      clearTimeout(timer);
    },
    stderr: () => stderr,
  };
}

// The desktop stand-in: a page on the desktop's origin that frames the
// studio, records what the studio sends it, and posts what a test asks.
const PARENT_PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Desktop stand-in</title></head>
<body style="margin:0;background:#080c12"><iframe id="studio" title="KELO Clips" style="border:0;width:100vw;height:100vh"></iframe>
<script src="/parent.js"></script></body></html>`;
const PARENT_SCRIPT = `window.got = [];
window.addEventListener("message", (e) => window.got.push({ origin: e.origin, fromFrame: e.source === document.getElementById("studio").contentWindow, data: e.data }));
document.getElementById("studio").src = ${JSON.stringify(STUDIO)} + "/?embedded=1" + location.search.replace(/^\\?/, "&");
window.send = (data) => document.getElementById("studio").contentWindow.postMessage(data, ${JSON.stringify(STUDIO)});`;
// A page of another origin that writes to the studio frame it was given.
const OTHER_PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Other site</title></head><body></body></html>`;

function serve(port, pages) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const page = pages[path];
    if (!page) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": page[0], "Cache-Control": "no-store" }).end(page[1]);
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server)));
}

function watch(page, problems) {
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location().url;
    problems.push(msg.text() + (where ? " (" + where + ")" : ""));
  });
  page.on("pageerror", (err) => problems.push("uncaught: " + err.message));
}

export async function startStudio() {
  const home = mkdtempSync(join(tmpdir(), "kelo-e2e-studio-"));
  const profile = mkdtempSync(join(tmpdir(), "kelo-e2e-chromium-"));
  const downloads = mkdtempSync(join(tmpdir(), "kelo-e2e-downloads-"));
  const stage = await startStage(home);
  const servers = [
    await serve(48791, { "/": ["text/html", PARENT_PAGE], "/parent.js": ["text/javascript", PARENT_SCRIPT] }),
    await serve(48792, { "/": ["text/html", OTHER_PAGE] }),
  ];
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KELO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Sign-in pages of the platform fake carry the test authority's certificate.
    ignoreHTTPSErrors: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    viewport: VIEWPORT,
    acceptDownloads: true,
    downloadsPath: downloads,
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: STUDIO });
  const problems = [];
  const expected = [];
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("content-security violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  context.on("page", (p) => watch(p, problems));
  for (const p of context.pages()) watch(p, problems);

  let token = "";
  const studio = {
    stage, context, problems,
    // A call to the worker as the desktop program makes it: no Origin, the
    // token read from the studio page.
    async call(method, path, body) {
      if (!token) token = (await (await fetch(STUDIO + "/")).text()).match(/name="kelo-csrf" content="([^"]+)"/)[1];
      const res = await fetch(STUDIO + path, {
        method, headers: { "Content-Type": "application/json", "x-kelo-csrf": token },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, json: await res.json().catch(() => null) };
    },
    // Console errors a journey causes on purpose, such as a refused request.
    expectConsole(pattern) {
      expected.push(pattern);
    },
    async open(path = "/") {
      const page = context.pages()[0] || (await context.newPage());
      await page.goto(STUDIO + path);
      await page.waitForSelector("body[data-ready]");
      return page;
    },
    // The studio inside the desktop stand-in; `query` is added to the studio's address.
    async framed(query = "") {
      const page = context.pages()[0] || (await context.newPage());
      await page.goto(DESKTOP + "/" + (query ? "?" + query : ""));
      const frame = await waitForFrame(page);
      await frame.waitForSelector("body[data-ready]");
      return { page, frame };
    },
    async screenshots(page, name) {
      mkdirSync(SCREENSHOTS, { recursive: true });
      for (const size of STUDIO_SIZES) {
        await page.setViewportSize(size);
        await page.waitForTimeout(150);
        await page.screenshot({ path: join(SCREENSHOTS, `studio-${name}-${size.width}.png`) });
        problems.push(...(await accessibilityProblems(page, `studio ${name} at ${size.width}×${size.height}`)));
      }
      await page.setViewportSize(VIEWPORT);
    },
    async close() {
      await context.close().catch(() => {});
      for (const server of servers) await new Promise((r) => server.close(r));
      await stage.stop();
      for (const dir of [profile, downloads, home]) rmSync(dir, { recursive: true, force: true });
      const left = problems.filter((p) => !expected.some((re) => re.test(p)));
      assert.deepEqual(left, [], "console errors or content-security violations");
    },
  };
  return studio;
}

async function waitForFrame(page) {
  const end = Date.now() + 10000;
  for (;;) {
    const frame = page.frames().find((f) => f.url().startsWith(STUDIO));
    if (frame) return frame;
    if (Date.now() > end) throw new Error("the studio frame did not load");
    await page.waitForTimeout(50);
  }
}

// Runs a journey with its own studio and always closes it.
export async function studioJourney(body) {
  const studio = await startStudio();
  let failed = true;
  try {
    await body(studio);
    failed = false;
  } finally {
    if (failed) await studio.close().catch(() => {});
    else await studio.close();
  }
}

// Whether the worker serves a GET route in this build (a route it does not
// know answers the framework's own "Not Found").
export async function served(path) {
  const res = await fetch(STUDIO + path);
  if (res.status !== 404) return true;
  const body = await res.json().catch(() => ({}));
  return body.detail !== "Not Found";
}
