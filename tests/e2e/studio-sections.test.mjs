// Every section of the clips studio with work in it, at the window sizes of
// the desktop: what each shows, checked for accessibility and captured.
import { test } from "node:test";
import assert from "node:assert/strict";
import { STUDIO } from "./harness.mjs";
import { studioJourney, served } from "./studio-stage.mjs";

// The daily plan and the meme studio come from parts of the worker that this
// build may not serve yet; the journey then answers their reads itself, in
// the worker's reply shapes.
async function standInCreative(context) {
  const daily = await served("/api/daily");
  if (!daily) {
    await context.route(/\/api\/daily$/, (r) => r.fulfill({ json: {
      settings: { enabled: true, count: 4, at: "09:00", timezone: "Europe/Berlin", query: "cooking fails", provider: "youtube" },
      accounts: { youtube: "Fake Creator Channel", facebook: "Fake Page" },
      batches: [{
        day: "2026-12-18", status: "pending", revision: "f".repeat(32),
        message: "Review this source. No download, paid AI call or post starts until you approve.",
        source: { url: "https://www.youtube.com/watch?v=abcdefghijk", title: "Kitchen disasters, ranked", creator: "Home Cook", score: 78 },
      }],
    } }));
  }
  if (!(await served("/api/memes/recent"))) {
    await context.route(/\/api\/memes\/recent$/, (r) => r.fulfill({ json: { clips: [] } }));
  }
  return { pendingBatch: !daily };
}

test("each section shows its work and reads well at every size", async (t) => {
  await studioJourney(async (s) => {
    if (!s.stage.platforms) return t.skip("the platform fake needs KELO_NETNS_HOSTS");
    for (const platform of ["youtube", "facebook"]) await s.stage.do({ do: "connect", platform });
    const clips = [];
    for (const [title, score] of [["Why short clips win", 91], ["The mistake that taught me editing", 77], ["Wait for the payoff", null]]) {
      clips.push(await s.stage.do({ do: "clip", title, score }));
    }
    const c = (i) => [clips[i].job_id, clips[i].filename];
    await s.stage.do({ do: "posting", clip: c(0), platform: "youtube", status: "submitted", title: "Why short clips win", remote: { id: "abcdefghijk" } });
    await s.stage.do({ do: "posting", clip: c(1), platform: "facebook", status: "approved", title: "The mistake that taught me editing", scheduled_at: "2026-12-24T18:00:00+00:00" });
    await s.stage.do({ do: "posting", clip: c(1), platform: "youtube", status: "needs_review", title: "The mistake that taught me editing",
      error: "Worker closed during submission. Check the platform before trying again." });
    await s.call("POST", "/api/assistant/prepare_post",
      { platform: "youtube", job_id: clips[2].job_id, filename: clips[2].filename, title: "Wait for the payoff", caption: "The payoff comes last." });
    const creative = await standInCreative(s.context);

    const page = await s.open("/#create");
    await s.screenshots(page, "create");
    await page.click('.tabs a:text-is("Library")');
    await page.locator(".clip-card").nth(1).waitFor();
    // The clip whose only post was accepted is reserved; a post that needs
    // review leaves its clip free to publish again.
    const tags = (await page.locator(".clip-card .tag").allTextContents()).sort();
    assert.deepEqual(tags, ["77/100 EDITORIAL SCORE", "TRANSCRIPT EXCERPT"]);
    await page.locator(".select-box").first().check();
    assert.equal(await page.locator("#selected-count").textContent(), "1 selected");
    await s.screenshots(page, "library");

    await page.click('.tabs a:text-is("Publishing")');
    await page.locator(".queue-item").nth(2).waitFor();
    await page.locator("#drafts-card:not([hidden])").waitFor();
    const items = page.locator(".queue-item");
    const youtube = items.filter({ hasText: "Upload accepted · Check status" });
    assert.deepEqual(await youtube.locator("a").allTextContents(), ["Open in YouTube Studio", "Open video"]);
    const scheduled = items.filter({ hasText: "Scheduled · Not sent yet" });
    assert.match(await scheduled.locator(".queue-meta").textContent(), /^Delivery copy kept until this post finishes\. · Scheduled for /);
    assert.equal(await scheduled.locator('button:text-is("Cancel")').count(), 1);
    assert.deepEqual(await page.locator("#drafts-list .draft-title").allTextContents(), ["Wait for the payoff"]);
    await s.screenshots(page, "queue");

    await page.click('.tabs a:text-is("Accounts")');
    await page.locator('.account-card[data-platform="youtube"] .account-name').waitFor();
    await s.screenshots(page, "accounts-connected");

    await page.click('.tabs a:text-is("Memes")');
    await page.locator("#meme-form").waitFor();
    await s.screenshots(page, "memes");

    await page.click('.tabs a:text-is("Daily plan")');
    await page.locator("#daily-form").waitFor();
    if (creative.pendingBatch) {
      await page.locator("#daily-approve").waitFor();
      assert.equal(await page.locator("#daily-approve").isDisabled(), true, "approval waits for the consent");
      await page.check("#daily-consent");
      assert.equal(await page.locator("#daily-approve").isEnabled(), true);
    } else {
      await page.waitForFunction(() => document.getElementById("daily-count").value !== "");
    }
    await s.screenshots(page, "daily");

    await page.goto(STUDIO + "/assets/connection-guide.html");
    await page.locator("video.guide-video").waitFor();
    await s.screenshots(page, "connection-guide");
  });
});
