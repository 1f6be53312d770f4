// Publishing from the studio page against the platform fake's real rules: a
// TikTok app TikTok has not audited yet, and a Google Cloud project YouTube
// has not audited, whose uploads stay private.
import { test } from "node:test";
import assert from "node:assert/strict";
import { STUDIO } from "./harness.mjs";
import { studioJourney } from "./studio-stage.mjs";

const text = async (page, selector) => ((await page.locator(selector).textContent()) || "").trim();

async function openReview(s, title) {
  await s.stage.do({ do: "publishing_answers" });
  await s.stage.do({ do: "clip", title, seconds: 5 });
  const page = await s.open("/#library");
  await page.locator(".clip-card").waitFor();
  await page.click('.clip-card button:text-is("↗ Publish")');
  await page.locator("#review-confirm").waitFor({ timeout: 120000 });
  return page;
}

async function postings(s, wanted) {
  const end = Date.now() + 60000;
  for (;;) {
    const { postings: rows } = await s.stage.do({ do: "postings" });
    if (rows.length && rows.every(wanted)) return rows;
    if (Date.now() > end) throw new Error("postings did not settle: " + JSON.stringify(rows));
    await new Promise((r) => setTimeout(r, 250));
  }
}

test("an unaudited TikTok app publishes as Only me, chosen in the review", async (t) => {
  await studioJourney(async (s) => {
    if (!s.stage.platforms) return t.skip("the platform fake needs KELO_NETNS_HOSTS");
    await s.stage.do({ do: "platform_modes", modes: { tiktok_unaudited: true }, tiktok_private_account: true });
    await s.stage.do({ do: "connect", platform: "tiktok" });
    const page = await openReview(s, "Only for me");

    // TikTok offers only Only me: the review says why and what to do, and nothing is chosen in advance.
    const privacy = page.locator("#review-privacy-tiktok");
    assert.deepEqual(await privacy.locator("option:not([disabled])").allTextContents(), ["Only me"]);
    assert.equal(await privacy.inputValue(), "");
    assert.match(await text(page, "#review-choice-tiktok .notice"), /has not passed TikTok's audit yet/);
    await page.check("#review-consent");
    assert.equal(await page.locator("#review-confirm").isEnabled(), false, "TikTok's privacy is picked first");
    await privacy.selectOption("SELF_ONLY");
    assert.equal(await page.locator("#review-confirm").isEnabled(), true);
    assert.equal(await text(page, "#review-tiktok-consent"), "By posting, you agree to TikTok's Music Usage Confirmation.");
    await s.screenshots(page, "review-tiktok-unaudited");

    await page.click("#review-confirm");
    await page.waitForFunction(() => location.hash === "#queue");
    const [posting] = await postings(s, (p) => p.status === "submitted" || p.status === "needs_review");
    assert.deepEqual([posting.platform, posting.status, posting.visibility, posting.error], ["tiktok", "submitted", "SELF_ONLY", null]);
    await page.locator(".queue-item .queue-meta", { hasText: "Privacy: Only me" }).waitFor();
  });
});

test("an unverified YouTube project's upload ends private and the queue says why", async (t) => {
  await studioJourney(async (s) => {
    if (!s.stage.platforms) return t.skip("the platform fake needs KELO_NETNS_HOSTS");
    await s.stage.do({ do: "platform_modes", modes: { youtube_unverified: true } });
    await s.stage.do({ do: "connect", platform: "youtube" });
    const page = await openReview(s, "Public, as asked");
    assert.equal(await page.locator("#review-privacy-youtube-public").isChecked(), true);
    await page.check("#review-consent");
    await page.click("#review-confirm");
    await page.waitForFunction(() => location.hash === "#queue");

    // Scheduled and public: it is uploaded ahead for YouTube to publish, and YouTube kept it private.
    const [posting] = await postings(s, (p) => p.status === "submitted" || p.status === "needs_review");
    assert.equal(posting.status, "submitted");
    assert.equal(JSON.parse(posting.remote_json).privacy_locked, true);
    await page.click('.tabs a:text-is("Publishing")').catch(() => {});
    const note = page.locator(".queue-item .queue-text.error", { hasText: "private" });
    await note.waitFor({ timeout: 30000 });
    assert.match(await note.textContent(), /YouTube/);
    assert.match(await note.textContent(), /audit/);
    await s.screenshots(page, "queue-youtube-private");
  });
});

test("each platform's guide names its developer app, KELO's exact callback and its documentation", async () => {
  await studioJourney(async (s) => {
    const page = s.context.pages()[0] || (await s.context.newPage());
    const expected = {
      youtube: ["http://127.0.0.1:8765/api/oauth/youtube/callback", "https://developers.google.com/youtube/v3/docs/videos/insert"],
      tiktok: ["http://127.0.0.1:8765/api/oauth/tiktok/callback", "https://developers.tiktok.com/doc/content-sharing-guidelines/"],
      facebook: ["https://kelo.app/api/facebook-callback", "https://developers.facebook.com/docs/video-api/guides/reels-publishing"],
      instagram: ["https://kelo.app/api/instagram-callback", "https://developers.facebook.com/docs/instagram-platform/content-publishing/"],
    };
    for (const [platform, [callback, docs]] of Object.entries(expected)) {
      await page.goto(STUDIO + "/assets/guide-" + platform + ".html");
      await page.waitForFunction((want) => document.getElementById("guide-callback").textContent === want, callback);
      assert.equal(await page.locator(`a[href="${docs}"]`).count(), 1, platform + " links its documentation");
      assert.equal(await page.locator("h2", { hasText: "What the" }).count(), 1, platform + " says what the review unlocks");
      await s.screenshots(page, "guide-" + platform);
    }
  });
});
