// The reply-stream reader, attachments, context, export and the conversation list.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as C from "../../../desktop/web/chat-rules.js";

test("the stream reader joins lines and characters split across chunks", () => {
  const enc = new TextEncoder();
  const events = [];
  const d = C.createLineDecoder((e) => events.push(e));
  const bytes = enc.encode('{"type":"delta","text":"é€😀"}\n\n{"type":"st');
  // Split inside every multi-byte character and inside the second line.
  for (let i = 0; i < bytes.length; i += 3) d.push(bytes.slice(i, i + 3));
  d.push(enc.encode('atus","text":"x"}\r\nnot json\n{"type":"done","text":""}'));
  assert.deepEqual(events.map((e) => e.type), ["delta", "status"]);
  d.end();
  assert.deepEqual(events.map((e) => e.type), ["delta", "status", "done"]);
  assert.equal(events[0].text, "é€😀");
});

test("attachments skip large, surplus, private, binary and over-total files", async () => {
  const file = (name, text, size) => ({ name, text, size: size === undefined ? text.length : size });
  const read = async (f) => {
    if (f.name === "unreadable.txt") throw new Error("gone");
    return f.text;
  };
  const eight = Array.from({ length: 8 }, (_, i) => file("f" + i + ".txt", "x"));
  const cases = [
    [[], [file("a.md", "hello")], ["a.md"], []],
    [[], [file("big.txt", "x", 120001)], [], ["big.txt"]],
    [[], [file("edge.txt", "x", 120000)], ["edge.txt"], []],
    [eight.slice(0, 7), [file("h.txt", "y"), file("i.txt", "z")], [...eight.slice(0, 7).map((f) => f.name), "h.txt"], ["i.txt"]],
    [[], [file(".env", "A=1"), file("server.KEY", "k"), file("c.Pem", "p"), file("x.p12", "p"), file("y.pfx", "p"), file("a.env.txt", "ok")], ["a.env.txt"], [".env", "server.KEY", "c.Pem", "x.p12", "y.pfx"]],
    [[], [file("bin.txt", "a\0b")], [], ["bin.txt"]],
    [[{ name: "old.txt", text: "x".repeat(29990) }], [file("ten.txt", "0123456789"), file("one.txt", "1")], ["old.txt", "ten.txt"], ["one.txt"]],
    [[], [file("unreadable.txt", "")], [], ["unreadable.txt"]],
  ];
  for (const [have, picked, names, skipped] of cases) {
    const r = await C.addAttachments(have, picked, read);
    assert.deepEqual(r.attached.map((f) => f.name), names);
    assert.deepEqual(r.skipped, skipped);
  }
  assert.equal(C.attachMessage(["a", "b"]), "Skipped files that are too large, private, or not text: a, b");
  assert.equal(C.attachMessage([]), "Files attached. They will be included with your next message.");
});

test("project context, titles and export names", () => {
  const ctx = C.buildContext({ name: "Series", note: "Cats" }, [{ name: "a.txt", text: "A" }, { name: "b.txt", text: "B" }], null);
  assert.equal(ctx, "PROJECT: Series\nNOTES: Cats\n\nFILE: a.txt\nA\n\nFILE: b.txt\nB");
  assert.equal(C.buildContext(null, [], null), "");
  const long = C.buildContext(null, [{ name: "x", text: "y".repeat(400000) }], { clip: 1 });
  assert.ok(long.endsWith('\n\nCURRENT CLIP / PUBLISH SELECTION (reference data):\n{"clip":1}'));
  assert.equal(long.indexOf("\n\nCURRENT"), 380000);

  assert.equal(C.titleFrom("x".repeat(50)), "x".repeat(45));
  // A cut never leaves half of a surrogate pair, which the service cannot read.
  assert.equal(C.titleFrom("x".repeat(44) + "😀y"), "x".repeat(44));
  assert.equal(C.titleFrom("x".repeat(43) + "😀y"), "x".repeat(43) + "😀");
  const emoji = C.buildContext(null, [{ name: "x", text: "y".repeat(380000 - 9) + "😀" }], null);
  assert.equal(emoji.length, 380000 - 1);
  assert.doesNotThrow(() => new TextEncoder().encode(emoji) && encodeURIComponent(emoji));
  const names = [
    ["Plan: week #3 (draft)", "KELO-Plan week 3 draft.md"],
    ["Ünïcödé only ☃", "KELO-ncd only .md"],
    ["☃☃", "KELO-conversation.md"],
    ["a".repeat(60), "KELO-" + "a".repeat(45) + ".md"],
  ];
  for (const [title, want] of names) assert.equal(C.exportName(title), want);

  const md = C.exportMarkdown({ title: "T", messages: [
    { role: "user", content: "Hi" },
    { role: "assistant", content: "Part", error: "Stopped by you." },
  ] });
  assert.equal(md, "# T\n\n## You\n\nHi\n\n## KELO\n\nPart\n\n[Partial reply: Stopped by you.]\n");
});

test("the conversation list: an empty one is reused, names are cleaned, and a deletion undoes in place", () => {
  const chat = (id, n) => ({ id, messages: Array.from({ length: n }, () => ({ role: "user", content: "x" })) });
  const ids = (list) => list.map((c) => c.id);
  const reuse = [
    [[chat("a", 1), chat("b", 0), chat("c", 0)], ["b", "a", "c"]],
    [[chat("a", 0)], ["a"]],
    [[{ id: "a" }, chat("b", 1)], ["a", "b"]],
  ];
  for (const [list, want] of reuse) assert.deepEqual(ids(C.reuseEmpty(list).chats), want);
  assert.equal(C.reuseEmpty([chat("a", 1)]), null);

  for (const [text, want] of [["  Spring \n launch ", "Spring launch"], ["   ", null], [null, null], ["x".repeat(90), "x".repeat(80)]]) {
    assert.equal(C.chatName(text), want, String(text));
  }

  const list = [chat("a", 1), chat("b", 1), chat("c", 1)];
  const cases = [
    // [deleted id, active, list after, active after, list after undo, active after undo]
    ["b", "b", ["a", "c"], null, ["a", "b", "c"], "b"],
    ["c", "a", ["a", "b"], "a", ["a", "b", "c"], "a"],
  ];
  for (const [id, active, after, activeAfter, undone, activeUndone] of cases) {
    const r = C.removeChat(list, active, id);
    assert.deepEqual([ids(r.chats), r.active], [after, activeAfter], id);
    const back = C.restoreChat(r.chats, r.active, r.removed);
    assert.deepEqual([ids(back.chats), back.active], [undone, activeUndone], id);
    // Undo twice, or after the list shrank, never duplicates or loses a place.
    assert.deepEqual(ids(C.restoreChat(back.chats, back.active, r.removed).chats), undone);
    assert.deepEqual(ids(C.restoreChat([], null, r.removed).chats), [id]);
  }
  assert.equal(C.removeChat(list, "a", "zz"), null);

  const convo = { messages: [{ role: "user", content: "Hi", error: "x" }, { role: "assistant", content: "Half", error: "Stopped by you." }] };
  assert.deepEqual(C.requestMessages(convo, false), [{ role: "user", content: "Hi" }, { role: "assistant", content: "Half" }]);
  assert.deepEqual(C.requestMessages(convo, true).at(-1), { role: "user", content: C.CONTINUE_PROMPT });
});
