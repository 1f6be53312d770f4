// Conversations as a user manages them: the list in the sidebar and the view,
// reuse of an empty conversation, renaming, deleting with undo; replies that
// fail in place with a way to try again or continue; and a KELO that stopped.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { journey, needsRoute, waitFor, answerDialog, streamedAnswer, STOPPED_CONSOLE } from "./harness.mjs";

const RESPONSES = "/v1/responses";
const CREATED = "2026-02-01T09:00:00.000Z";
const STOPPED = "KELO has stopped. Open KELO again from its shortcut to continue; your work in this window is kept.";

const stored = (s) => s.kelo.readJSON("workspace.json") || {};
const toastIs = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);

async function send(page, text) {
  await page.fill("#composer", text);
  await page.press("#composer", "Enter");
}

// A streamed answer whose response fails after its text.
function cutOff(text) {
  const reply = streamedAnswer(text, { pieces: 2 });
  reply.pieces.splice(-1, 1, 'data: {"type":"response.failed"}\n\n');
  return reply;
}

test("conversations are listed in the sidebar, reused when empty, renamed, and deleted with undo", async () => {
  const seed = (dir) => writeFileSync(join(dir, "workspace.json"), JSON.stringify({
    chats: [
      { id: "c-old", title: "Old plan", created: CREATED, messages: [{ role: "user", content: "Plan it" }, { role: "assistant", content: "Done." }] },
      { id: "c-empty", title: "New conversation", created: CREATED, messages: [] },
      { id: "c-hooks", title: "Hooks", created: CREATED, messages: [{ role: "user", content: "Hooks?" }] },
    ],
    projects: [], active: "", projectId: "", mode: "assistant",
  }));
  await journey({ seed }, async (s) => {
    const page = await s.open();
    const side = () => page.locator("#side-chats .side-chat").allTextContents();
    const list = () => page.locator(".chat-list .chat-title").allTextContents();
    assert.deepEqual(await side(), ["Old plan", "New conversation", "Hooks"]);

    // "Chats" opens the conversation view and is marked as the current place.
    await page.click('#side [data-view="chat"]');
    assert.equal(await page.locator("#breadcrumb").textContent(), "ASSISTANT");
    assert.equal(await page.locator('#side [data-view="chat"]').getAttribute("aria-current"), "page");

    // A new conversation reuses the empty one instead of adding another.
    for (let i = 0; i < 2; i++) await page.click('[data-action="new-chat"]');
    assert.deepEqual(await list(), ["New conversation", "Old plan", "Hooks"]);
    assert.equal(await page.evaluate(async () => (await import("/app.js")).Kelo.state.active), "c-empty");

    // A recent conversation opens from the sidebar.
    await page.click('#side-chats [data-id="c-old"]');
    assert.equal(await page.locator("#chat-title").textContent(), "Old plan");
    assert.equal(await page.locator('#side-chats [data-id="c-old"]').getAttribute("aria-current"), "true");

    // Renaming: cancelling keeps the name; a blank name changes nothing.
    const rename = page.locator('.chat-list [data-action="rename-chat"][data-id="c-old"]');
    await rename.click();
    await answerDialog(page, { text: "Rename conversation", value: "Ignored", accept: false });
    await rename.click();
    await answerDialog(page, { value: "   " });
    assert.equal(await page.locator("#chat-title").textContent(), "Old plan");
    await rename.click();
    await answerDialog(page, { value: "  Spring \n launch " });
    assert.equal(await page.locator("#chat-title").textContent(), "Spring launch");
    await waitFor(() => (stored(s).chats || []).some((c) => c.id === "c-old" && c.title === "Spring launch"), "the stored name");

    // Deleting takes the open conversation out everywhere, and Undo brings it
    // back where it was, open again.
    await page.click('.chat-list [data-action="delete-chat"][data-id="c-old"]');
    await toastIs(page, "Conversation deleted. Undo");
    assert.deepEqual(await list(), ["New conversation", "Hooks"]);
    assert.deepEqual(await side(), ["New conversation", "Hooks"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "composer");
    await waitFor(() => stored(s).chats.length === 2, "the deletion stored");
    await s.screenshot(page, "conversation-deleted");
    await page.click("#toast .toast-action");
    await toastIs(page, "Conversation restored.");
    assert.deepEqual(await list(), ["New conversation", "Spring launch", "Hooks"]);
    assert.equal(await page.locator("#chat-title").textContent(), "Spring launch");
    const back = await waitFor(() => stored(s).chats.length === 3 && stored(s), "the restored conversation stored");
    assert.deepEqual(back.chats[1].messages, [{ role: "user", content: "Plan it" }, { role: "assistant", content: "Done." }]);
    assert.equal(back.active, "c-old");
  });
});

test("a reply that fails shows why in place with Try again, and a cut-off reply can be continued or asked again", async (t) => {
  await journey({}, async (s) => {
    if (!(await needsRoute(s, t, "POST", "/api/chat/stream", {}))) return;
    s.expectConsole(/status of 502/);
    const page = await s.open();
    await page.click('#side [data-view="chat"]');

    // An attached file is marked as sent once its message went out.
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click('[data-action="attach"]')]);
    await chooser.setFiles({ name: "brief.md", mimeType: "text/markdown", buffer: Buffer.from("Hook first.") });
    await page.locator(".file-chip").waitFor();
    assert.equal(await page.locator(".file-chip.sent").count(), 0);

    // Refused before any text: the reason shows in the conversation and as a toast.
    const refusal = "OpenAI rate or billing limit reached. Check API billing and try again later.";
    await s.fake.script("POST", RESPONSES, [{ status: 429, body: { error: { message: "slow down" } } }, streamedAnswer("Second try works.")]);
    await send(page, "Plan my week");
    await toastIs(page, refusal);
    const failed = page.locator(".msg.failed");
    assert.equal(await failed.locator(".msg-error").textContent(), refusal);
    assert.equal(await page.locator(".file-chip.sent .chip-note").textContent(), "sent");
    await s.screenshot(page, "reply-failed");
    await failed.locator('[data-action="retry-reply"]').click();
    await page.locator(".msg.assistant .prose", { hasText: "Second try works." }).waitFor();
    assert.equal(await page.locator(".msg.failed").count(), 0);
    assert.equal(await page.locator(".msg.user").count(), 1, "trying again sends no second message");
    const asked = await s.fake.requests(RESPONSES);
    assert.equal(asked.length, 2);
    assert.ok(asked[1].body.includes("FILE: brief.md"), "the sent file still travels as reference");

    // Cut off after some text: Continue adds to the same reply.
    await s.fake.script("POST", RESPONSES, [cutOff("Half an answer"), streamedAnswer(" and the rest.")]);
    await send(page, "Tell me more");
    const partial = page.locator(".msg.assistant").last();
    await partial.locator('[data-action="continue-reply"]').waitFor();
    assert.equal(await partial.locator(".msg-error").textContent(), "OpenAI could not complete this answer. Your partial reply has been kept.");
    await s.screenshot(page, "reply-cut-off");
    await partial.locator('[data-action="continue-reply"]').click();
    await page.locator(".msg.assistant .prose", { hasText: "Half an answer and the rest." }).waitFor();
    assert.equal(await page.locator(".msg.assistant").last().locator(".msg-error").count(), 0);
    const continued = JSON.parse((await s.fake.requests(RESPONSES)).at(-1).body);
    const said = JSON.stringify(continued.input);
    assert.ok(said.includes("Half an answer") && said.includes("Continue your previous reply exactly where it stopped."), said);

    // Cut off again: Try again replaces the partial reply.
    await s.fake.script("POST", RESPONSES, [cutOff("A wrong start"), streamedAnswer("A fresh answer.")]);
    await send(page, "Once more");
    await page.locator(".msg.assistant").last().locator('[data-action="retry-reply"]').click();
    await page.locator(".msg.assistant .prose", { hasText: "A fresh answer." }).waitFor();
    const ws = await waitFor(() => {
      const w = stored(s);
      return w.chats && w.chats[0].messages.length === 6 && w;
    }, "the stored conversation");
    assert.deepEqual(ws.chats[0].messages.map((m) => [m.role, m.content, m.error || ""]), [
      ["user", "Plan my week", ""], ["assistant", "Second try works.", ""],
      ["user", "Tell me more", ""], ["assistant", "Half an answer and the rest.", ""],
      ["user", "Once more", ""], ["assistant", "A fresh answer.", ""],
    ]);
  });
});

test("when KELO has stopped, the page says so and how to go on, never that the disk failed", async (t) => {
  await journey({}, async (s) => {
    if (!(await needsRoute(s, t, "POST", "/api/chat/stream", {}))) return;
    s.expectConsole(STOPPED_CONSOLE);
    const page = await s.open();
    await page.click('#side [data-view="chat"]');
    await waitFor(() => s.kelo.readJSON("workspace.json"), "the first save");
    await s.kelo.stop();

    await send(page, "Are you there?");
    await toastIs(page, STOPPED);
    assert.equal(await page.locator(".msg.failed .msg-error").textContent(), STOPPED);
    assert.equal(await page.locator(".msg.user").textContent(), "Are you there?");

    // A save that cannot reach KELO says the same.
    await page.click('#side [data-view="projects"]');
    await page.click('[data-action="project-new"]');
    await answerDialog(page, { value: "Kept in the window" });
    await toastIs(page, "Project created.");
    await toastIs(page, STOPPED);
    assert.ok(await page.evaluate(() => localStorage.getItem("kelo_studio_v1").includes("Kept in the window")));
  });
});
