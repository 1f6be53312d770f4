// The interface at every window size: a long answer in Markdown, projects,
// settings and find, in a full, a small and a narrow window; what stays in
// reach in small windows; and keyboard and screen-reader use.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { journey, needsRoute, answerDialog, streamedAnswer, waitFor, SIZES, LONG_ANSWER } from "./harness.mjs";

const CREATED = "2026-02-01T09:00:00.000Z";

function seed(dir) {
  const chats = [
    {
      id: "c-launch", title: "Launch plan for the cat series, week one and the weeks after", created: CREATED,
      messages: [{ role: "user", content: "Plan the launch of my cat series." }, { role: "assistant", content: LONG_ANSWER }],
    },
    { id: "c-hooks", title: "Hooks", created: CREATED, messages: [{ role: "user", content: "Three hooks?" }, { role: "assistant", content: "1. Wait for it" }] },
  ];
  const projects = [
    { id: "p-cats", name: "Cat reactions", note: "Loud cats, quick cuts.\nThree a week.", created: CREATED },
    { id: "p-memes", name: "Weekly memes", note: "", created: CREATED },
    { id: "p-brief", name: "Spring brief", note: "Launch plan, budget and the shot list for April.", created: CREATED },
  ];
  writeFileSync(join(dir, "workspace.json"), JSON.stringify({ chats, projects, active: "c-launch", projectId: "p-cats", mode: "planner" }));
}

test("the conversation, projects, settings and find in a full, a small and a narrow window", async () => {
  await journey({ seed }, async (s) => {
    const page = await s.open();
    await page.click('#side [data-view="chat"]');
    const answer = page.locator(".msg.assistant").first();
    await answer.locator("table").waitFor();
    await s.screenshots(page, "conversation");

    await page.click('#side [data-view="projects"]');
    await s.screenshots(page, "projects-view");

    await page.click('#side [data-view="settings"]');
    await page.locator(".settings-view").waitFor();
    await s.screenshots(page, "settings-view");

    await page.keyboard.press("Control+P");
    await page.keyboard.type("plan");
    await page.locator("#find-results .find-row").first().waitFor();
    await s.screenshots(page, "find-dialog");
    await page.keyboard.press("Escape");
    assert.equal(SIZES.length, 3);
  });
});

// Where an element is on the page.
function boxes(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
  }));
}

const inside = (inner, outer) => inner.left >= outer.left - 1 && inner.right <= outer.right + 1 &&
  inner.top >= outer.top - 1 && inner.bottom <= outer.bottom + 1;

test("in every window size the conversation opens at its top and its controls stay in reach", async () => {
  await journey({ seed }, async (s) => {
    const page = await s.open();
    for (const size of SIZES) {
      const where = `${size.width}×${size.height}`;
      await page.setViewportSize(size);
      await page.click('#side [data-view="projects"]');
      await page.click('#side [data-view="chat"]');
      await page.locator(".msg.assistant table").waitFor();
      const view = await page.evaluate(() => {
        const main = document.getElementById("main");
        const list = document.getElementById("messages");
        const answers = list.querySelectorAll(".msg.assistant");
        return {
          scrolled: main.scrollTop, overflow: main.scrollHeight - main.clientHeight,
          sideways: document.scrollingElement.scrollWidth - window.innerWidth,
          listTop: list.getBoundingClientRect().top, answerTop: answers[answers.length - 1].getBoundingClientRect().top,
          listShown: getComputedStyle(document.getElementById("chat-list")).display !== "none",
        };
      });
      // The view itself never scrolls: its header shows, and the latest
      // answer, taller than the list, opens at its start.
      assert.equal(view.scrolled, 0, where);
      assert.ok(view.overflow <= 1 && view.sideways <= 1, where + " overflows: " + JSON.stringify(view));
      assert.ok(view.answerTop >= view.listTop && view.answerTop < view.listTop + 40, where + ": " + JSON.stringify(view));
      const [head] = await boxes(page, ".chat-head");
      const [title] = await boxes(page, "#chat-title");
      assert.ok(title.top >= 58 && title.width > 100, where + " title");
      for (const b of await boxes(page, ".head-tools .button, .model-name")) {
        assert.ok(inside(b, head) && b.right <= size.width, where + " header: " + JSON.stringify([b, head]));
      }
      const [composer] = await boxes(page, ".composer");
      for (const b of await boxes(page, ".composer button")) assert.ok(inside(b, composer), where + " composer button");

      // The conversation list folds away in a small window and opens on demand.
      const toggle = page.locator(".list-toggle");
      assert.equal(view.listShown, size.width > 1100, where + " list");
      assert.equal(await toggle.isVisible(), size.width <= 1100, where + " toggle");
      if (size.width <= 1100) {
        await toggle.click();
        assert.equal(await toggle.getAttribute("aria-expanded"), "true");
        await s.screenshot(page, `conversation-list-${size.width}`);
        await page.click('.chat-list [data-action="open-chat"][data-id="c-hooks"]');
        assert.equal(await page.locator("#chat-title").textContent(), "Hooks");
        assert.equal(await page.locator("#chat-list").isVisible(), false, where + " list closes");
        await page.evaluate(async () => { (await import("/app.js")).Kelo.state.active = "c-launch"; });
      }
    }
  });
});

test("by keyboard: dialogs hold and return the focus, found items take it, Esc stops a reply and the composer keeps it", async (t) => {
  await journey({ seed }, async (s) => {
    if (!(await needsRoute(s, t, "POST", "/api/chat/stream", {}))) return;
    const page = await s.open();
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      return e.id || e.dataset.action || (e.dataset.projectId ? "card " + e.dataset.projectId : e.tagName);
    });
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "dark");

    // A new project by keyboard: the focus stays in the dialog, Enter
    // confirms, and the focus comes back to the button that asked.
    await page.click('#side [data-view="projects"]');
    await page.focus('[data-action="project-new"]');
    await page.keyboard.press("Enter");
    await page.locator("#app-dialog[open]").waitFor();
    const order = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      order.push(await focused());
      await page.keyboard.press(key);
    }
    order.push(await focused());
    assert.deepEqual(order, ["app-dialog-field", "app-dialog-cancel", "app-dialog-confirm", "app-dialog-field",
      "app-dialog-confirm", "app-dialog-cancel", "app-dialog-field"]);
    await page.keyboard.type("Keyboard project");
    await page.keyboard.press("Enter");
    await page.locator(".project-card h3", { hasText: "Keyboard project" }).waitFor();
    assert.equal(await focused(), "project-new");
    // The toast leaves the view's title and the breadcrumb uncovered.
    const [toast] = await boxes(page, "#toast");
    for (const b of await boxes(page, ".view-head h2, #breadcrumb")) {
      assert.ok(toast.bottom <= b.top || toast.top >= b.bottom || toast.right <= b.left || toast.left >= b.right, "the toast covers a title");
    }

    // Notes in the multi-line editor: Enter starts a line, Esc cancels,
    // Ctrl+Enter saves; the focus returns to "Edit notes" each time.
    const card = page.locator('.project-card:has(h3:text-is("Keyboard project"))');
    await card.locator('[data-action="project-notes"]').focus();
    for (const finish of ["Escape", "Control+Enter"]) {
      await page.keyboard.press("Enter");
      await page.locator("#app-dialog[open] textarea").waitFor();
      await page.keyboard.type("Line one");
      await page.keyboard.press("Enter");
      await page.keyboard.type("Line two");
      await page.keyboard.press(finish);
      await page.locator("#app-dialog[open]").waitFor({ state: "hidden" });
      assert.equal(await focused(), "project-notes");
    }
    assert.equal(await card.locator(".project-note").textContent(), "Line one\nLine two");
    await card.locator('[data-action="project-delete"]').focus();
    await page.keyboard.press("Enter");
    await answerDialog(page, { text: "Delete this project and its saved notes?" });
    await card.waitFor({ state: "detached" });
    assert.equal(await focused(), "main");

    // A found project takes the focus in its view; a found conversation
    // gives it to the composer.
    await page.keyboard.press("Control+P");
    await page.keyboard.type("spring brief");
    await page.keyboard.press("Enter");
    assert.equal(await focused(), "card p-brief");
    await page.keyboard.press("Control+P");
    await page.keyboard.type("hooks");
    await page.keyboard.press("Enter");
    assert.equal(await focused(), "composer");

    // While a reply streams the composer keeps the focus and takes the next
    // message; Esc stops the reply. The message list stays the same live
    // region, so a screen reader announces what is added to it.
    const slow = streamedAnswer("First part of a long answer, and the rest much later.", { pieces: 2 });
    slow.pieces.splice(2, 0, { delay: 30, data: ": still thinking\n\n" });
    await s.fake.script("POST", "/v1/responses", [slow]);
    await page.evaluate(() => { window.shownList = document.getElementById("messages"); });
    assert.deepEqual(await page.locator("#messages").evaluate((e) => [e.getAttribute("role"), e.getAttribute("aria-live")]), ["log", "polite"]);
    await page.keyboard.type("Tell me slowly");
    await page.keyboard.press("Enter");
    await page.locator("#live-bubble", { hasText: "First part" }).waitFor();
    assert.equal(await focused(), "composer");
    assert.equal(await page.locator("#messages").getAttribute("aria-busy"), "true");
    await page.keyboard.type("Next question");
    await page.keyboard.press("Escape");
    const stopped = page.locator(".msg.assistant").last();
    await stopped.locator(".msg-error", { hasText: "Stopped by you." }).waitFor();
    assert.ok((await stopped.locator(".prose").textContent()).startsWith("First part"));
    assert.equal(await focused(), "composer");
    assert.equal(await page.inputValue("#composer"), "Next question");
    assert.ok(await page.evaluate(() => window.shownList === document.getElementById("messages") && window.shownList.isConnected));
    assert.equal(await page.locator("#messages").getAttribute("aria-busy"), "false");
    await s.screenshot(page, "keyboard-stopped");
    await waitFor(() => (s.kelo.readJSON("workspace.json").chats || []).some((c) => c.messages.length === 4), "the stored reply");
  });
});
