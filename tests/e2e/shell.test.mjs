// The page shell: first start, the workspace mirror, a damaged workspace file,
// the last save before the page closes, and the native window chrome.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { journey, waitFor, answerDialog, BASE, ROOT } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("first start on an empty data folder pushes the local workspace and shows the studio", async () => {
  await journey({}, async (s) => {
    // A conversation the page kept from an earlier run, before any server copy existed.
    const kept = { id: "kept-1", title: "Kept in the browser", created: "2026-01-02T08:00:00.000Z", messages: [] };
    const blank = await s.context.newPage();
    await blank.goto(BASE + "/api/status");
    await blank.evaluate((chat) => localStorage.setItem("kelo_studio_v1", JSON.stringify({ chats: [chat], projects: [] })), kept);
    await blank.close();
    const page = await s.open();
    // The page's modules share nothing through the window object.
    assert.deepEqual(await page.evaluate(() => Object.keys(window).filter((k) => /^Kelo/.test(k))), []);
    assert.equal(await page.locator("#window-chrome").isHidden(), true);
    assert.equal(await page.locator("#breadcrumb").textContent(), "KELO CLIPS");
    assert.equal(await page.locator(".nav-item.active").textContent(), "KELO Clips");
    assert.equal(await page.locator("#runtime-label").textContent(), "LOCAL DESKTOP");
    await page.waitForFunction(() => document.getElementById("top-status").textContent !== "OpenAI not connected");
    assert.equal(await page.locator("#top-status").textContent(), "OpenAI key saved · test it");
    // A key tested elsewhere shows once the window has the focus again.
    const tested = await s.kelo.call("POST", "/api/openai/test", {});
    assert.equal(tested.status, 200, tested.text);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => document.getElementById("top-status").textContent === "OpenAI verified");
    assert.match(await page.locator("#top-status").getAttribute("class"), /\bready\b/);
    const ws = await waitFor(() => s.kelo.readJSON("workspace.json"), "the first save");
    assert.deepEqual(ws.chats, [kept]);
    assert.equal(ws.mode, "assistant");
    await s.screenshot(page, "clips");

    // Every view of the shell opens from the sidebar.
    for (const [view, crumb] of [["projects", "PROJECTS"], ["agents", "AI TASKS"], ["settings", "SETTINGS"]]) {
      await page.click(`#side [data-view="${view}"]`);
      assert.equal(await page.locator("#breadcrumb").textContent(), crumb);
    }
    await page.click("#collapse");
    assert.ok(await page.evaluate(() => document.body.classList.contains("compact")));
    await s.screenshot(page, "compact-sidebar");
    await page.reload();
    await page.waitForSelector("body[data-ready]");
    assert.ok(await page.evaluate(() => document.body.classList.contains("compact")), "the sidebar choice is kept");
  });
});

test("ten quick edits make one save, and edits during a save wait for it", async () => {
  await journey({}, async (s) => {
    const page = await s.open();
    await waitFor(() => s.kelo.readJSON("workspace.json"), "the first save");
    let open = 0;
    let most = 0;
    const bodies = [];
    await page.route("**/api/workspace", async (route) => {
      if (route.request().method() !== "PUT") return route.continue();
      open += 1;
      most = Math.max(most, open);
      bodies.push(JSON.parse(route.request().postData()));
      await sleep(700);
      const response = await route.fetch();
      open -= 1;
      await route.fulfill({ response });
    });
    await page.click('#side [data-view="projects"]');
    await page.click('[data-action="new-chat"]');
    await sleep(50);
    const countBefore = bodies.length;
    await page.evaluate(() => {
      const select = document.getElementById("chat-mode");
      const modes = ["code", "creator", "planner", "research", "assistant"];
      for (let i = 0; i < 10; i++) {
        select.value = modes[i % modes.length];
        select.dispatchEvent(new Event("change", { bubbles: true }));
      }
    });
    await waitFor(() => bodies.length > countBefore, "the save");
    assert.equal(bodies.length, countBefore + 1, "ten edits within the delay make one save");
    assert.equal(bodies.at(-1).mode, "assistant");
    // Two more edits while that save is still running.
    await page.selectOption("#chat-mode", "code");
    await sleep(400);
    await page.selectOption("#chat-mode", "research");
    await waitFor(() => open === 0 && bodies.length >= countBefore + 2 && bodies.at(-1).mode === "research", "the later save", 8000);
    assert.equal(most, 1, "never two saves at once");
    await waitFor(() => s.kelo.readJSON("workspace.json").mode === "research", "the stored mode");
  });
});

test("a damaged workspace file gives a message and is never overwritten", async () => {
  const damaged = '{"chats": [ this is not json';
  await journey({ seed: (dir) => writeFileSync(join(dir, "workspace.json"), damaged) }, async (s) => {
    s.expectConsole(/status of 500/);
    const page = await s.open();
    await page.waitForFunction(() => document.getElementById("toast").textContent.includes("Saved workspace could not be read"));
    assert.equal(await page.locator("#toast").textContent(), "Saved workspace could not be read. Your file has been preserved.");
    // The page keeps working from local storage.
    await page.click('#side [data-view="projects"]');
    await page.click('[data-action="project-new"]');
    await answerDialog(page, { value: "Kept locally" });
    await page.locator(".project-card h3", { hasText: "Kept locally" }).waitFor();
    await sleep(800);
    assert.equal(readFileSync(s.kelo.file("workspace.json"), "utf8"), damaged);
  });
});

test("the last edit before the page closes reaches the server, even when too large for a closing request", async () => {
  await journey({}, async (s) => {
    let page = await s.open();
    await waitFor(() => s.kelo.readJSON("workspace.json"), "the first save");
    await page.click('#side [data-view="projects"]');
    // An edit made just before the page goes, within the save delay, is sent as it closes.
    await page.click('[data-action="project-new"]');
    await answerDialog(page, { value: "Quick" });
    await page.close();
    await waitFor(() => (s.kelo.readJSON("workspace.json").projects || []).some((p) => p.name === "Quick"), "the closing save");
    page = await s.context.newPage();
    await page.goto(BASE + "/");
    await page.waitForSelector("body[data-ready]");
    await page.click('#side [data-view="projects"]');
    // A note larger than a request that may outlive the page can carry.
    const note = "n".repeat(15000);
    for (const name of ["One", "Two", "Three", "Four"]) {
      await page.click('[data-action="project-new"]');
      await answerDialog(page, { value: name });
    }
    await waitFor(() => (s.kelo.readJSON("workspace.json").projects || []).length === 5, "five projects saved");
    // Every save fails from here on, also those sent while the page closes:
    // the browser is offline, so no request can slip out as the page goes.
    await s.context.setOffline(true);
    for (let i = 0; i < 5; i++) {
      await page.locator('[data-action="project-notes"]').nth(i).click();
      await answerDialog(page, { value: note });
    }
    // The page goes before any save of the notes got through (once the last
    // note's dialog has been answered).
    await waitFor(
      () => page.evaluate(async () => (await import("/app.js")).Kelo.state.projects.filter((p) => p.note).length === 5),
      "the five notes in the page");
    await page.close();
    assert.ok(!(s.kelo.readJSON("workspace.json").projects || []).some((p) => p.note), "no note was saved yet");
    await s.context.setOffline(false);
    page = await s.context.newPage();
    await page.goto(BASE + "/");
    await page.waitForSelector("body[data-ready]");
    await waitFor(() => {
      const ws = s.kelo.readJSON("workspace.json");
      return ws.projects.length === 5 && ws.projects.every((p) => p.note === note);
    }, "the notes saved after the restart");
    s.expectConsole(/ERR_INTERNET_DISCONNECTED|ERR_FAILED|status of/);
  });
});

test("a poll never takes the server's projects over an edit on its way", async () => {
  await journey({}, async (s) => {
    const page = await s.open();
    await waitFor(() => s.kelo.readJSON("workspace.json"), "the first save");
    await page.click('#side [data-view="projects"]');
    // Hold the read of the poll until an edit has been made.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/api/workspace", async (route) => {
      if (route.request().method() === "GET") await held;
      await route.continue();
    });
    const polled = page.evaluate(async () => (await import("/app.js")).Kelo.refreshProjects());
    await sleep(100);
    await page.click('[data-action="project-new"]');
    await answerDialog(page, { value: "Made during the poll" });
    release();
    assert.equal(await polled, false);
    assert.equal(await page.locator(".project-card h3").first().textContent(), "Made during the poll");
    await waitFor(() => (s.kelo.readJSON("workspace.json").projects || []).length === 1, "the project saved");
  });
});

test("the native window chrome sends window actions", async () => {
  await journey({ native: true }, async (s) => {
    s.expectConsole(/status of 400/);
    const page = await s.open();
    assert.equal(await page.locator("#window-chrome").isVisible(), true);
    assert.ok(await page.evaluate(() => document.body.classList.contains("native-window")));
    const sent = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/window")) sent.push(JSON.parse(r.postData()).action);
    });
    for (const action of ["minimize", "maximize", "close"]) await page.click(`[data-window="${action}"]`);
    await page.mouse.move(300, 12);
    await page.mouse.down();
    await page.mouse.up();
    await page.dblclick("#window-drag");
    await waitFor(() => sent.length >= 6, "six window requests");
    assert.deepEqual(sent, ["minimize", "maximize", "close", "drag", "drag", "maximize"]);
    const box = await page.locator("#window-chrome").boundingBox();
    assert.equal(box.height, 25);

    // The guard's plain-text refusal (as after KELO restarted under an open
    // page) tells the user what helps.
    s.expectConsole(/status of 403/);
    await page.route("**/api/window", (route) =>
      route.continue({ headers: Object.assign({}, route.request().headers(), { "x-kelo-session": "0".repeat(64) }) }));
    await page.click('[data-window="minimize"]');
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Session rejected. Reload this page to continue.");
    await s.screenshot(page, "native-chrome");
  });
});

test("the page opened from another host is a preview that calls nothing", async () => {
  await journey({}, async (s) => {
    // The same files, served from a host name that is not the local service.
    const preview = "http://kelo-preview.test";
    const calls = [];
    const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".ico": "image/x-icon" };
    const page = await s.context.newPage();
    await page.route(preview + "/**", async (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path.startsWith("/api/")) calls.push(path);
      // The page's third-party module comes from its npm package, and its style
      // sheet starts with the shared design tokens, as KELO embeds them.
      const web = join(ROOT, "desktop", "web");
      const file = path === "/vendor/marked.js" ? join(web, "vendor", "node_modules", "marked", "lib", "marked.esm.js")
        : join(web, path === "/" ? "index.html" : path.slice(1));
      const tokens = path === "/styles.css" ? [readFileSync(join(ROOT, "clips-worker", "static", "studio", "tokens.css"))] : [];
      try {
        await route.fulfill({ body: Buffer.concat([...tokens, readFileSync(file)]), contentType: types[file.slice(file.lastIndexOf("."))] });
      } catch (_) {
        await route.fulfill({ status: 404, body: "" });
      }
    });
    await page.goto(preview + "/");
    await page.waitForSelector("body[data-ready]");
    assert.ok(await page.evaluate(() => document.body.classList.contains("preview")));
    assert.equal(await page.locator("#runtime-label").textContent(), "WEBSITE PREVIEW");
    assert.equal(await page.evaluate(async () => (await import("/app.js")).Kelo.request("/api/status").catch((e) => e.message)),
      "This is a website preview. Download the Linux app for OpenAI chat and local video processing.");
    // The studio cannot open in a preview, and says why.
    assert.equal(await page.locator("#clips-state").textContent(),
      "This is a website preview. Download the Linux app for OpenAI chat and local video processing.");
    assert.equal(await page.locator("#clips-heading").textContent(), "Studio unavailable");
    // Projects still work, kept in the browser only.
    await page.click('#side [data-view="projects"]');
    await page.click('[data-action="project-new"]');
    await answerDialog(page, { value: "Preview idea" });
    await page.locator(".project-card h3", { hasText: "Preview idea" }).waitFor();
    await page.click('[data-action="new-chat"]');
    assert.equal(await page.locator(".footnote").textContent(), "Interactive preview · Install KELO to use AI and voice.");
    await page.waitForTimeout(500);
    assert.deepEqual(calls, [], "the preview calls no server route");
    assert.equal(s.kelo.readJSON("workspace.json"), null);
    await page.close();
  });
});

test("every view fits both a large and a small window without sideways scrolling", async () => {
  await journey({}, async (s) => {
    const made = await s.kelo.call("POST", "/api/tasks", {
      name: "Weekly content plan", prompt: "Plan the week.", mode: "planner", model: "gpt-5-mini", schedule: "manual",
      intervalMinutes: 1440, nextRun: "0001-01-01T00:00:00Z", enabled: false, maxRuns: 10,
    });
    assert.equal(made.status, 201, made.text);
    const page = await s.open();
    await page.locator("#studio iframe:not(.loading)").waitFor({ timeout: 20000 });
    await page.evaluate(async () => {
      const K = (await import("/app.js")).Kelo;
      K.state.projects.unshift({ id: "p1", name: "Cat reactions", note: "Loud cats, quick cuts.", created: new Date().toISOString() });
      K.state.chats.unshift({
        id: "c1", title: "Hooks for the cat series", created: new Date().toISOString(),
        messages: [{ role: "user", content: "Three hooks?" }, { role: "assistant", content: "1. **Wait for it**\n2. The stare\n3. Gravity wins" }],
      });
      K.state.active = "c1";
      K.save();
    });
    for (const view of ["clips", "creative", "projects", "chat", "agents", "settings"]) {
      await page.evaluate(async (v) => (await import("/app.js")).Kelo.layout(v), view);
      await s.screenshots(page, "view-" + view);
      await page.setViewportSize({ width: 1024, height: 700 });
      const overflow = await page.evaluate(() => {
        const main = document.getElementById("main");
        return [document.scrollingElement.scrollWidth - window.innerWidth, main.hidden ? 0 : main.scrollWidth - main.clientWidth];
      });
      assert.deepEqual(overflow.map((n) => n > 1), [false, false], view + " scrolls sideways: " + overflow);
      await page.setViewportSize({ width: 1500, height: 940 });
    }
  });
});
