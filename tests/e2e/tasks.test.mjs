// The AI tasks view against the real task runner and the fake OpenAI: tasks
// from examples, runs started, finished and stopped, the editor's checks,
// pausing, export and a task store that could not be read.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { journey, waitFor, message } from "./harness.mjs";

const RESPONSES = "/v1/responses";
const UNREADABLE = "Task storage could not be read. The original file has been preserved. Restore a backup before scheduling more work.";

const toastIs = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
const clearToast = (page) => page.evaluate(() => { document.getElementById("toast").textContent = ""; });

function answer(text, delay = 0) {
  return {
    delay,
    body: { id: "resp_task", object: "response", status: "completed", model: "gpt-5-mini", output: [message(text)], usage: { input_tokens: 1, output_tokens: 1 } },
  };
}

async function openTasks(page) {
  await page.click('#side [data-view="agents"]');
  await page.getByText("A little less busywork.").waitFor();
}

function card(page, name) {
  return page.locator(".task-card", { has: page.locator("h3", { hasText: name }) });
}

function localField(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

test("a task from an example runs, shows its result, and stops when asked", async () => {
  await journey({}, async (s) => {
    const page = await s.open();
    await openTasks(page);
    await page.getByText("Your first automation starts here.").waitFor();
    await s.screenshots(page, "tasks-empty");

    await page.click('[data-action="task-new"]');
    assert.equal(await page.locator("#task-heading").textContent(), "Create a repeatable workflow");
    await page.selectOption("#task-example", { label: "Fresh clip ideas" });
    assert.equal(await page.inputValue("#task-name"), "Fresh clip ideas");
    assert.match(await page.inputValue("#task-prompt"), /^Using my project context, create three short-form video concepts\./);
    assert.equal(await page.inputValue("#task-mode"), "creator");
    await page.fill("#task-max", "5");
    await s.screenshots(page, "task-editor");
    await page.click("#task-save");
    await toastIs(page, "Task saved.");
    const c = card(page, "Fresh clip ideas");
    assert.equal(await c.locator(".tag").textContent(), "MANUAL");
    assert.match(await c.locator(".task-meta").last().textContent(), /^Manual · 0\/5 runs$/);

    // Run now: running, then the result.
    await s.fake.script("POST", RESPONSES, [answer("Three ideas: **hook** first.", 2.5)]);
    await c.locator('[data-action="task-run"]').click();
    await toastIs(page, "KELO is working. The result will appear in activity.");
    await page.waitForFunction(() => document.querySelector(".task-card .tag").textContent === "RUNNING");
    assert.equal(await page.locator(".banner strong").textContent(), "Working on Fresh clip ideas");
    assert.equal(await c.locator('[data-action="task-delete"]').isDisabled(), true, "a running task cannot be deleted");
    assert.equal(await page.locator(".run-card .run-body").first().textContent(), "KELO is working…");
    await s.screenshots(page, "tasks-running");
    await page.locator(".run-card .run-status", { hasText: "completed" }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator(".run-card .prose strong").first().textContent(), "hook");
    assert.equal(await c.locator(".tag").textContent(), "MANUAL");
    assert.match(await c.locator(".task-last").textContent(), /^Last run: completed · /);

    // Stop: the run ends cancelled.
    await s.fake.script("POST", RESPONSES, [answer("Too late.", 30)]);
    await clearToast(page);
    await c.locator('[data-action="task-run"]').click();
    await c.locator('[data-action="task-stop"]').click();
    await toastIs(page, "Stopping task…");
    await page.locator(".run-card .run-status", { hasText: "cancelled" }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator(".run-card.cancelled .msg-error").textContent(), "context canceled");
    assert.equal(await page.locator(".run-card").count(), 2);
    await s.screenshots(page, "tasks");

    // Deleting keeps the history.
    page.once("dialog", (d) => {
      assert.equal(d.message(), "Delete this task? Its run history will stay available.");
      d.accept();
    });
    await c.locator('[data-action="task-delete"]').click();
    await page.getByText("Your first automation starts here.").waitFor();
    assert.equal(await page.locator(".run-card").count(), 2);

    const [download] = await Promise.all([page.waitForEvent("download"), page.click('[data-action="tasks-export"]')]);
    assert.equal(download.suggestedFilename(), "KELO-task-history.json");
    const exported = readFileSync(await download.path(), "utf8");
    assert.deepEqual(Object.keys(JSON.parse(exported)), ["tasks", "runs"]);
    assert.ok(exported.startsWith('{\n  "tasks": []'), "indented by two spaces");
  });
});

test("the editor refuses what the service refuses, with its words, and accepts what it accepts", async () => {
  await journey({}, async (s) => {
    const page = await s.open();
    await openTasks(page);
    const posts = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/tasks") && r.method() === "POST") posts.push(r);
    });
    const yesterday = localField(Date.now() - 86400000);
    const cases = [
      ["a name of 51 two-byte letters", { "#task-name": "é".repeat(51) }],
      ["instructions one byte too long", { "#task-prompt": "x".repeat(15001) }],
      ["a context of 24,001 two-byte letters", { "#task-context": "ü".repeat(24001) }],
      ["no run limit", { "#task-max": "0" }],
      ["an hourly limit under one hour", { "#task-schedule": "interval", "#task-every": "59" }],
      ["a one-time run in the past", { "#task-schedule": "once", "#task-next": yesterday, "#task-enabled": true }],
    ];
    for (const [what, fields] of cases) {
      await page.click('[data-action="task-new"]');
      await page.fill("#task-name", "Checked");
      await page.fill("#task-prompt", "Plan the week.");
      for (const [sel, value] of Object.entries(fields)) {
        if (value === true) await page.check(sel);
        else if (sel === "#task-schedule") await page.selectOption(sel, value);
        else await page.fill(sel, value);
      }
      const body = await page.evaluate(() => ({
        name: document.getElementById("task-name").value,
        prompt: document.getElementById("task-prompt").value,
        context: document.getElementById("task-context").value,
        mode: document.getElementById("task-mode").value,
        model: document.getElementById("task-model").value,
        schedule: document.getElementById("task-schedule").value,
        intervalMinutes: Number(document.getElementById("task-every").value),
        nextRun: new Date(document.getElementById("task-next").value).toISOString(),
        maxRuns: Number(document.getElementById("task-max").value),
        enabled: document.getElementById("task-enabled").checked,
      }));
      await clearToast(page);
      await page.click("#task-save");
      await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
      const shown = await page.locator("#toast").textContent();
      // The service, sent the same task, says the same.
      const served = await s.kelo.call("POST", "/api/tasks", body);
      assert.equal(served.status, 400, what);
      assert.equal(shown, served.json.error, what);
      assert.equal(await page.locator("#task-dialog").getAttribute("open"), "", "the editor stays open: " + what);
      await page.click('#task-dialog [data-action="task-cancel"]');
    }
    assert.equal(posts.length, 0, "nothing the service would refuse was sent");

    // At every limit, counted in bytes, the task is saved.
    await page.click('[data-action="task-new"]');
    await page.fill("#task-name", "é".repeat(50));
    await page.fill("#task-prompt", "😀".repeat(3750));
    await page.fill("#task-context", "ü".repeat(24000));
    assert.equal(await page.locator("#task-prompt-count").textContent(), "15,000 / 15,000 bytes");
    await page.click("#task-save");
    await toastIs(page, "Task saved.");
    assert.equal(posts.length, 1);
    const stored = s.kelo.readJSON("tasks.json").tasks.find((t) => t.name === "é".repeat(50));
    assert.equal(stored.prompt, "😀".repeat(3750));
  });
});

test("a recurring task pauses and resumes one minute ahead when its time has passed", async () => {
  await journey({}, async (s) => {
    const made = await s.kelo.call("POST", "/api/tasks", {
      name: "Daily digest", prompt: "Summarise.", mode: "planner", model: "gpt-5-mini", schedule: "interval",
      intervalMinutes: 1440, nextRun: new Date(Date.now() - 86400000).toISOString(), enabled: false, maxRuns: 10,
    });
    assert.equal(made.status, 201, made.text);
    const page = await s.open();
    await openTasks(page);
    const c = card(page, "Daily digest");
    assert.equal(await c.locator(".tag").textContent(), "PAUSED");
    const puts = [];
    page.on("request", (r) => {
      if (r.method() === "PUT" && r.url().includes("/api/tasks/")) puts.push(JSON.parse(r.postData()));
    });
    const before = Date.now();
    await c.locator('[data-action="task-toggle"]').click();
    await page.waitForFunction(() => document.querySelector(".task-card .tag").textContent === "SCHEDULED");
    const next = Date.parse(puts[0].nextRun);
    assert.equal(puts[0].enabled, true);
    assert.ok(next >= before + 59000 && next <= Date.now() + 61000, "one minute ahead: " + puts[0].nextRun);
    assert.match(await c.locator(".task-meta").last().textContent(), /^Every 1440 minutes · 0\/10 runs · Next: /);
    await c.locator('[data-action="task-toggle"]').click();
    await page.waitForFunction(() => document.querySelector(".task-card .tag").textContent === "PAUSED");
    assert.equal(puts[1].enabled, false);
  });
});

test("a task file that cannot be read pauses tasks and says so", async () => {
  const damaged = '{"tasks": [ not json';
  await journey({ seed: (dir) => writeFileSync(join(dir, "tasks.json"), damaged) }, async (s) => {
    s.expectConsole(/status of 500/);
    const page = await s.open();
    await openTasks(page);
    assert.equal(await page.locator(".error-box").textContent(), UNREADABLE);
    await page.click('[data-action="task-new"]');
    await page.selectOption("#task-example", { label: "Weekly content plan" });
    await page.click("#task-save");
    await toastIs(page, "Could not save task: " + UNREADABLE);
    assert.equal(readFileSync(join(s.dataDir, "tasks.json"), "utf8"), damaged);
    await page.click('#task-dialog [data-action="task-cancel"]');
    await s.screenshots(page, "tasks-paused-store");
  });
});
