// Voice input and read-aloud: recordings from Chromium's test microphone
// transcribed by the real KELO and the fake OpenAI, and the web view's
// speech engines (stood in for by the page's init script) for dictation
// and read-aloud.
import { test } from "node:test";
import assert from "node:assert/strict";
import { journey, waitFor } from "./harness.mjs";

const TRANSCRIBE = "/v1/audio/transcriptions";
const toastIs = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
const label = (page) => page.locator("#voice-label").textContent();
const labelIs = (page, text) => page.waitForFunction((t) => document.getElementById("voice-label")?.textContent === t, text);

// Speech synthesis and recognition as a web view offers them, recording
// what is asked of them.
function speechEngines() {
  const voices = [
    { voiceURI: "kelo-test-alice", name: "Alice", lang: "en-US", localService: true, default: true },
    { voiceURI: "kelo-test-bob", name: "Bob", lang: "en-GB", localService: true, default: false },
  ];
  window.__spoken = [];
  const synth = new EventTarget();
  synth.getVoices = () => voices;
  synth.cancel = () => {};
  synth.speak = (u) => {
    window.__spoken.push({ text: u.text, voice: u.voice ? u.voice.voiceURI : null, lang: u.lang, rate: u.rate });
    setTimeout(() => {
      if (u.onboundary) u.onboundary({ name: "word", charIndex: 0, charLength: 0 });
      if (u.onend) u.onend({});
    }, 30);
  };
  Object.defineProperty(window, "speechSynthesis", { value: synth, configurable: true });
  window.SpeechSynthesisUtterance = class {
    constructor(text) {
      this.text = text;
    }
  };
  window.SpeechRecognition = class {
    start() {
      window.__recognition = this;
    }
    stop() {
      setTimeout(() => this.onend && this.onend(), 10);
    }
    abort() {
      this.stop();
    }
  };
}

async function openChat(page, messages) {
  await page.evaluate(async (list) => {
    const K = (await import("/app.js")).Kelo;
    K.state.chats.unshift({ id: "voice-chat", title: "Voice", created: new Date().toISOString(), messages: list });
    K.state.active = "voice-chat";
    K.save();
    K.layout("chat");
  }, messages);
  await page.locator("#composer").waitFor();
}

test("read-aloud speaks with the chosen voice, and dictation writes into the composer", async () => {
  await journey({ init: speechEngines }, async (s) => {
    const page = await s.open();
    await page.click('#side [data-view="settings"]');
    assert.deepEqual(await page.locator("#pref-voice option").allTextContents(), ["Automatic voice", "Alice (en-US)", "Bob (en-GB)"]);
    await page.selectOption("#pref-voice", "kelo-test-bob");
    await page.selectOption("#pref-language", "en-GB");
    await page.click('#prefs-form button[type="submit"]');
    await toastIs(page, "Preferences saved.");
    assert.equal(s.kelo.readJSON("preferences.json").voice, "kelo-test-bob");

    await openChat(page, [
      { role: "user", content: "Plan?" },
      { role: "assistant", content: "Here is the **plan**. Check it!\n```js\nlet x = 1;\n```\nDone" },
    ]);
    await page.click('[data-action="speak-message"]');
    await labelIs(page, "KELO · FINISHED SPEAKING");
    const spoken = await page.evaluate(() => window.__spoken);
    assert.deepEqual(spoken.map((u) => u.text), ["Here is the plan. ", "Check it!\n ", "[Code is shown in the conversation.] \n", "Done"]);
    assert.ok(spoken.every((u) => u.voice === "kelo-test-bob" && u.lang === "en-GB" && u.rate === 1), JSON.stringify(spoken));
    await s.screenshots(page, "voice-read-aloud");

    // Live dictation: the words join what was typed, then the composer is the user's again.
    await page.fill("#composer", "Typed");
    await page.click('[data-action="dictate"]');
    assert.equal(await label(page), "YOU · LIVE DICTATION");
    assert.deepEqual(await page.locator(".voice-buttons button").allTextContents(), ["■ Stop microphone", "■ Stop microphone"]);
    assert.equal(await page.locator("#composer").getAttribute("readonly"), "");
    const hear = (parts) => page.evaluate((list) => {
      const results = list.map(([transcript, isFinal]) => Object.assign([{ transcript }], { isFinal }));
      window.__recognition.onresult({ results });
    }, parts);
    await hear([["hello", false]]);
    assert.equal(await page.inputValue("#composer"), "Typed hello");
    await hear([["hello world", true], ["again", false]]);
    assert.equal(await page.inputValue("#composer"), "Typed hello world again");
    await page.click('[data-action="dictate"]');
    await labelIs(page, "YOU · REVIEW BEFORE SENDING");
    assert.equal(await page.locator("#composer").getAttribute("readonly"), null);
    assert.deepEqual(await page.locator(".voice-buttons button").allTextContents(), ["◉ Live dictation", "● Record"]);
  });
});

test("a recording is sent once and its text joins the composer; a discarded one is never sent", async () => {
  await journey({}, async (s) => {
    const page = await s.open();
    await openChat(page, []);
    const uploads = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/voice/transcribe")) uploads.push(r);
    });
    const record = async () => {
      await page.click('[data-action="record"]');
      await labelIs(page, "YOU · RECORDING");
      await page.waitForTimeout(1600);
    };

    await page.fill("#composer", "Typed first");
    await record();
    assert.deepEqual(await page.locator(".voice-buttons button").allTextContents(), ["■ Stop microphone", "■ Stop microphone"]);
    await s.screenshots(page, "voice-recording");
    await page.click('[data-action="record"]');
    await page.waitForFunction(() => document.getElementById("composer").value === "Typed first Hello from the fake transcriber.");
    assert.equal(await label(page), "YOU · REVIEW BEFORE SENDING");
    assert.equal(uploads.length, 1);
    const sent = await s.fake.requests(TRANSCRIBE);
    assert.equal(sent.length, 1);
    assert.match(Buffer.from(sent[0].body_base64, "base64").toString("latin1"), /filename="recording\.webm"/);

    // Closing the captions during a recording throws it away.
    await record();
    await page.click('[data-action="stop-voice"]');
    await page.waitForTimeout(800);
    assert.equal(uploads.length, 1, "nothing sent");
    assert.equal(await page.locator("#voice-overlay").isHidden(), true);

    // A refusal of OpenAI is shown as the service words it.
    s.expectConsole(/status of 502/);
    await s.fake.script("POST", TRANSCRIBE, [{ status: 401, body: { error: { message: "bad key" } } }]);
    await record();
    await page.click('[data-action="record"]');
    await labelIs(page, "VOICE ERROR");
    const refused = await page.locator("#voice-caption").textContent();
    assert.match(refused, /^OpenAI rejected the API key/);
    assert.equal(await page.locator("#toast").textContent(), refused);

    // No AI slot came free in time: the service ends without a reply.
    await page.route("**/api/voice/transcribe", (route) => route.fulfill({ status: 200, body: "" }));
    await record();
    await page.click('[data-action="record"]');
    await labelIs(page, "VOICE ERROR");
    assert.equal(await page.locator("#voice-caption").textContent(),
      "KELO was busy with other AI work and could not transcribe your recording. Try again.");
    assert.equal(await page.inputValue("#composer"), "Typed first Hello from the fake transcriber.");
    await waitFor(() => uploads.length === 3, "the third upload");
  });
});
