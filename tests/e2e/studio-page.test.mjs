// The clips studio page against the real worker and the platform fakes:
// upload with live progress, the publishing review and its consents, the
// platform refusals, account set-up and sign-in, outside text shown as text,
// and the window messages with the desktop page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ROOT, STUDIO, waitFor, waitWhileProgressing } from "./harness.mjs";
import { studioJourney, served, DESKTOP, OTHER } from "./studio-stage.mjs";

const COVER = readFileSync(join(ROOT, "clips-worker", "static", "accounts", "guide-cover.png"));
const VIDEO = readFileSync(join(ROOT, "clips-worker", "static", "accounts", "connection-guide.mp4"));
const EDITING_SCOPES = ["youtube.upload", "youtube.readonly", "youtube.force-ssl"].map((s) => "https://www.googleapis.com/auth/" + s).join(" ");
const TIKTOK_REFUSAL = "TikTok currently requires one clip per fresh posting review. Select one clip while TikTok is connected.";

const text = (page, selector) => page.locator(selector).textContent();

// The publishing packages are prepared by a part of the worker that this
// build may not serve yet; the journey then answers those routes itself, in
// the worker's own reply shapes. `submits` are the answers to each submission.
async function packages(context, { posts, submits = [], hold = null }) {
  const calls = { prepared: [], polls: {}, submits: [] };
  const route = async (pattern, handler) => context.route(pattern, handler);
  await route(/\/api\/publishing\/prepare(-batch)?$/, (r) => {
    const body = JSON.parse(r.request().postData());
    calls.prepared.push(body);
    r.fulfill({ json: { id: "pkg" + calls.prepared.length } });
  });
  await route(/\/api\/publishing\/packages\/(pkg\d+)$/, async (r) => {
    const key = r.request().url().split("/").pop();
    calls.polls[key] = (calls.polls[key] || 0) + 1;
    if (hold && hold.key === key) await hold.released;
    const ready = calls.polls[key] > 1 || Boolean(hold && hold.key === key);
    r.fulfill({
      json: ready
        ? { id: key, status: "ready", message: "Every connected channel is ready.", progress: 100, posts: (hold && hold.key === key && hold.posts) || posts }
        : { id: key, status: "working", message: "Editing for YouTube…", progress: 40, posts: [] },
    });
  });
  await route(/\/api\/publishing\/packages\/pkg\d+\/submit$/, (r) => {
    calls.submits.push(JSON.parse(r.request().postData()));
    r.fulfill(submits.shift());
  });
  await route(/\/api\/publishing\/packages\/pkg\d+\/[a-z]+\/cover$/, (r) => r.fulfill({ body: COVER, contentType: "image/png" }));
  await route(/\/api\/publishing\/packages\/pkg\d+\/[a-z]+\/video$/, (r) => r.fulfill({ body: VIDEO, contentType: "video/mp4" }));
  return calls;
}

const MUSIC = "By posting, you agree to TikTok's Music Usage Confirmation.";
const BRANDED = "By posting, you agree to TikTok's Branded Content Policy and Music Usage Confirmation.";
const POSTS = [
  {
    platform: "youtube", account: "Fake Creator Channel", title: "Why short clips win", caption: "The secret is a clear question.",
    scheduled_at: "2026-12-20T17:30:00+00:00", duration: 24.6, visibility: "public", notes: [],
    privacy_options: [{ value: "public", label: "Public" }, { value: "unlisted", label: "Unlisted" }, { value: "private", label: "Private" }],
  },
  {
    platform: "tiktok", account: "TikTok: fake-open-id-0001", title: "Why short clips win", caption: "wait for it", scheduled_at: "", duration: 24.6,
    visibility: "", notes: [],
    privacy_options: [{ value: "PUBLIC_TO_EVERYONE", label: "Everyone" }, { value: "SELF_ONLY", label: "Only me" }],
    tiktok: {
      creator: "fakecreator", private_level: "SELF_ONLY",
      interactions: { comment: { disabled: false }, duet: { disabled: true }, stitch: { disabled: false } },
      consent: { none: MUSIC, your_brand: MUSIC, branded_content: BRANDED, both: BRANDED },
      labels: { your_brand: "Your video will be labeled as 'Promotional content'.", branded_content: "Your video will be labeled as 'Paid partnership'.", both: "Your video will be labeled as 'Paid partnership'." },
    },
  },
];
const CHOSEN = {
  youtube: { privacy: "public" },
  tiktok: {
    privacy: "SELF_ONLY",
    tiktok: { allow_comment: false, allow_duet: false, allow_stitch: false, commercial: false, your_brand: false, branded_content: false, music_confirmed: true },
  },
};

test("a video uploads with live progress and its clips arrive in the library", async () => {
  await studioJourney(async (s) => {
    const { path } = await s.stage.do({ do: "talk" });
    const page = await s.open("/#create");
    // A slow line, so the upload's progress shows between its ends.
    const cdp = await s.context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 128 * 1024 });
    await page.evaluate(() => {
      // The form's text fields as the page builds them (a file upload's body
      // is not kept by the browser's request log).
      window.fields = {};
      const append = FormData.prototype.append;
      FormData.prototype.append = function (name, value, ...rest) {
        if (typeof value === "string") window.fields[name] = value;
        return append.call(this, name, value, ...rest);
      };
      window.seen = [];
      const out = document.getElementById("job-percent");
      new MutationObserver(() => window.seen.push(out.textContent)).observe(out, { childList: true, characterData: true, subtree: true });
    });
    await page.setInputFiles("#upload-file", path);
    assert.equal(await text(page, "#upload-file-name"), "talk.mp4");
    await page.fill("#clip-count", "1");
    await page.fill("#clip-min", "12");
    await page.fill("#clip-max", "30");
    await page.click("#create-clips");
    assert.equal(await page.locator("#create-clips").isDisabled(), true, "no second upload while one runs");
    assert.deepEqual(await page.evaluate(() => window.fields), { count: "1", min_seconds: "12", max_seconds: "30", framing: "speaker" });
    // The job's own progress line says how far it is; a slow machine only takes longer.
    await waitWhileProgressing(
      () => page.evaluate(() => location.hash === "#library" || document.getElementById("job-status").classList.contains("error")),
      () => page.evaluate(() => document.getElementById("job-status").textContent + " " + document.getElementById("job-percent").textContent),
      "the clips in the library",
    );
    assert.equal(await page.evaluate(() => location.hash), "#library", await text(page, "#job-status"));
    const seen = await page.evaluate(() => window.seen);
    assert.ok(seen.some((v) => /^([1-9]|[1-9][0-9])%$/.test(v)), "progress between the ends was shown: " + seen.join(" "));
    assert.match(await text(page, "#library-message"), /^Finished 1 clips/);
    assert.equal(await page.locator(".clip-card").count(), 1);
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  });
});

test("the publishing review is gated by its consents and TikTok's choices; a refused submission queues nothing and offers Try again", async () => {
  await studioJourney(async (s) => {
    await s.stage.do({ do: "clip", title: "Why short clips win" });
    const calls = await packages(s.context, {
      posts: POSTS,
      submits: [
        { status: 409, json: { detail: "Your connected channels changed. Reopen the publishing review." } },
        { status: 500, json: { detail: "Internal Server Error" } },
        { json: { posts: [{ id: "a".repeat(20), platform: "youtube" }, { id: "b".repeat(20), platform: "tiktok" }], note: "Your separate posts are queued for every connected channel." } },
      ],
    });
    s.expectConsole(/status of 409/);
    s.expectConsole(/status of 500/);
    const page = await s.open("/#library");
    await page.locator(".clip-card").waitFor();
    await page.click('.clip-card button:text-is("↗ Publish")');
    await page.locator("#review-progress").waitFor();
    await page.locator("#review-confirm").waitFor();
    assert.equal(calls.prepared[0].timezone.length > 0, true);
    assert.deepEqual(await page.locator(".channel-name").allTextContents(), ["YouTube", "TikTok"]);
    assert.equal(await page.locator(".channel-time").nth(1).textContent(), "Post now");
    const confirm = page.locator("#review-confirm");
    assert.equal(await confirm.textContent(), "Confirm 2 channels");
    // TikTok's privacy is not chosen in advance; the consent and that choice, and only both, open the confirmation.
    const privacy = page.locator("#review-privacy-tiktok");
    assert.equal(await privacy.inputValue(), "");
    assert.equal(await page.locator("#review-privacy-youtube-public").isChecked(), true);
    for (const [consent, level, enabled] of [[true, "", false], [false, "SELF_ONLY", false], [true, "SELF_ONLY", true]]) {
      await page.locator("#review-consent").setChecked(consent);
      if (level) await privacy.selectOption(level);
      assert.equal(await confirm.isEnabled(), enabled, `consent ${consent}, TikTok privacy ${level}`);
    }
    // A setting the creator turned off in TikTok is shown greyed and cannot be changed.
    assert.equal(await page.locator("#review-tiktok-duet").isDisabled(), true);
    assert.equal(await page.locator("#review-tiktok-comment").isEnabled(), true);
    assert.equal(await text(page, "#review-tiktok-consent"), MUSIC);
    // Disclosing commercial content needs what it promotes; branded content cannot be private.
    await page.check("#review-tiktok-commercial");
    assert.equal(await confirm.isEnabled(), false);
    assert.equal(await text(page, "#review-tiktok-disclosure"), "You need to indicate if your content promotes yourself, a third party, or both.");
    assert.equal(await page.locator("#review-tiktok-branded").isDisabled(), true);
    await privacy.selectOption("PUBLIC_TO_EVERYONE");
    await page.check("#review-tiktok-branded");
    assert.equal(await confirm.isEnabled(), true);
    assert.equal(await text(page, "#review-tiktok-consent"), BRANDED);
    assert.equal(await text(page, "#review-tiktok-disclosure"), "Your video will be labeled as 'Paid partnership'.");
    assert.equal(await page.locator('#review-privacy-tiktok option[value="SELF_ONLY"]').isDisabled(), true);
    await page.uncheck("#review-tiktok-commercial");
    await privacy.selectOption("SELF_ONLY");
    assert.equal(await text(page, "#review-tiktok-consent"), MUSIC);
    await page.click("#review-dialog summary");
    assert.equal(await page.locator(".prepared").count(), 2);
    await s.screenshots(page, "publishing-review");

    await confirm.click();
    await page.locator("#review-message:not([hidden])").waitFor();
    assert.equal(await text(page, "#review-message"), "Nothing was queued. Your connected channels changed. Reopen the publishing review.");
    assert.equal(await confirm.isDisabled(), true);
    await page.click("#review-retry");
    await page.locator("#review-confirm").waitFor();
    assert.equal(calls.prepared.length, 2, "Try again prepares the review again");
    await page.check("#review-consent");
    await page.selectOption("#review-privacy-tiktok", "SELF_ONLY");
    await page.click("#review-confirm");
    await page.locator("#review-message:not([hidden])").waitFor();
    assert.equal(await text(page, "#review-message"), "Submission could not be confirmed. Check Publishing before trying again.");
    assert.equal(await page.locator("#review-retry").isHidden(), true, "an unknown outcome is not retried from here");

    await page.click('#review-dialog button:text-is("Close")');
    await page.click('.clip-card button:text-is("↗ Publish")');
    await page.locator("#review-confirm").waitFor();
    await page.check("#review-consent");
    await page.selectOption("#review-privacy-tiktok", "SELF_ONLY");
    await page.click("#review-confirm");
    await page.waitForFunction(() => location.hash === "#queue");
    assert.equal(await page.locator("#review-dialog[open]").count(), 0);
    assert.equal(await text(page, "#toast"), "Your separate posts are queued for every connected channel.");
    assert.deepEqual(calls.submits, [1, 2, 3].map(() => ({ confirm: true, choices: CHOSEN })));
  });
});

test("a closed review stops polling and its late answers are dropped", async () => {
  await studioJourney(async (s) => {
    const first = await s.stage.do({ do: "clip", title: "The first clip" });
    await s.stage.do({ do: "clip", title: "The second clip" });
    let release;
    const hold = { key: "pkg1", released: new Promise((r) => { release = r; }), posts: [{ ...POSTS[0], title: "From the closed review" }] };
    const calls = await packages(s.context, { posts: POSTS, hold });
    const page = await s.open("/#library");
    await page.locator(".clip-card").nth(1).waitFor();
    const card = (title) => page.locator(".clip-card", { has: page.locator(`h3:text-is("${title}")`) });
    await card("The first clip").locator('button:text-is("↗ Publish")').click();
    await waitFor(() => calls.polls.pkg1 === 1, "the first poll");
    await page.click('#review-dialog [aria-label="Close"]');
    await card("The second clip").locator('button:text-is("↗ Publish")').click();
    await page.locator("#review-confirm").waitFor();
    release();
    await page.waitForTimeout(2000);
    assert.deepEqual(await page.locator("#review-dialog .prepared h4").allTextContents(), ["Why short clips win", "Why short clips win"]);
    assert.equal(calls.polls.pkg1, 1, "the closed review was not polled again");
    assert.equal(await text(page, "#review-title"), "The second clip");
    assert.deepEqual(calls.prepared[0], { job_id: first.job_id, filename: first.filename, timezone: calls.prepared[0].timezone });
  });
});

test("with TikTok connected two clips are refused, and a batch takes at most twenty", async (t) => {
  await studioJourney(async (s) => {
    if (!s.stage.platforms) return t.skip("the platform fake needs KELO_NETNS_HOSTS");
    await s.stage.do({ do: "connect", platform: "tiktok" });
    for (let i = 0; i < 21; i++) await s.stage.do({ do: "clip", title: "Clip " + (i + 1) });
    if (!(await served("/api/publishing/prepare-batch"))) {
      await s.context.route("**/api/publishing/prepare-batch", (r) => r.fulfill({ status: 400, json: { detail: TIKTOK_REFUSAL } }));
    }
    s.expectConsole(/status of 400/);
    const page = await s.open("/#library");
    await page.locator(".clip-card").nth(20).waitFor();
    await page.click("#select-ready");
    assert.equal(await text(page, "#selected-count"), "21 selected");
    await page.click("#publish-selected");
    assert.equal(await text(page, "#library-message"), "Select up to twenty clips per batch.");
    assert.equal(await page.locator("#review-dialog[open]").count(), 0);
    for (const box of (await page.locator(".select-box").all()).slice(2)) await box.uncheck();
    assert.equal(await text(page, "#selected-count"), "2 selected");
    await page.click("#publish-selected");
    await page.locator("#review-error").waitFor();
    assert.equal(await text(page, "#review-error"), TIKTOK_REFUSAL);
    assert.equal(await text(page, "#review-heading"), "Publish 2 clips");
  });
});

test("an account is set up and connected through the platform's sign-in, and disconnected", async (t) => {
  await studioJourney(async (s) => {
    if (!s.stage.platforms) return t.skip("the platform fake needs KELO_NETNS_HOSTS");
    await s.stage.do({ do: "register_app", platform: "tiktok", client_id: "kelo-tiktok-key", client_secret: "kelo-tiktok-secret" });
    const page = await s.open("/#accounts");
    const tiktok = page.locator('.account-card[data-platform="tiktok"]');
    await tiktok.locator('button:text-is("Set up connection")').click();
    await page.locator("#setup-dialog[open]").waitFor();
    assert.equal(await text(page, "#setup-callback"), STUDIO + "/api/oauth/tiktok/callback");
    await page.fill("#setup-client_id", "kelo-tiktok-key");
    await page.fill("#setup-client_secret", "kelo-tiktok-secret");
    await s.screenshots(page, "account-setup");
    await page.click("#setup-save");
    await page.locator("#setup-message.good").waitFor();
    assert.equal(await page.inputValue("#setup-client_secret"), "", "a saved secret is not shown again");
    await page.click('#setup-dialog button:text-is("Done")');
    // A reopened dialog shows the secret as saved, never its value.
    await tiktok.locator('button:text-is("App settings")').click();
    await page.locator("#setup-dialog[open] #setup-client_secret").waitFor();
    assert.equal(await page.getAttribute("#setup-client_secret", "placeholder"), "Saved · leave empty to keep");
    assert.equal(await page.inputValue("#setup-client_secret"), "");
    await page.click('#setup-dialog button:text-is("Done")');

    await tiktok.locator('button:text-is("Connect account")').click();
    await page.waitForURL(STUDIO + "/#accounts", { timeout: 20000 });
    await page.locator("#accounts-message:not([hidden])").waitFor();
    assert.equal(await text(page, "#accounts-message"), "Connected: TikTok");
    await tiktok.locator(".account-name").waitFor();
    assert.equal(await tiktok.locator(".account-name").textContent(), "TikTok: fake-open-id-0001");
    await s.screenshots(page, "accounts");

    await tiktok.locator('button:text-is("Disconnect")').click();
    assert.equal(await text(page, "#ask-text"), "Disconnect TikTok? Scheduled posts for this account will no longer work.");
    await page.click("#ask-confirm");
    await tiktok.locator('button:text-is("Connect account")').waitFor();
  });
});

test("outside text is shown as text: sign-in returns, platform errors and titles", async () => {
  await studioJourney(async (s) => {
    const markup = '<img src=x onerror="window.hacked=1">Upload <b>failed</b>';
    const clip = await s.stage.do({ do: "clip", title: "A <b>bold</b> title <img src=y onerror=\"window.hacked=2\">" });
    await s.stage.do({ do: "posting", clip: [clip.job_id, clip.filename], platform: "facebook", status: "needs_review", error: markup });

    let page = await s.open("/?connected=facebook");
    await page.locator("#accounts-message:not([hidden])").waitFor();
    assert.equal(await text(page, "#accounts-message"), "Facebook sign-in complete. Choose your Page to finish.");
    assert.equal(page.url(), STUDIO + "/#accounts", "the sign-in return is cleared from the address");

    page = await s.open("/?embedded=1&error=" + encodeURIComponent(markup));
    await page.locator("#accounts-message:not([hidden])").waitFor();
    assert.equal(await text(page, "#accounts-message"), "Account connection: " + markup);
    assert.equal(page.url(), STUDIO + "/?embedded=1#accounts");

    await page.evaluate(() => { location.hash = "#queue"; });
    await page.locator(".queue-item").waitFor();
    assert.equal(await page.locator(".queue-item .queue-text").first().textContent(), markup);
    assert.equal(await page.locator(".queue-item .queue-platform").textContent(), "FACEBOOK");
    await page.evaluate(() => { location.hash = "#library"; });
    await page.locator(".clip-card h3").waitFor();
    assert.equal(await page.locator(".clip-card h3").textContent(), 'A <b>bold</b> title <img src=y onerror="window.hacked=2">');

    // Discovery picks come from public sites: only web addresses become links.
    await s.context.route(/\/api\/discovery$/, (r) => r.fulfill({ json: {
      settings: { provider: "youtube", query: "storytelling", enabled: false, twitch_configured: false },
      results: { items: [
        { url: "javascript:window.hacked=3", title: "A script", creator: "x", score: 99, reason: "r", confidence: "high" },
        { url: "https://www.youtube.com/watch?v=abcdefghijk", title: "<b>Loud</b> cats", creator: "Cat <i>TV</i>", score: 80.4, reason: "Fresh <script>x</script>", confidence: "medium" },
      ] },
    } }));
    await page.evaluate(() => { location.hash = "#create"; });
    await page.locator(".pick").waitFor();
    assert.equal(await page.locator(".pick").count(), 1);
    assert.equal(await page.locator(".pick-title").textContent(), "<b>Loud</b> cats");
    assert.equal(await page.locator(".pick .tag").textContent(), "80/100");
    assert.equal(await page.locator(".pick-reason").textContent(), "Fresh <script>x</script>");
    await page.click('.pick button:text-is("Use source")');
    assert.equal(await page.inputValue("#link-url"), "https://www.youtube.com/watch?v=abcdefghijk");
    assert.equal(await page.isChecked("#link-permission"), false);
    assert.equal(await page.locator("main img, main b, main i, main script").count(), 0);
    assert.equal(await page.evaluate(() => window.hacked), undefined);
  });
});

test("the desktop page and the studio exchange only their kelo messages, at their own origins", async () => {
  await studioJourney(async (s) => {
    const clip = await s.stage.do({ do: "clip", title: "Why short clips win" });
    const draft = (await s.call("POST", "/api/assistant/prepare_post",
      { platform: "youtube", job_id: clip.job_id, filename: clip.filename, title: "Draft title", caption: "Draft caption" })).json;
    assert.match(draft.id, /^[0-9a-f]{20}$/);
    await packages(s.context, { posts: POSTS.slice(0, 1) });
    const { page, frame } = await s.framed();
    const got = () => page.evaluate(() => window.got.splice(0).map((m) => ({ origin: m.origin, fromFrame: m.fromFrame, ...m.data })));
    const send = (data) => page.evaluate((d) => window.send(d), data);
    assert.equal(await frame.locator("#studio-header").isHidden(), true, "the framed studio hides its own header");

    // The desktop asks for a new source.
    await frame.evaluate(() => { location.hash = "#library"; });
    await send({ type: "kelo.newSource" });
    await frame.waitForFunction(() => document.activeElement && document.activeElement.id === "link-url");
    assert.equal(await frame.locator("#section-create").isVisible(), true);
    assert.equal(await frame.evaluate(() => location.hash), "#create");

    // Ctrl+P in the frame opens the desktop's find; a link that opens a new
    // window goes to the desktop instead.
    await frame.locator("body").press("Control+p");
    await frame.evaluate(() => { location.hash = "#accounts"; });
    await frame.click('a:text-is("Read the connection guide")');
    await waitFor(async () => (await page.evaluate(() => window.got.length)) >= 2, "the studio's messages");
    assert.deepEqual(await got(), [
      { origin: STUDIO, fromFrame: true, type: "kelo.findWorkspace" },
      { origin: STUDIO, fromFrame: true, type: "kelo.openExternal", url: STUDIO + "/assets/connection-guide.html" },
    ]);

    // The projects workspace: the memes tab alone, a prefilled situation, and
    // the way back.
    await send({ type: "kelo.workspace", workspace: "projects", hash: "#memes", project: { name: "Cats", note: "Loud cats" } });
    await frame.locator("#meme-situation").waitFor();
    assert.equal(await frame.inputValue("#meme-situation"), "Cats\nLoud cats");
    assert.deepEqual(await frame.locator(".tabs a:visible").allTextContents(), ["Memes"]);
    await frame.click("#back-projects");
    await frame.click('.tabs a:text-is("Memes")');
    await waitFor(async () => (await page.evaluate(() => window.got.length)) >= 2, "the studio's messages");
    assert.deepEqual(await got(), [
      { origin: STUDIO, fromFrame: true, type: "kelo.backProjects" },
      { origin: STUDIO, fromFrame: true, type: "kelo.openProjects", hash: "#memes" },
    ]);
    await send({ type: "kelo.workspace", workspace: "clips", hash: "#create", project: null });
    await frame.waitForFunction(() => location.hash === "#create");
    assert.equal(await frame.locator(".tabs a:visible").count(), 6);

    // A refresh reloads the library.
    await frame.evaluate(() => { location.hash = "#library"; });
    await frame.locator(".clip-card").waitFor();
    await s.stage.do({ do: "clip", title: "A clip made meanwhile" });
    await send({ type: "kelo.refresh" });
    await frame.locator(".clip-card").nth(1).waitFor();

    // Nobody else is heard: the studio's own window, a page of another
    // origin writing to the frame, and a forged origin on the frame's window.
    await frame.evaluate(() => window.postMessage({ type: "kelo.newSource" }, "*"));
    await frame.evaluate((origin) => window.dispatchEvent(new MessageEvent("message",
      { data: { type: "kelo.newSource" }, origin, source: window })), DESKTOP);
    const [other] = await Promise.all([page.waitForEvent("popup"), page.evaluate((url) => { window.other = window.open(url); }, OTHER + "/")]);
    await other.waitForLoadState();
    await other.evaluate(() => window.opener.frames[0].postMessage({ type: "kelo.newSource" }, "*"));
    await other.evaluate(() => window.opener.frames[0].postMessage({ type: "kelo.reviewDraft", id: "0123456789abcdef0123" }, "*"));
    await other.close();
    await page.waitForTimeout(500);
    assert.equal(await frame.evaluate(() => location.hash), "#library");
    assert.equal(await frame.locator("#review-dialog[open]").count(), 0);

    // A draft review asked for by the desktop opens, and the studio says so.
    await send({ type: "kelo.reviewDraft", id: draft.id });
    await frame.locator("#review-confirm").waitFor();
    assert.equal(await frame.locator("#review-title").textContent(), "Draft title");
    await waitFor(async () => (await page.evaluate(() => window.got.length)) >= 1, "the review confirmation");
    assert.deepEqual(await got(), [{ origin: STUDIO, fromFrame: true, type: "kelo.reviewOpened", id: draft.id }]);
    await s.screenshots(page, "framed-review");

    // The same at load, from the address.
    const again = await s.framed("draft=" + draft.id);
    await again.frame.locator("#review-confirm").waitFor();
    await waitFor(async () => (await page.evaluate(() => window.got.length)) >= 1, "the review confirmation");
    assert.deepEqual(await got(), [{ origin: STUDIO, fromFrame: true, type: "kelo.reviewOpened", id: draft.id }]);
  });
});

test("a YouTube edit draft is reviewed in its own dialog, and a changed draft is shown again", async (t) => {
  await studioJourney(async (s) => {
    if (!s.stage.platforms) return t.skip("the platform fake needs KELO_NETNS_HOSTS");
    // Signed in with published-video editing enabled.
    await s.stage.do({ do: "connect", platform: "youtube", scope: EDITING_SCOPES });
    await s.stage.do({ do: "published_video", video_id: "abcdefghijk", title: "Old title", description: "Old <i>description</i>" });
    const prepare = (title) => s.call("POST", "/api/assistant/prepare_post",
      { platform: "youtube", target: "youtube_edit", video_id: "abcdefghijk", title, caption: "New description" });
    const draft = (await prepare("New title")).json;
    const page = await s.open("/?draft=" + draft.id);
    await page.locator("#draft-dialog[open]").waitFor();
    assert.deepEqual(await page.locator("#draft-dialog .compare-text").allTextContents(),
      ["Old title", "Old <i>description</i>", "New title", "New description"]);
    const confirm = page.locator("#draft-confirm");
    assert.equal(await confirm.isDisabled(), true);
    await page.check("#draft-consent");
    await s.screenshots(page, "draft-review");

    // Changed behind the page's back: the refusal shows over the draft as it is now.
    await s.call("POST", "/api/assistant/update_draft", { id: draft.id, revision: 1, title: "Newer title", caption: "New description" });
    s.expectConsole(/status of 409/);
    await confirm.click();
    await page.locator("#draft-message:not([hidden])").waitFor();
    assert.ok((await page.locator("#draft-message").textContent()).length > 0);
    assert.equal(await page.locator("#draft-dialog .compare-text").nth(2).textContent(), "Newer title");
    assert.equal(await page.locator("#draft-confirm").isDisabled(), true, "the new revision needs its own consent");
    await page.check("#draft-consent");
    await page.click("#draft-confirm");
    await page.waitForFunction(() => !document.getElementById("draft-dialog").open);
    assert.equal((await s.stage.do({ do: "video", video_id: "abcdefghijk" })).snippet.title, "Newer title");
  });
});

test("a clip's caption is copied, and the clip is deleted only after its question", async () => {
  await studioJourney(async (s) => {
    await s.stage.do({ do: "clip", title: "Keep me", caption: "The kept caption" });
    await s.stage.do({ do: "clip", title: "Delete me" });
    const page = await s.open("/#library");
    const card = (title) => page.locator(".clip-card", { has: page.locator(`h3:text-is("${title}")`) });
    await card("Delete me").waitFor();
    await card("Keep me").locator('button:text-is("Copy caption")').click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "The kept caption");

    await card("Delete me").locator('button:text-is("Delete")').click();
    assert.equal(await page.locator("#ask-text").textContent(), "Delete this local clip and cancel its queued posts? Posts already online stay online.");
    await page.click("#ask-cancel");
    assert.equal(await page.locator(".clip-card").count(), 2, "cancelled, nothing is deleted");
    await card("Delete me").locator('button:text-is("Delete")').click();
    await page.click("#ask-confirm");
    await card("Delete me").waitFor({ state: "detached" });
    assert.equal(await page.locator("#library-message").textContent(), "Local clip deleted. Queued posts cancelled. Existing social posts stay online.");
    assert.deepEqual(await page.locator(".clip-card h3").allTextContents(), ["Keep me"]);
  });
});

test("a meme batch is followed across a reload and its results are kept, downloaded and published", async () => {
  await studioJourney(async (s) => {
    const lines = ["me checking my bank app after one iced coffee", "when the group chat goes silent", "my brain at 3am replaying 2019"];
    await s.stage.do({ do: "meme_ideas", lines });
    await packages(s.context, { posts: POSTS.slice(0, 1) });
    const page = await s.open("/#memes");
    await page.locator("#meme-form").waitFor();
    await page.fill("#meme-situation", "being broke after payday");
    assert.equal(await page.locator("#meme-counter").textContent(), "24 / 500");
    await page.setInputFiles("#meme-media", join(ROOT, "clips-worker", "static", "accounts", "guide-cover.png"));
    await page.check("#meme-permission");
    await page.click("#meme-generate");
    await page.locator("#meme-progress:not([hidden])").waitFor();
    // The running batch survives a reload of the page.
    await page.reload();
    await page.waitForSelector("body[data-ready]");
    // The batch ends with its results, or with a message; each rendered meme moves its progress on.
    await waitWhileProgressing(
      () => page.evaluate(() => document.querySelectorAll("#meme-results .clip-card").length >= 3 || !document.getElementById("meme-message").hidden),
      () => page.evaluate(() => document.getElementById("meme-status").textContent + " " + document.getElementById("meme-bar").getAttribute("aria-valuenow")),
      "the batch's results",
    );
    assert.equal(await page.locator("#meme-message").isHidden(), true, await text(page, "#meme-message"));
    assert.deepEqual((await page.locator("#meme-results .clip-title").allTextContents()).sort(), [...lines].sort());
    assert.equal(await page.evaluate(() => sessionStorage.getItem("kelo.memes.job")), null, "a finished batch is forgotten");

    const first = page.locator("#meme-results .clip-card").first();
    await first.locator('button:text-is("Keep")').click();
    await first.locator('p[role="status"]:text-is("Kept. Future ideas lean this way.")').waitFor();
    const png = await first.locator('a:text-is("PNG")').getAttribute("href");
    assert.equal((await fetch(STUDIO + png)).status, 200);
    await s.screenshots(page, "memes-results");
    await first.locator('button:text-is("Publish ↗")').click();
    await page.locator("#review-dialog[open] #review-confirm").waitFor();
  });
});
