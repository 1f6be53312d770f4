// The conversation view against the real assistant engine and the fake
// OpenAI: streamed replies, safe answers, stop, tool turns and attachments.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { journey, needsRoute, waitFor, streamedAnswer, streamedToolCall, LONG_ANSWER } from "./harness.mjs";

const RESPONSES = "/v1/responses";

async function send(page, text) {
  await page.fill("#composer", text);
  await page.press("#composer", "Enter");
}

function lastAssistant(page) {
  return page.locator(".msg.assistant:not(.live)").last();
}

test("a streamed reply grows in its bubble and ends with safe formatting and a clickable Sources list", async (t) => {
  await journey({ native: true }, async (s) => {
    if (!(await needsRoute(s, t, "POST", "/api/chat/stream", {}))) return;
    const text = "Here is **the plan** with <img src=x data-x=1> and <b>tags</b>. " +
      "Skip [this trick](javascript:alert%281%29) but read [the guide](https://example.com/guide) " +
      "and the study (example.org).\n```html\n<script>bad()</script>\n```\nDone.";
    const cite = text.indexOf("(example.org)");
    await s.fake.script("POST", RESPONSES, [streamedAnswer(text, {
      pieces: 6, delay: 0.35,
      before: [{ type: "response.web_search_call.searching" }],
      annotations: [{ type: "url_citation", url: "https://example.org/study", title: "The [big] study", start_index: cite, end_index: cite + 13 }],
    })]);
    const page = await s.open();
    const external = [];
    await page.route("**/api/open-external", async (route) => {
      external.push(JSON.parse(route.request().postData()).url);
      await route.fulfill({ json: { ok: true } });
    });
    await page.click('#side [data-view="projects"]');
    await page.click('[data-action="new-chat"]');
    await page.getByText("What are we making today?").waitFor();
    await s.screenshot(page, "chat-welcome");

    // An attached file travels as project context.
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click('[data-action="attach"]')]);
    await chooser.setFiles([
      { name: "brief.md", mimeType: "text/markdown", buffer: Buffer.from("Hook first, then payoff.") },
      { name: "server.KEY", mimeType: "text/plain", buffer: Buffer.from("secret") },
    ]);
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Skipped files"));
    assert.equal(await page.locator("#toast").textContent(), "Skipped files that are too large, private, or not text: server.KEY");
    assert.deepEqual(await page.locator(".file-chip span").allTextContents(), ["brief.md"]);

    await send(page, "Plan my <i>next</i> video");
    // The bubble shows the search status, then grows piece by piece.
    const seen = new Set();
    await waitFor(async () => {
      const t = await page.locator("#live-bubble").textContent({ timeout: 200 }).catch(() => "");
      if (t) seen.add(t);
      return (await page.locator("#live-bubble").count()) === 0;
    }, "the reply to finish", 20000);
    assert.ok([...seen].some((t) => t.startsWith("Here is") && t.length < text.length), "partial text was shown: " + [...seen].join(" | "));

    const answer = lastAssistant(page);
    const prose = answer.locator(".prose");
    assert.equal(await prose.locator("img, b, script, i").count(), 0, "no markup from the model");
    assert.ok((await prose.textContent()).includes("<img src=x data-x=1> and <b>tags</b>"));
    assert.equal(await prose.locator("strong").first().textContent(), "the plan");
    assert.equal(await prose.locator("pre code").textContent(), "<script>bad()</script>");
    const hrefs = await prose.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
    assert.ok(hrefs.every((h) => h.startsWith("https://")), "only web links: " + hrefs);
    assert.ok((await prose.textContent()).includes("[this trick](javascript:alert%281%29)"));
    assert.ok((await prose.textContent()).includes("Sources:"));
    const source = prose.locator("a", { hasText: "The (big) study" });
    assert.equal(await source.getAttribute("href"), "https://example.org/study");
    await source.click();
    await page.locator("a", { hasText: "the guide" }).click();
    await waitFor(() => external.length === 2, "the links to open outside");
    assert.deepEqual(external, ["https://example.org/study", "https://example.com/guide"]);
    assert.equal(await page.locator("#chat-title").textContent(), "Plan my <i>next</i> video");
    await s.screenshot(page, "chat-answer");

    // What reached OpenAI: the conversation and the attached file as context.
    const [req] = await s.fake.requests(RESPONSES);
    assert.ok(req.body.includes("Plan my <i>next</i> video"));
    assert.ok(req.body.includes("FILE: brief.md\\nHook first, then payoff."));

    // The conversation exports as Markdown.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click('[data-action="export-chat"]')]);
    assert.equal(download.suggestedFilename(), "KELO-Plan my inexti video.md");
    const md = readFileSync(await download.path(), "utf8");
    assert.ok(md.startsWith("# Plan my <i>next</i> video\n\n## You\n\nPlan my <i>next</i> video\n\n## KELO\n\nHere is"));

    // The conversation was stored.
    const ws = await waitFor(() => {
      const w = s.kelo.readJSON("workspace.json");
      return w && w.chats.length === 1 && w.chats[0].messages.length === 2 && w;
    }, "the stored conversation");
    assert.deepEqual(ws.chats[0].referenceFiles, [{ name: "brief.md", text: "Hook first, then payoff." }]);
  });
});

test("stop keeps the partial reply marked as stopped, and a failed reply keeps what arrived", async (t) => {
  await journey({}, async (s) => {
    if (!(await needsRoute(s, t, "POST", "/api/chat/stream", {}))) return;
    const reply = streamedAnswer("First part of the answer. And the rest that never comes.", { pieces: 2 });
    reply.pieces.splice(2, 0, { delay: 30, data: ": still thinking\n\n" });
    await s.fake.script("POST", RESPONSES, [reply]);
    const page = await s.open();
    await page.click('#side [data-view="projects"]');
    await page.click('[data-action="new-chat"]');
    await send(page, "Tell me something long");
    await page.locator("#live-bubble", { hasText: "First part" }).waitFor();
    assert.equal(await page.locator('[data-action="stop-reply"]').textContent(), "Stop");
    await s.screenshot(page, "chat-streaming");
    // While the reply streams, nothing may take the conversation away from it.
    const toasted = (t) => page.waitForFunction((x) => document.getElementById("toast").textContent === x, t);
    await page.click('[data-action="new-chat"]');
    await toasted("Stop or finish the current reply before starting another conversation.");
    await page.keyboard.press("Control+P");
    await page.keyboard.type("something long");
    await page.keyboard.press("Enter");
    await toasted("Finish or stop the current reply before opening another item.");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".chat-item").count(), 1);
    await page.click('#side [data-view="projects"]');
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click('[data-action="workspace-import"]')]);
    await chooser.setFiles({ name: "b.json", mimeType: "application/json", buffer: Buffer.from('{"chats":[],"projects":[]}') });
    await toasted("Stop or finish the current reply first.");
    // Back in the conversation, the reply is still there to stop.
    await page.click('.tile.ask');
    await toasted("Stop or finish the current reply before starting another conversation.");
    await page.evaluate(async () => (await import("/app.js")).Kelo.layout("chat"));
    await page.locator("#live-bubble", { hasText: "First part" }).waitFor();
    await page.click('[data-action="stop-reply"]');
    const answer = lastAssistant(page);
    await answer.locator(".msg-error").waitFor();
    assert.equal(await answer.locator(".msg-error").textContent(), "Stopped by you.");
    assert.ok((await answer.locator(".prose").textContent()).startsWith("First part"));
    assert.equal(await page.locator("#send").count(), 1, "the composer can send again");
    const ws = await waitFor(() => {
      const w = s.kelo.readJSON("workspace.json");
      return w && w.chats[0] && w.chats[0].messages.length === 2 && w;
    }, "the stored partial reply");
    assert.equal(ws.chats[0].messages[1].error, "Stopped by you.");

    // A reply refused before any text shows the reason in the conversation
    // and in a toast; the user's message stays.
    s.expectConsole(/status of 502/);
    await s.fake.script("POST", RESPONSES, [{ status: 429, body: { error: { message: "slow down" } } }]);
    await send(page, "One more");
    const refusal = "OpenAI rate or billing limit reached. Check API billing and try again later.";
    await page.waitForFunction((t) => document.getElementById("toast").textContent === t, refusal);
    await page.locator("#send").waitFor();
    assert.equal(await page.locator(".msg.failed .msg-error").textContent(), refusal);
    assert.equal(await page.locator(".msg:not(.failed)").count(), 3);
    assert.equal(await page.locator(".msg.user").last().textContent(), "One more");

    // A reply that fails after some text keeps the text with the reason.
    const cut = streamedAnswer("Half an answer", { pieces: 2 });
    cut.pieces.splice(-1, 1, 'data: {"type":"response.failed"}\n\n');
    await s.fake.script("POST", RESPONSES, [cut]);
    await send(page, "Try again");
    const failed = lastAssistant(page);
    await page.locator("#send").waitFor();
    assert.equal(await page.locator(".msg").count(), 5);
    assert.equal(await failed.locator(".prose").textContent(), "Half an answer");
    assert.equal(await failed.locator(".msg-error").textContent(), "OpenAI could not complete this answer. Your partial reply has been kept.");
  });
});

test("a tool turn shows the action rail and the project the assistant saved appears in Projects", async (t) => {
  await journey({}, async (s) => {
    if (!(await needsRoute(s, t, "POST", "/api/chat/stream", {}))) return;
    // Tool execution comes with the action history.
    if (!(await needsRoute(s, t, "GET", "/api/assistant/actions"))) return;
    await s.fake.script("POST", RESPONSES, [
      streamedToolCall("kelo_save_project", { id: "", name: "Assistant idea", note: "Saved by the model" }),
      streamedAnswer("I saved the project **Assistant idea** for you."),
    ]);
    const page = await s.open();
    await page.click('#side [data-view="projects"]');
    await page.click('[data-action="new-chat"]');
    // Record every state the live rail goes through. The working and done
    // events may arrive in one piece, so each rail put into the page is read
    // from the mutation records rather than from the page as it is by then.
    await page.evaluate(() => {
      window.railStates = [];
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) {
            if (n.nodeType === 1 && n.matches("#action-rail")) window.railStates.push(n.textContent);
          }
        }
      }).observe(document.getElementById("main"), { subtree: true, childList: true });
    });
    await send(page, "Save a project called Assistant idea");
    const answer = lastAssistant(page);
    await answer.locator(".rail-entry").waitFor({ timeout: 20000 });
    const states = await page.evaluate(() => window.railStates);
    assert.ok(states.some((t) => t.includes("◌") && t.includes("save project · working")), "working shown: " + states);
    assert.ok(states.some((t) => t.includes("✓") && t.includes("save project · done")), "done shown: " + states);
    assert.equal(await answer.locator(".rail-entry").textContent(), "✓save project · done");
    assert.ok((await answer.locator(".prose").textContent()).includes("I saved the project Assistant idea for you."));
    await s.screenshot(page, "chat-actions");
    // The page took the new project without a reload.
    await page.click('#side [data-view="projects"]');
    await page.locator(".project-card h3", { hasText: "Assistant idea" }).waitFor();
    assert.equal(await page.locator(".project-card .project-note").first().textContent(), "Saved by the model");
    await s.screenshot(page, "projects-after-tool");
  });
});

test("a stored conversation shows its answers, actions and partial-reply marks; without a key nothing is sent", async () => {
  const chat = {
    id: "c-1", title: "Launch week", created: "2026-02-01T09:00:00.000Z",
    referenceFiles: [{ name: "brief.md", text: "Hook first." }, { name: "shots.csv", text: "1,wide" }],
    messages: [
      { role: "user", content: "Plan <b>launch</b> week" },
      { role: "assistant", content: "# Monday\nFilm the **hook** and read [the guide](https://example.com/guide).\n```js\nrender('<i>')\n```",
        actions: [
          { id: "call_1", tool: "kelo_save_project", label: "save project", status: "done", time: "2026-02-01T09:00:05Z" },
          { id: "call_2", tool: "kelo_prepare_post", label: "prepare post", status: "done", time: "2026-02-01T09:00:07Z", draft_id: "d".repeat(20) },
          { id: "call_3", tool: "kelo_read_clip", label: "read clip", status: "failed", time: "2026-02-01T09:00:09Z" },
        ] },
      { role: "user", content: "And Tuesday?" },
      { role: "assistant", content: "Tuesday: edit the first", error: "Stopped by you." },
    ],
  };
  const seed = (dir) => writeFileSync(join(dir, "workspace.json"),
    JSON.stringify({ chats: [chat], projects: [], active: "c-1", projectId: "", mode: "planner" }));
  await journey({ key: false, seed }, async (s) => {
    const page = await s.open();
    await page.keyboard.press("Control+P");
    await page.keyboard.type("launch");
    await page.keyboard.press("Enter");
    assert.equal(await page.locator("#chat-title").textContent(), "Launch week");
    assert.equal(await page.locator(".chat-head p").textContent(), "Project: Personal workspace · gpt-5-mini");
    assert.equal(await page.locator("#chat-mode").inputValue(), "planner");

    const [first, second] = await page.locator(".msg.assistant").all();
    assert.equal(await first.locator(".prose h3").textContent(), "Monday");
    assert.equal(await first.locator("strong").textContent(), "hook");
    assert.equal(await first.locator("pre code").textContent(), "render('<i>')");
    assert.deepEqual(await first.locator(".rail-entry").allTextContents(),
      ["✓save project · done", "✓prepare post · doneReview prepared post", "!read clip · failed"]);
    assert.equal(await second.locator(".msg-error").textContent(), "Stopped by you.");
    assert.equal(await page.locator(".msg.user .bubble").first().textContent(), "Plan <b>launch</b> week");
    await s.screenshot(page, "chat");

    // Removing one of the stored reference files keeps the other.
    assert.deepEqual(await page.locator(".file-chip span").allTextContents(), ["brief.md", "shots.csv"]);
    await page.click('[data-action="remove-attachment"][data-index="0"]');
    await waitFor(() => {
      const ws = s.kelo.readJSON("workspace.json");
      return ws.chats[0].referenceFiles.length === 1 && ws;
    }, "the stored reference files");
    assert.deepEqual(s.kelo.readJSON("workspace.json").chats[0].referenceFiles, [{ name: "shots.csv", text: "1,wide" }]);

    // Without a key in use the message is not sent and Settings opens.
    await page.fill("#composer", "Wednesday?");
    await page.press("#composer", "Enter");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Connect OpenAI in Settings first.");
    assert.equal(await page.locator("#breadcrumb").textContent(), "SETTINGS");
    assert.equal((await s.fake.requests("/v1/responses")).length, 0);
    assert.equal(s.kelo.readJSON("workspace.json").chats[0].messages.length, 4);
  });
});

test("an answer in Markdown shows its lists, table, quote and code, and raw HTML and script links stay inert text", async (t) => {
  await journey({}, async (s) => {
    if (!(await needsRoute(s, t, "POST", "/api/chat/stream", {}))) return;
    await s.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: s.base });
    const trap = "\n\nAnd <img src=x onerror=\"window.hacked=1\"> with [a trick](javascript:window.hacked=2) too.";
    await s.fake.script("POST", RESPONSES, [streamedAnswer(LONG_ANSWER + trap, { pieces: 8 })]);
    const page = await s.open();
    await page.click('#side [data-view="chat"]');
    await send(page, "Plan the launch");
    const answer = lastAssistant(page);
    const prose = answer.locator(".prose");
    await prose.locator("table").waitFor({ timeout: 20000 });

    assert.equal(await prose.locator("h4").textContent(), "Launch plan for the cat series");
    assert.deepEqual(await prose.locator("ol").first().locator(":scope > li > strong").allTextContents(), ["Monday", "Wednesday", "Friday"]);
    assert.deepEqual(await prose.locator("ol > li > ul > li").allTextContents(), ["Wide shot of the cat", "Close-up on the stare"]);
    assert.equal(await prose.locator("li code").textContent(), "captions on");
    assert.equal(await prose.locator("blockquote").textContent(), "Keep every clip under 30 seconds; the first two seconds decide whether people stay.");
    assert.deepEqual(await prose.locator("th").allTextContents(), ["Day", "Task", "Time"]);
    assert.deepEqual(await prose.locator("tbody td:last-child").allTextContents(), ["2 h", "3 h", "30 min"]);
    assert.match(await prose.locator("th").last().getAttribute("class"), /align-right/);
    assert.equal(await prose.locator(".code-lang").textContent(), "python");
    const code = 'def hook(cat):\n    return f"Wait for {cat}…"';
    assert.equal(await prose.locator("pre code").textContent(), code);
    assert.equal(await prose.locator("hr").count(), 1);
    assert.deepEqual(await prose.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href"))),
      ["https://example.com/guide", "https://example.org/study"]);

    // Markup and a script link from the model are shown, never run.
    assert.equal(await prose.locator("img, script").count(), 0);
    const text = await prose.textContent();
    assert.ok(text.includes('<img src=x onerror="window.hacked=1">'), text);
    assert.ok(text.includes("[a trick](javascript:window.hacked=2)"), text);
    await prose.getByText("[a trick]", { exact: false }).click();
    assert.equal(await page.evaluate(() => window.hacked), undefined);

    // The code block copies its code as it stands.
    await prose.locator('[data-action="copy-code"]').click();
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
    await s.screenshot(page, "chat-markdown");
  });
});
