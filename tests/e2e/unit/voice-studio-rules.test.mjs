// The rules of voice and read-aloud, the studio frame's messages and panel,
// and the words of the settings view.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as V from "../../../desktop/web/voice-rules.js";
import * as R from "../../../desktop/web/studio-rules.js";
import * as S from "../../../desktop/web/settings-rules.js";

test("read-aloud speaks prose without marks and names code instead of reading it", () => {
  const cases = [
    ["```js\nlet a = 1;\n```", "[Code is shown in the conversation.]"],
    ["**Bold** # head `x` and\n```\ncode\n```\nafter.", "Bold  head x and\n [Code is shown in the conversation.] \nafter."],
    ["```unclosed code", "unclosed code"],
    ["***", ""],
  ];
  for (const [input, want] of cases) assert.equal(V.spokenText(input), want, input);
  assert.deepEqual(V.sentences("One. Two!! Three? Four"), ["One. ", "Two!! ", "Three? ", "Four"]);
  assert.deepEqual(V.sentences("Wait..."), ["Wait..."]);
  assert.deepEqual(V.sentences("Go! [Code is shown in the conversation.] \nDone"), ["Go! ", "[Code is shown in the conversation.] \n", "Done"]);
  assert.deepEqual(V.sentences(""), []);
});

test("the voice is the preferred one, else a local voice of the language, else its family", () => {
  const voices = [
    { voiceURI: "remote-us", lang: "en-US", localService: false },
    { voiceURI: "gb", lang: "en-GB", localService: true },
    { voiceURI: "us", lang: "en-US", localService: true },
    { voiceURI: "de", lang: "de-DE", localService: true },
  ];
  const cases = [
    ["de", "en-US", "de"],
    ["missing", "en-US", "us"],
    ["", "en-AU", "remote-us"],
    ["", "fr-FR", null],
  ];
  for (const [pref, lang, want] of cases) {
    const v = V.chooseVoice(voices, pref, lang);
    assert.equal(v ? v.voiceURI : null, want, pref + " " + lang);
  }
  assert.equal(V.speechLanguage({ language: "" }), "en-US");
});

test("the marked word runs for its reported length or to the next space", () => {
  assert.deepEqual(V.wordRange("Hello big world", 6, 3), [6, 9]);
  assert.deepEqual(V.wordRange("Hello big world", 6, 0), [6, 9]);
  assert.deepEqual(V.wordRange("Hello big world", 10, undefined), [10, 15]);
  assert.deepEqual(V.wordRange("Hi", 1, 50), [1, 2]);
});

test("recordings use the first supported format and are named by it", () => {
  assert.equal(V.recordingType((t) => t === "audio/mp4"), "audio/mp4");
  assert.equal(V.recordingType(() => true), "audio/webm;codecs=opus");
  assert.equal(V.recordingType(() => false), "");
  assert.deepEqual(["audio/mp4", "audio/webm;codecs=opus", ""].map(V.recordingName), ["recording.mp4", "recording.webm", "recording.webm"]);
  assert.equal(V.joinText("Typed ", "", " heard", null), "Typed heard");
  assert.deepEqual([{ Text: "A", text: "B" }, { text: "B" }, {}, null].map(V.transcriptOf), ["A", "B", "", ""]);
});

test("only the studio frame's own window at the studio origin is heard, and only its messages", () => {
  const ORIGIN = "http://127.0.0.1:8765";
  const frame = {};
  const from = (data, origin = ORIGIN, source = frame) => R.studioMessage({ data, origin, source }, frame, ORIGIN);
  const cases = [
    [from({ type: "kelo.findWorkspace" }), { type: "kelo.findWorkspace" }],
    [from({ type: "kelo.backProjects", extra: 1 }), { type: "kelo.backProjects" }],
    [from({ type: "kelo.openExternal", url: "https://example.com/" }), { type: "kelo.openExternal", url: "https://example.com/" }],
    [from({ type: "kelo.openExternal" }), null],
    [from({ type: "kelo.reviewOpened", id: "abc" }), { type: "kelo.reviewOpened", id: "abc" }],
    [from({ type: "kelo.openProjects", hash: "#daily" }), { type: "kelo.openProjects", hash: "#daily" }],
    [from({ type: "kelo.openProjects", hash: "javascript:x" }), { type: "kelo.openProjects", hash: "#memes" }],
    [from({ type: "kelo.openProjects" }), { type: "kelo.openProjects", hash: "#memes" }],
    // Messages the studio page never sends.
    [from({ type: "kelo.ask", prompt: "hi" }), null],
    [from({ type: "kelo.selection", selection: {} }), null],
    [from({ type: "kelo.refresh" }), null],
    [from("kelo.findWorkspace"), null],
    [from(["kelo.findWorkspace"]), null],
    // Another origin or another window.
    [from({ type: "kelo.findWorkspace" }, "http://127.0.0.1:48791"), null],
    [from({ type: "kelo.findWorkspace" }, "http://localhost:8765"), null],
    [from({ type: "kelo.findWorkspace" }, ORIGIN, {}), null],
    [from({ type: "kelo.findWorkspace" }, ORIGIN, null), null],
    [R.studioMessage({ data: { type: "kelo.findWorkspace" }, origin: ORIGIN, source: null }, null, ORIGIN), null],
  ];
  cases.forEach(([got, want], i) => assert.deepEqual(got, want, "case " + i));
});

test("the studio address, draft ids and the frame's address", () => {
  const ORIGIN = "http://127.0.0.1:8765";
  assert.deepEqual(["http://127.0.0.1:8765", "http://127.0.0.1:8765/x", "http://127.0.0.1:8766", "http://localhost:8765", "nonsense"]
    .map((u) => R.studioAddress(u, ORIGIN)), [true, true, false, false, false]);
  assert.deepEqual(["0123456789abcdef0123", "0123456789abcdef012", "0123456789ABCDEF0123", 5].map(R.isDraftId), [true, false, false, false]);
  assert.equal(R.frameAddress(ORIGIN, ""), "http://127.0.0.1:8765/?embedded=1");
  assert.equal(R.frameAddress(ORIGIN, "0123456789abcdef0123"), "http://127.0.0.1:8765/?embedded=1&draft=0123456789abcdef0123");
  assert.deepEqual(R.workspaceMessage("creative", "#daily", { id: "p" }), { type: "kelo.workspace", workspace: "projects", hash: "#daily", project: { id: "p" } });
  assert.deepEqual(R.workspaceMessage("clips", "#daily", null), { type: "kelo.workspace", workspace: "clips", hash: "#create", project: null });
});

test("the opening panel shows failures with the buttons that help", () => {
  assert.deepEqual(R.panelState("Starting your studio…", false, ""), {
    heading: "Opening…", label: "Opening studio", line: "Starting your studio…", buttons: [], details: "",
  });
  assert.deepEqual(R.panelState("Clips could not start.", true, "step\nout"), {
    heading: "Studio unavailable", label: "Needs attention", line: "Clips could not start.", buttons: ["launch-clips", "clips-setup"], details: "step\nout",
  });
  const stuck = R.panelState("A post may be uploading. Choose Restart session to stop it.", true, "");
  assert.deepEqual([stuck.line, stuck.buttons, stuck.details],
    ["The previous video session is stuck.", ["restart-clips"], "A post may be uploading. Choose Restart session to stop it."]);
});

test("settings rows, update line and check toast", () => {
  assert.deepEqual([S.openaiRow(true, true).tag, S.openaiRow(true, false).line, S.openaiRow(false, false).line],
    ["READY", "Key saved — press Test connection", "Waiting for your API key"]);
  const social = [
    [{ running: true, connected: ["tiktok", "youtube", "myspace"] }, "Connected: YouTube, TikTok", "CONNECTED"],
    [{ running: true, connected: [] }, "Connect your accounts in KELO Clips", "SETUP"],
    [{ running: false, connected: [] }, "Open KELO Clips to check your accounts", "SETUP"],
    [null, "Open KELO Clips to check your accounts", "SETUP"],
  ];
  for (const [status, line, tag] of social) assert.deepEqual([S.socialRow(status).line, S.socialRow(status).tag], [line, tag]);

  const checked = "2026-03-10T12:00:00Z";
  const lines = [
    [{ available: true, latest: "1.6.0", notes: "" }, "1.5.20", "Update v1.6.0 available — New release"],
    [{ available: true, latest: "1.6.0", notes: "Faster" }, "1.5.20", "Update v1.6.0 available — Faster"],
    [{ error: "Update server not reachable" }, "1.5.20", "Update check: Update server not reachable"],
    [{ lastChecked: "" }, "1.5.20", "Installed v1.5.20 — checking online…"],
    [{ lastChecked: "" }, "", "Installed — checking online…"],
    [{ lastChecked: checked }, "1.5.20", "Installed v1.5.20 — last checked " + new Date(checked).toLocaleString()],
  ];
  for (const [report, version, want] of lines) assert.equal(S.updateLine(report, version), want);
  assert.deepEqual([{ available: true, latest: "1.6.0" }, { error: "x", latest: "1.5.20" }, { latest: "1.5.20" }, {}].map(S.checkToast),
    ["Update available: 1.6.0", "Update check failed", "KELO is up to date", "No published update found"]);
});
