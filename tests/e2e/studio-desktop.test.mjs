// The clips studio inside the desktop's frame, with the real KELO and the
// worker it starts: the studio opens from KELO Clips, a clip made there
// reaches the library, and the assistant's draft opens in the studio's review.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { journey, waitFor, streamedAnswer, streamedToolCall, ROOT, STUDIO } from "./harness.mjs";

const COVER = readFileSync(join(ROOT, "clips-worker", "static", "accounts", "guide-cover.png"));
const VIDEO = readFileSync(join(ROOT, "clips-worker", "static", "accounts", "connection-guide.mp4"));

// A short spoken video and its words, as the clip engine's transcription
// would return them.
function talk(folder) {
  const script = `
import json, sys
sys.path.insert(0, ${JSON.stringify(join(ROOT, "clips-worker", "tests", "helpers"))})
from pathlib import Path
from talk_media import TALK_SENTENCES, spoken_talk
video, words = spoken_talk(Path(sys.argv[1]), TALK_SENTENCES)
print(json.dumps({"path": str(video), "words": [{"word": w.word, "start": w.start, "end": w.end} for w in words]}))`;
  const python = join(ROOT, ".venv", "bin", "python3");
  return JSON.parse(execFileSync(python, ["-c", script, folder], { encoding: "utf8" }));
}

async function studioFrame(page) {
  await page.locator("#studio iframe:not(.loading)").waitFor({ timeout: 30000 });
  const frame = await waitFor(() => page.frames().find((f) => f.url().startsWith(STUDIO)), "the studio frame");
  await frame.waitForSelector("body[data-ready]");
  return frame;
}

test("the studio opens from KELO Clips, makes a clip for the library, and shows the assistant's draft", async () => {
  const scratch = mkdtempSync(join(tmpdir(), "kelo-e2e-talk-"));
  try {
    const spoken = talk(scratch);
    await journey({}, async (s) => {
      await s.fake.script("POST", "/v1/audio/transcriptions", [{
        status: 200,
        body: { task: "transcribe", language: "english", duration: 1.0, text: spoken.words.map((w) => w.word).join(" "), words: spoken.words, segments: [] },
      }]);
      const page = await s.open();
      let frame = await studioFrame(page);
      assert.equal(await frame.locator("#studio-header").isHidden(), true);
      assert.equal(await frame.locator(".tabs a[aria-current=page]").textContent(), "Studio");
      await s.screenshot(page, "studio-in-desktop");

      await frame.setInputFiles("#upload-file", spoken.path);
      await frame.fill("#clip-count", "1");
      await frame.fill("#clip-min", "12");
      await frame.fill("#clip-max", "30");
      await frame.click("#create-clips");
      await frame.waitForFunction(() => location.hash === "#library", null, { timeout: 180000 });
      await frame.locator(".clip-card").waitFor();
      assert.match(await frame.locator("#library-message").textContent(), /^Finished 1 clips/);
      const library = await (await fetch(STUDIO + "/api/library")).json();
      const clip = library[0].clips[0];

      // The assistant prepares a post of that clip; its review opens in the studio.
      await s.fake.script("POST", "/v1/responses", [
        streamedToolCall("kelo_prepare_post", {
          job_id: library[0].id, filename: clip.file, platform: "youtube",
          title: "Prepared by the assistant", caption: "A caption to review", visibility: "", scheduled_at: "",
        }),
        streamedAnswer("I prepared a draft for your review."),
      ]);
      // Preparing a publishing review is not served by every build of the
      // worker; the journey answers it in the worker's reply shapes.
      await s.context.route(/\/api\/publishing\/prepare$/, (r) => r.fulfill({ json: { id: "pkg1" } }));
      await s.context.route(/\/api\/publishing\/packages\/pkg1$/, (r) => r.fulfill({ json: {
        id: "pkg1", status: "ready", message: "Every connected channel is ready.", progress: 100,
        posts: [{ platform: "youtube", account: "My channel", title: "Prepared by the assistant", caption: "A caption to review", scheduled_at: "", duration: 20 }],
      } }));
      await s.context.route(/\/api\/publishing\/packages\/pkg1\/youtube\/cover$/, (r) => r.fulfill({ body: COVER, contentType: "image/png" }));
      await s.context.route(/\/api\/publishing\/packages\/pkg1\/youtube\/video$/, (r) => r.fulfill({ body: VIDEO, contentType: "video/mp4" }));
      await page.click('#side [data-view="projects"]');
      await page.click('[data-action="new-chat"]');
      await page.fill("#composer", "Prepare a YouTube post of my new clip.");
      await page.press("#composer", "Enter");
      await page.locator('[data-action="review-draft"]').waitFor({ timeout: 20000 });
      await page.click('[data-action="review-draft"]');
      frame = await studioFrame(page);
      await frame.locator("#review-dialog[open] #review-confirm").waitFor({ timeout: 20000 });
      assert.equal(await frame.locator("#review-title").textContent(), "Prepared by the assistant");
      assert.deepEqual(await frame.locator(".channel-name").allTextContents(), ["YouTube"]);
      await s.screenshot(page, "studio-in-desktop-review");
    });
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
