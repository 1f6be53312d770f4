// The clips studio frame with the real clips worker: the studio's page in
// the frame, the window messages both ways (only the studio's own window at
// its origin is heard), and a worker that cannot be launched.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { journey, waitFor, BASE, ROOT, STUDIO } from "./harness.mjs";

const DRAFT = "0123456789abcdef0123";

async function studioFrame(page) {
  await page.locator("#studio iframe:not(.loading)").waitFor({ timeout: 20000 });
  const frame = page.frames().find((f) => f.url().startsWith(STUDIO));
  // What the studio page receives from the desktop page.
  await frame.evaluate(() => {
    window.__got = [];
    window.addEventListener("message", (e) => window.__got.push({ origin: e.origin, data: e.data }));
  });
  return frame;
}

const received = (frame) => frame.evaluate(() => window.__got.splice(0));
const fromStudio = (frame, data) => frame.evaluate((d) => window.parent.postMessage(d, "*"), data);

test("the studio frame shows the worker's page and speaks only the messages both pages define", async () => {
  await journey({ native: true }, async (s) => {
    // The studio acts on what it hears: the made-up draft is not found, and
    // the daily plan may not be served by this build of the worker.
    s.expectConsole(/status of 404 .*\/api\/(drafts\/0123456789abcdef0123|daily)\)$/);
    const page = await s.open();
    const external = [];
    await page.route("**/api/open-external", async (route) => {
      external.push(JSON.parse(route.request().postData()).url);
      await route.fulfill({ json: { ok: true } });
    });
    const frame = await studioFrame(page);
    const iframe = page.locator("#studio iframe");
    assert.equal(await iframe.getAttribute("src"), STUDIO + "/?embedded=1");
    assert.equal(await iframe.getAttribute("title"), "KELO Clips");
    assert.equal(await frame.locator("h1").textContent(), "KELO Clips");
    assert.equal(await page.locator("#studio-panel").count(), 0, "the frame replaced the opening panel");
    await s.screenshots(page, "clips");

    // The studio asks for workspace find.
    await fromStudio(frame, { type: "kelo.findWorkspace" });
    await page.locator("#workspace-find[open]").waitFor();
    await page.keyboard.press("Escape");

    // Nothing else is heard: the page's own window, a forged origin on
    // another window, and messages the studio never sends.
    await page.evaluate(() => window.postMessage({ type: "kelo.findWorkspace" }, "*"));
    await page.evaluate((origin) => window.dispatchEvent(new MessageEvent("message",
      { data: { type: "kelo.backProjects" }, origin, source: window })), STUDIO);
    await fromStudio(frame, { type: "kelo.ask", prompt: "Write my caption", selection: { clip: 1 } });
    await fromStudio(frame, { type: "kelo.selection", selection: { clip: 1 } });
    await page.waitForTimeout(400);
    assert.equal(await page.locator("#workspace-find[open]").count(), 0);
    assert.equal(await page.locator("#breadcrumb").textContent(), "KELO CLIPS");
    assert.equal(await page.evaluate(async () => (await import("/app.js")).Kelo.state.selection), null);

    // A projects-workspace tab opens the creative view at its own section.
    await page.evaluate(async () => {
      const K = (await import("/app.js")).Kelo;
      K.state.projects.unshift({ id: "p1", name: "Cats", note: "Loud cats", created: new Date().toISOString() });
      K.state.projectId = "p1";
    });
    await received(frame);
    await fromStudio(frame, { type: "kelo.openProjects", hash: "#daily" });
    await page.waitForFunction(() => document.getElementById("breadcrumb").textContent === "PROJECTS / CREATIVE STUDIO");
    let got = await waitFor(async () => (await frame.evaluate(() => window.__got.length)) && received(frame), "the workspace message");
    assert.deepEqual(got, [{
      origin: BASE,
      data: { type: "kelo.workspace", workspace: "projects", hash: "#daily", project: { id: "p1", name: "Cats", note: "Loud cats", created: got[0].data.project.created } },
    }]);
    await fromStudio(frame, { type: "kelo.backProjects" });
    await page.waitForFunction(() => document.getElementById("breadcrumb").textContent === "PROJECTS");

    // Ctrl+K asks the studio for a new source.
    await page.keyboard.press("Control+k");
    await page.waitForFunction(() => document.getElementById("breadcrumb").textContent === "KELO CLIPS");
    got = await waitFor(async () => {
      const list = await frame.evaluate(() => window.__got.slice());
      return list.some((m) => m.data.type === "kelo.newSource") && received(frame);
    }, "the new-source message");
    assert.deepEqual(got.map((m) => m.data.type), ["kelo.workspace", "kelo.newSource"]);
    assert.deepEqual(got[0].data, { type: "kelo.workspace", workspace: "clips", hash: "#create", project: got[0].data.project });

    // A sign-in link from the studio opens outside the window.
    await fromStudio(frame, { type: "kelo.openExternal", url: "https://accounts.example.com/o/auth?x=1" });
    await waitFor(() => external.length === 1, "the external link");
    assert.deepEqual(external, ["https://accounts.example.com/o/auth?x=1"]);

    // A draft review is asked for until the studio says it is open.
    await page.evaluate(async () => (await import("/app.js")).Kelo.studio.openDraftReview("0123456789ABCDEF0123"));
    await page.evaluate(async (id) => (await import("/app.js")).Kelo.studio.openDraftReview(id), DRAFT);
    got = await waitFor(async () => {
      const list = await frame.evaluate(() => window.__got.slice());
      return list.some((m) => m.data.type === "kelo.reviewDraft") && received(frame);
    }, "the review request");
    assert.deepEqual(got.map((m) => m.data.type), ["kelo.workspace", "kelo.reviewDraft"]);
    assert.deepEqual(got[1].data, { type: "kelo.reviewDraft", id: DRAFT });
    // While it is pending, the studio is opened at the draft; once the studio
    // says it is open, no longer.
    const reopen = async () => {
      await page.evaluate(async () => (await import("/app.js")).Kelo.actions["launch-clips"]());
      await page.locator("#studio iframe:not(.loading)").waitFor();
      return page.locator("#studio iframe").getAttribute("src");
    };
    const atDraft = STUDIO + "/?embedded=1&draft=" + DRAFT;
    assert.equal(await reopen(), atDraft);
    // The same frame element navigates: wait until it shows the new address.
    const reopened = await waitFor(() => page.frames().find((f) => f.url() === atDraft), "the reopened studio");
    await reopened.waitForLoadState("load");
    await fromStudio(reopened, { type: "kelo.reviewOpened", id: DRAFT });
    await page.waitForTimeout(200);
    assert.equal(await reopen(), STUDIO + "/?embedded=1");
  });
});

test("with KELO on another port the studio is still framed and heard", async () => {
  await journey({ port: 48800 }, async (s) => {
    const page = await s.open();
    const frame = await studioFrame(page);
    assert.equal(await frame.locator("h1").textContent(), "KELO Clips");
    await fromStudio(frame, { type: "kelo.backProjects" });
    await page.waitForFunction(() => document.getElementById("breadcrumb").textContent === "PROJECTS");
    await page.click('#side [data-view="clips"]');
    const got = await waitFor(async () => (await frame.evaluate(() => window.__got.length)) && received(frame), "the workspace message");
    assert.deepEqual(got.map((m) => [m.origin, m.data.type]), [["http://127.0.0.1:48800", "kelo.workspace"]]);
  });
});

test("a launch reply naming another address opens no frame", async () => {
  await journey({}, async (s) => {
    let release;
    const held = new Promise((r) => { release = r; });
    await s.context.route("**/api/clips/launch", async (route) => {
      await held;
      await route.fulfill({ json: { url: "http://127.0.0.1:8766", status: "running" } });
    });
    const page = await s.open();
    assert.equal(await page.locator("#clips-state").textContent(), "Starting your studio…");
    assert.equal(await page.locator("#clips-heading").textContent(), "Opening…");
    await s.screenshots(page, "clips-opening");
    release();
    await page.waitForFunction(() => document.getElementById("clips-state").textContent === "Unexpected studio address.");
    assert.equal(await page.locator("#clips-heading").textContent(), "Studio unavailable");
    assert.equal(await page.locator("#studio iframe").count(), 0);
  });
});

// A KELO program folder whose worker cannot be launched: the only Python on
// the search path fails the import check and cannot build an environment.
function brokenProgram() {
  const root = mkdtempSync(join(tmpdir(), "kelo-e2e-program-"));
  const program = join(root, "program");
  const worker = join(program, "clips-worker");
  const tools = join(root, "tools");
  mkdirSync(worker, { recursive: true });
  mkdirSync(tools);
  copyFileSync(process.env.KELO_BIN || join(ROOT, "build", "release", "KELO"), join(program, "KELO"));
  writeFileSync(join(worker, "server.py"), "app = None\n");
  writeFileSync(join(worker, "requirements.txt"), "fastapi\n");
  for (const tool of ["ffmpeg", "ffprobe"]) symlinkSync("/usr/bin/" + tool, join(tools, tool));
  writeFileSync(join(tools, "python3"), `#!/bin/sh
case "$*" in
  *calcsize*) echo '{"major": 3, "minor": 12, "bits": 64}';;
  *"-m venv"*) /bin/sleep 2; echo "The virtual environment was not created: ensurepip is not available." >&2; exit 1;;
  *) echo "ModuleNotFoundError: No module named 'fastapi'" >&2; exit 1;;
esac
`, { mode: 0o755 });
  return { root, binary: join(program, "KELO"), path: tools };
}

test("a worker that cannot be launched shows Studio unavailable, and a repair shows its progress", async () => {
  const broken = brokenProgram();
  try {
    await journey({ binary: broken.binary, env: { PATH: broken.path } }, async (s) => {
      const page = await s.open();
      const seen = new Set();
      await waitFor(async () => {
        seen.add(await page.locator("#clips-state").textContent().catch(() => ""));
        return (await page.locator("#clips-heading").textContent()) === "Studio unavailable";
      }, "the launch to fail", 30000);
      assert.ok(seen.has("Creating a fresh private video workspace…"), "the set-up's steps were shown: " + [...seen].join(" | "));
      assert.equal(await page.locator("#clips-state").textContent(),
        "Creating the Python workspace failed. Open Setup details below for the exact error, then choose Repair video tools.");
      assert.equal(await page.locator("#clips-label").textContent(), "Needs attention");
      const shown = await page.locator(".studio-actions button:not([hidden])").allTextContents();
      assert.deepEqual(shown, ["Try again", "Repair tools"]);
      assert.equal(await page.locator("#clips-diagnostics").textContent(),
        "Creating the Python workspace\nThe virtual environment was not created: ensurepip is not available.");
      await page.click("#clips-details summary");
      await s.screenshots(page, "clips-unavailable");

      // Repair from Settings: the KELO Clips row follows the job.
      await page.click('#side [data-view="settings"]');
      await page.click('.readiness-panel [data-action="clips-setup"]');
      await page.waitForFunction(() => document.getElementById("row-clips-tag").textContent === "WORKING");
      assert.match(await page.locator("#row-clips-line").textContent(), /…$/);
      await page.locator(".readiness-panel").scrollIntoViewIfNeeded();
      await s.screenshots(page, "settings-repairing");
      await page.waitForFunction(() => document.getElementById("row-clips-tag").textContent === "CHECK", null, { timeout: 20000 });
      assert.equal(await page.locator("#row-clips-line").textContent(),
        "Creating the Python workspace failed. Open Setup details below for the exact error, then choose Repair video tools.");
      assert.equal(await page.locator("#row-clips-details").isHidden(), false);
    });
  } finally {
    rmSync(broken.root, { recursive: true, force: true });
  }
});
