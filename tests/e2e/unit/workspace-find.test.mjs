// Ranking, matching and snippets of workspace find.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as F from "../../../desktop/web/workspace-find.js";

const workspace = {
  projects: [
    { id: "p1", name: "plan", note: "the  first\n project" },
    { id: "p2", name: "planning notes", note: "" },
    { id: 3, name: "weekly plan", note: null },
    { id: "p4", name: "", note: "a plan hidden in the body" },
  ],
  chats: [{ id: "c1", title: "Chat", messages: [{ role: "user", content: "plan the week" }, { role: "assistant", content: "Sure" }] }],
  tasks: [{ id: "t1", name: "Task", prompt: "weekly plan", context: "ctx" }],
  runs: [{ id: "r1", name: "Run", status: "failed", result: "", error: "plan failed" }],
};

test("index entries clean their text and keep source order", () => {
  const e = F.indexWorkspace(workspace);
  assert.deepEqual(e.map((x) => x.kind), ["Project", "Project", "Project", "Project", "Conversation", "AI task", "Result"]);
  assert.equal(e[0].body, "the first project");
  assert.equal(e[2].id, "3");
  assert.equal(e[3].title, "Untitled");
  assert.equal(e[4].body, "plan the week Sure");
  assert.equal(e[5].body, "weekly plan ctx");
  assert.equal(e[6].status, "failed");
  assert.equal(e[6].body, "plan failed");
  assert.deepEqual(F.indexWorkspace({}), []);
});

test("bodies read Markdown links as their label, so snippets show citation text", () => {
  const cases = [
    ["See **the plan** [1](https://e.com/a).", "See the plan 1."],
    ["Sources:\n1. [The (big) study](https://e.org/s_(x)) 2. ![cat](https://e.com/c.png)", "Sources: 1. The (big) study 2. cat"],
    ['[docs](https://e.com "Title") and <https://e.com/x>', "docs and https://e.com/x"],
    ["[not a link] (x) and [a](b c)", "[not a link] (x) and [a](b c)"],
    ["## Plan\n### Week one #1", "Plan Week one #1"],
  ];
  for (const [text, want] of cases) assert.equal(F.readable(text), want, text);
  const [entry] = F.indexWorkspace({ chats: [{ id: "c", title: "T", messages: [{ content: "read [the guide](https://e.com/g)" }] }] });
  assert.equal(F.find([entry], "guide")[0].snippet, "read the guide");
});

test("find scores title matches, requires every term and keeps index order on ties", () => {
  const e = F.indexWorkspace(workspace);
  const r = F.find(e, "  PLAN ");
  assert.deepEqual(r.map((x) => [x.id, x.score]), [
    ["p1", 8], ["p2", 5], ["3", 3], ["p4", 1], ["c1", 1], ["t1", 1], ["r1", 1],
  ]);
  const two = F.find(e, "weekly plan");
  assert.deepEqual(two.map((x) => [x.id, x.score]), [["3", 8], ["t1", 2]]);
  assert.deepEqual(F.find(e, "plan nowhere"), []);
  assert.equal(F.find(e, "").length, e.length);
});

test("find limits results and cuts snippets around the first term", () => {
  const many = F.indexWorkspace({ projects: Array.from({ length: 30 }, (_, i) => ({ id: "p" + i, name: "idea " + i })) });
  assert.equal(F.find(many, "idea").length, 24);
  assert.equal(F.find(many, "idea", 5).length, 5);

  const body = "x".repeat(10) + "target" + "y".repeat(300);
  const [near] = F.find(F.indexWorkspace({ projects: [{ id: "a", name: "n", note: body }] }), "target");
  assert.equal(near.snippet, body.slice(0, 150) + "…");
  const far = "z".repeat(100) + "target" + "w".repeat(20);
  const [mid] = F.find(F.indexWorkspace({ projects: [{ id: "a", name: "n", note: far }] }), "target");
  assert.equal(mid.snippet, "…" + far.slice(55));
  const [noTerm] = F.find(F.indexWorkspace({ projects: [{ id: "a", name: "target", note: "short" }] }), "target");
  assert.equal(noTerm.snippet, "short");
});
