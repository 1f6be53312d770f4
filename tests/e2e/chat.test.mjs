// The conversation view against the real assistant engine and the fake
// OpenAI: streamed replies, safe answers, stop, tool turns and attachments.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { journey, needsRoute, waitFor, streamedAnswer, streamedToolCall } from "./harness.mjs";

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
      const t = await page.locator("#live-bubble").textContent().catch(() => "");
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
    await s.screenshot(page, "chat");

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

test("stop keeps the partial reply marked as stopped", async (t) => {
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
  });
});

test("a tool turn shows the action rail and the project the assistant saved appears in Projects", async (t) => {
  await journey({}, async (s) => {
    if (!(await needsRoute(s, t, "POST", "/api/chat/stream", {}))) return;
    // Tool execution comes with the action history.
    if (!(await needsRoute(s, t, "GET", "/api/didodizezeza/actions"))) return;
    await s.fake.script("POST", RESPONSES, [
      streamedToolCall("kelo_save_project", { id: "", name: "Assistant idea", note: "Saved by the model" }),
      streamedAnswer("I saved the project **Assistant idea** for you."),
    ]);
    const page = await s.open();
    await page.click('#side [data-view="projects"]');
    await page.click('[data-action="new-chat"]');
    // Record every state the live rail goes through.
    await page.evaluate(() => {
      window.railStates = [];
      new MutationObserver(() => {
        const rail = document.getElementById("action-rail");
        if (rail) window.railStates.push(rail.textContent);
      }).observe(document.getElementById("main"), { subtree: true, childList: true, characterData: true });
    });
    await send(page, "Save a project called Assistant idea");
    const answer = lastAssistant(page);
    await answer.locator(".rail-entry").waitFor({ timeout: 20000 });
    const states = await page.evaluate(() => window.railStates);
    assert.ok(states.some((t) => t.includes("◌") && t.includes("save project · working")), "working shown: " + states);
    assert.ok(states.some((t) => t.includes("✓") && t.includes("save project · done")), "done shown: " + states);
    assert.equal(await answer.locator(".rail-entry").textContent(), "✓save project · done");
    assert.ok((await answer.locator(".prose").textContent()).includes("I saved the project Assistant idea for you."));
    // The page took the new project without a reload.
    await page.click('#side [data-view="projects"]');
    await page.locator(".project-card h3", { hasText: "Assistant idea" }).waitFor();
    assert.equal(await page.locator(".project-card .project-note").first().textContent(), "Saved by the model");
    await s.screenshot(page, "projects-after-tool");
  });
});
