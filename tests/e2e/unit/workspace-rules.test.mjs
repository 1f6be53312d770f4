// The workspace mirror queue, backups and snapshots.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import * as W from "../../../desktop/web/workspace-rules.js";

// A mirror whose requests the test finishes by hand.
function harness() {
  const sent = [];
  let open = 0;
  let most = 0;
  let rev = 0;
  const errors = [];
  const mirror = W.createMirror({
    take: () => rev,
    send(snap) {
      open += 1;
      most = Math.max(most, open);
      return new Promise((resolve, reject) => {
        sent.push({ snap, done: () => { open -= 1; resolve(); }, fail: () => { open -= 1; reject(new Error("disk")); } });
      });
    },
    onError: (e) => errors.push(e.message),
  });
  return { mirror, sent, errors, edit() { rev += 1; mirror.schedule(); }, most: () => most };
}

const tick = () => new Promise((r) => setImmediate(r));

test("quick edits make one save, and saves never overlap", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const h = harness();
    for (let i = 0; i < 10; i++) {
      h.edit();
      mock.timers.tick(20);
    }
    assert.equal(h.sent.length, 0);
    assert.ok(h.mirror.busy());
    mock.timers.tick(300);
    await tick();
    assert.deepEqual(h.sent.map((s) => s.snap), [10]);

    // Edits while a save runs wait for it and go out as one later save.
    h.edit();
    mock.timers.tick(300);
    h.edit();
    mock.timers.tick(300);
    await tick();
    assert.equal(h.sent.length, 1);
    h.sent[0].done();
    await tick();
    await tick();
    assert.equal(h.sent.length, 2);
    h.sent[1].fail();
    await tick();
    await tick();
    assert.equal(h.sent.length, 3, "a failed save does not stop the next");
    assert.deepEqual(h.errors, ["disk"]);
    assert.equal(h.sent[2].snap, 12);
    h.sent[2].done();
    await h.mirror.idle();
    assert.equal(h.most(), 1);
    assert.equal(h.mirror.busy(), false);
  } finally {
    mock.timers.reset();
  }
});

test("flush sends at once after the queue and replaces the pending timer", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const h = harness();
    h.edit();
    const flushed = h.mirror.flush();
    await tick();
    assert.equal(h.sent.length, 1);
    h.sent[0].done();
    assert.equal(await flushed, true);
    mock.timers.tick(1000);
    await tick();
    assert.equal(h.sent.length, 1, "the cancelled timer sends nothing");
  } finally {
    mock.timers.reset();
  }
});

test("backups are checked before anything is replaced", () => {
  const ok = (extra) => JSON.stringify(Object.assign({ chats: [], projects: [{ id: "a", name: "A" }] }, extra));
  const cases = [
    [ok(), 10, null],
    ["{", 1, "Invalid KELO backup."],
    ["[]", 2, "Invalid KELO backup."],
    [ok({ chats: Array(81).fill({}) }), 10, "Invalid KELO backup."],
    [ok({ chats: Array(80).fill({}) }), 10, null],
    [ok({ projects: Array.from({ length: 101 }, (_, i) => ({ id: "p" + i })) }), 10, "Invalid KELO backup."],
    [ok({ projects: {} }), 10, "Invalid KELO backup."],
    [ok({ projects: ["x"] }), 10, "Invalid KELO backup."],
    [ok({ projects: [{ name: "no id" }] }), 10, "This backup has a project without a usable id, so it was not imported."],
    [ok({ projects: [{ id: 7 }] }), 10, "This backup has a project without a usable id, so it was not imported."],
    [ok({ projects: [{ id: "" }] }), 10, "This backup has a project without a usable id, so it was not imported."],
    [ok({ projects: [{ id: "é".repeat(51) }] }), 10, "This backup has a project without a usable id, so it was not imported."],
    [ok({ projects: [{ id: "é".repeat(50) }] }), 10, null],
    [ok({ projects: [{ id: "a", updated: 5 }] }), 10, "Invalid KELO backup."],
    [ok(), 1800001, "Backup is too large."],
  ];
  for (const [text, size, error] of cases) {
    const r = W.parseBackup(text, size);
    assert.equal(r.error || null, error, text.slice(0, 80));
  }
});

test("an import replaces the workspace and marks dropped projects deleted", () => {
  const now = new Date("2026-03-01T10:00:00.000Z");
  const current = {
    chats: [{ id: "old" }], projects: [{ id: "keep", name: "mine" }, { id: "gone", name: "x" }],
    active: "old", projectId: "gone", mode: "code", deletedProjects: { earlier: "2025-01-01T00:00:00Z" },
  };
  const backup = {
    chats: [{ id: "c" }], projects: [{ id: "keep", name: "theirs", updated: "2020-01-01T00:00:00Z" }, { id: "new" }],
    active: "c", projectId: "new", mode: "research", deletedProjects: { keep: "2030-01-01T00:00:00Z" },
  };
  const r = W.applyBackup(current, backup, now);
  assert.deepEqual(r.chats, [{ id: "c" }]);
  assert.deepEqual(r.projects.map((p) => [p.id, p.name, p.updated]), [
    ["keep", "theirs", now.toISOString()], ["new", undefined, now.toISOString()],
  ]);
  assert.deepEqual(r.deletedProjects, { earlier: "2025-01-01T00:00:00Z", gone: now.toISOString() });
  assert.equal(r.active, "c");
  assert.equal(r.projectId, "new");
  assert.equal(r.mode, "code");
  // Members the store would refuse are not taken over.
  const odd = W.applyBackup(current, { chats: [], projects: [], active: "x".repeat(101), projectId: 4 }, now);
  assert.equal(odd.active, null);
  assert.equal(odd.projectId, "");
});

test("text is cut without splitting a surrogate pair", () => {
  const cases = [
    ["abc", 5, "abc"],
    ["abcdef", 3, "abc"],
    ["ab😀", 3, "ab"],
    ["ab😀", 4, "ab😀"],
    ["a😀b", 3, "a😀"],
  ];
  for (const [text, max, want] of cases) assert.equal(W.cutText(text, max), want, text);
  assert.equal(W.newProject("  " + "p".repeat(79) + "😀").name, "p".repeat(79));
});

test("snapshots keep the store's limits and stored copies are read defensively", () => {
  const state = {
    chats: Array.from({ length: 90 }, (_, i) => ({ id: "c" + i })),
    projects: Array.from({ length: 120 }, (_, i) => ({ id: "p" + i })),
    active: null, projectId: "", mode: "", deletedProjects: {},
  };
  const s = W.snapshot(state);
  assert.equal(s.chats.length, 80);
  assert.equal(s.projects.length, 100);
  assert.deepEqual([s.active, s.projectId, s.mode], ["", "", "assistant"]);
  const r = W.workspaceFrom({ chats: [null, { id: "a" }, 3], projects: "x", active: 5, deletedProjects: [] });
  assert.deepEqual(r, { chats: [{ id: "a" }], projects: [], active: null, projectId: "", mode: "assistant", deletedProjects: {} });
  assert.deepEqual(W.workspaceFrom(null).chats, []);
});
