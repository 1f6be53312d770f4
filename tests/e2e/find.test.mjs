// Workspace find: ranking, keyboard navigation and opening what was found.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { journey } from "./harness.mjs";

const CREATED = "2026-01-05T09:00:00Z";

function seed(dir) {
  const projects = [
    { id: "p-plan", name: "Plan", note: "The main plan for spring.", created: CREATED },
    { id: "p-notes", name: "Planning notes", note: "Loose ideas.", created: CREATED },
    ...Array.from({ length: 14 }, (_, i) => ({ id: "p-" + i, name: "Filler project " + i, note: "Nothing to see.", created: CREATED })),
  ];
  const chats = [
    { id: "c-weekly", title: "Weekly plan", created: CREATED, messages: [
      { role: "user", content: "Draft a weekly plan" },
      { role: "assistant", content: "Monday: hooks. Tuesday: edits.\n\nSources:\n1. [Hook timing study](https://example.org/hooks)" },
    ] },
    { id: "c-other", title: "Cats", created: CREATED, messages: [{ role: "user", content: "cat memes" }] },
  ];
  writeFileSync(join(dir, "workspace.json"), JSON.stringify({ chats, projects, active: "", projectId: "", mode: "assistant" }));
  const task = {
    id: "a".repeat(24), name: "Morning digest", prompt: "Summarise my plan", context: "", mode: "assistant",
    model: "gpt-5-mini", schedule: "manual", intervalMinutes: 1440, nextRun: "0001-01-01T00:00:00Z", enabled: false,
    maxRuns: 10, runCount: 1, created: CREATED,
  };
  const run = {
    id: "b".repeat(24), taskId: task.id, name: "Morning digest", model: "gpt-5-mini", status: "completed",
    started: CREATED, finished: CREATED, result: "Your plan: film the spring teaser first.", error: "",
  };
  writeFileSync(join(dir, "tasks.json"), JSON.stringify({ tasks: [task], runs: [run] }, null, 2));
}

test("Ctrl+P finds and opens a conversation, a project and a task result by keyboard", async (t) => {
  await journey({ seed }, async (s) => {
    // Tasks and their results are found once the task store is part of the build.
    const withTasks = (await s.kelo.call("GET", "/api/tasks")).status !== 501;
    if (!withTasks) t.diagnostic("GET /api/tasks is not part of this build yet: tasks are left out");
    const page = await s.open();
    const open = async (query) => {
      await page.keyboard.press("Control+P");
      await page.locator("#workspace-find[open]").waitFor();
      await page.keyboard.type(query);
    };
    const rows = () => page.locator("#find-results .find-row");

    await open("plan");
    const titles = await rows().locator(".find-title").allTextContents();
    assert.deepEqual(titles.slice(0, 3), ["Plan", "Planning notes", "Weekly plan"]);
    assert.equal(titles.includes("Morning digest"), withTasks, "the task and its result are found: " + titles);
    assert.equal(await rows().first().getAttribute("aria-selected"), "true");
    assert.equal(await page.locator("#find-count").textContent(),
      `${titles.length} results · ${withTasks ? 20 : 18} saved items`);
    await s.screenshot(page, "find");

    // Down twice reaches the conversation; Up from the top wraps to the end.
    await page.keyboard.press("ArrowUp");
    assert.equal(await rows().last().getAttribute("aria-selected"), "true");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await rows().nth(2).getAttribute("aria-selected"), "true");
    await page.keyboard.press("Enter");
    assert.equal(await page.locator("#workspace-find").isVisible(), false);
    assert.equal(await page.locator("#breadcrumb").textContent(), "ASSISTANT");
    assert.equal(await page.locator("#chat-title").textContent(), "Weekly plan");

    await open("planning");
    await page.keyboard.press("Enter");
    assert.equal(await page.locator("#breadcrumb").textContent(), "PROJECTS");
    const card = page.locator('.project-card[data-project-id="p-notes"]');
    assert.match(await card.getAttribute("class"), /highlight/);
    assert.match(await card.getAttribute("class"), /chosen/);

    if (withTasks) {
      await open("spring teaser");
      const result = rows().first();
      assert.equal(await result.locator(".find-kind").textContent(), "Result · completed");
      await result.click();
      assert.equal(await page.locator("#breadcrumb").textContent(), "AI TASKS");
      assert.equal(await page.evaluate(async () => (await import("/app.js")).Kelo.state.focusRun), "b".repeat(24));
    }

    // A snippet shows a cited source by its title, not as a Markdown link.
    await open("timing study");
    assert.equal(await rows().first().locator(".find-snippet").textContent(),
      "…day: hooks. Tuesday: edits. Sources: 1. Hook timing study");
    await page.keyboard.press("Escape");

    // No matches, and Escape returns focus to where it was.
    await page.click('#side [data-view="projects"]');
    await page.focus('[data-action="project-new"]');
    await open("zzzz");
    assert.equal(await page.locator(".find-empty").textContent(), "No matches. Try a word from your notes or a conversation.");
    assert.equal(await page.locator("#find-count").textContent(), "Nothing found in saved workspace material.");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.activeElement.dataset.action === "project-new", null, { timeout: 3000 });
    assert.equal(await page.locator("#workspace-find").isVisible(), false);
  });
});
