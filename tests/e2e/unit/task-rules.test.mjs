// The page's checks of a task against the service's limits (counted in
// bytes), the editor's times, and the words of cards and banner.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as T from "../../../desktop/web/task-rules.js";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const base = {
  name: "Plan", prompt: "Do it", context: "", mode: "assistant", model: "gpt-5-mini", schedule: "manual",
  intervalMinutes: 1440, nextRun: T.UNSET_TIME, enabled: false, maxRuns: 10, runCount: 0,
};
const task = (change) => Object.assign({}, base, change);

test("checkTask refuses exactly what the service refuses, with its texts", () => {
  const cases = [
    [{}, ""],
    // Limits count UTF-8 bytes after trimming the service's white space.
    [{ name: "n".repeat(100) }, ""],
    [{ name: "n".repeat(101) }, T.TEXTS.limits],
    [{ name: "é".repeat(50) }, ""],
    [{ name: "é".repeat(51) }, T.TEXTS.limits],
    [{ name: "  \u00a0\u3000" + "n".repeat(100) + "\u2003\n" }, ""],
    [{ name: "\u0085" + "n".repeat(100) }, ""],
    [{ name: "\ufeff" + "n".repeat(100) }, T.TEXTS.limits],
    [{ name: "   " }, T.TEXTS.limits],
    [{ prompt: "p".repeat(15000) }, ""],
    [{ prompt: "😀".repeat(3750) }, ""],
    [{ prompt: "😀".repeat(3751) }, T.TEXTS.limits],
    [{ prompt: "" }, T.TEXTS.limits],
    [{ context: " ".repeat(48000) }, ""],
    [{ context: " ".repeat(48001) }, T.TEXTS.limits],
    [{ context: "ü".repeat(24001) }, T.TEXTS.limits],
    [{ mode: "" }, ""],
    [{ mode: "poet" }, T.TEXTS.mode],
    [{ maxRuns: 0 }, T.TEXTS.runs],
    [{ maxRuns: 101 }, T.TEXTS.runs],
    [{ maxRuns: NaN }, T.TEXTS.runs],
    [{ maxRuns: 100 }, ""],
    [{ schedule: "manual", enabled: true, runCount: 10 }, ""],
    [{ schedule: "once", enabled: true, nextRun: "2026-03-10T12:00:00Z" }, T.TEXTS.future],
    [{ schedule: "once", enabled: true, nextRun: T.UNSET_TIME }, T.TEXTS.future],
    [{ schedule: "once", enabled: true, nextRun: "2026-03-10T12:01:00Z" }, ""],
    [{ schedule: "once", enabled: false, nextRun: T.UNSET_TIME }, ""],
    [{ schedule: "interval", intervalMinutes: 59 }, T.TEXTS.interval],
    [{ schedule: "interval", intervalMinutes: 10081 }, T.TEXTS.interval],
    [{ schedule: "interval", intervalMinutes: NaN }, T.TEXTS.interval],
    [{ schedule: "interval", intervalMinutes: 60, enabled: true }, ""],
    [{ schedule: "Interval" }, T.TEXTS.schedule],
    [{ schedule: "interval", enabled: true, runCount: 10 }, T.TEXTS.runLimit],
    [{ schedule: "interval", enabled: false, runCount: 10 }, ""],
  ];
  for (const [change, want] of cases) assert.equal(T.checkTask(task(change), NOW), want, JSON.stringify(change).slice(0, 80));
});

test("number fields become whole numbers or NaN, never fractions", () => {
  assert.deepEqual(["60", " 100 ", "", "1.5", "1e3", "-3", "abc"].map(T.wholeNumber), [60, 100, NaN, NaN, NaN, -3, NaN]);
});

test("cutBytes keeps whole characters within the byte limit", () => {
  assert.equal(T.cutBytes("abc", 5), "abc");
  assert.equal(T.cutBytes("aéé", 4), "aé");
  assert.equal(T.cutBytes("a😀b", 4), "a");
  assert.equal(T.cutBytes("a😀b", 5), "a😀");
});

test("model choices put the current one first, then loaded ones, without repeats", () => {
  assert.deepEqual(T.modelChoices("gpt-5", ["gpt-4o", "gpt-5", ""]), ["gpt-5", "gpt-4o", "gpt-6-astra", "gpt-5-mini", "gpt-4o-mini"]);
  assert.deepEqual(T.modelChoices("", null), ["gpt-6-astra", "gpt-5-mini", "gpt-4o-mini"]);
});

test("the next-run field reads and writes local times, with the unset time for none", () => {
  const later = new Date(NOW + 3600000);
  const field = T.nextRunField(T.UNSET_TIME, NOW);
  assert.equal(new Date(field).getTime(), later.getTime() - later.getSeconds() * 1000 - later.getMilliseconds());
  assert.equal(T.nextRunField("", NOW), field);
  assert.equal(new Date(T.nextRunField("2026-04-01T08:30:45Z", NOW)).toISOString(), "2026-04-01T08:30:00.000Z");
  assert.equal(T.nextRunValue(""), "0001-01-01T00:00:00Z");
  assert.equal(T.nextRunValue(T.nextRunField("2026-04-01T08:30:00Z", NOW)), "2026-04-01T08:30:00.000Z");
  // Resuming moves a passed time one minute ahead and keeps a future one.
  assert.equal(T.resumedNextRun("2026-03-09T12:00:00Z", NOW), new Date(NOW + 60000).toISOString());
  assert.equal(T.resumedNextRun("2026-03-11T12:00:00Z", NOW), "2026-03-11T12:00:00Z");
  assert.equal(T.resumedNextRun(T.UNSET_TIME, NOW), T.UNSET_TIME);
});

test("cards, banner and run list say what the tasks and runs are doing", () => {
  const tasks = [
    task({ id: "a", schedule: "interval", enabled: true }),
    task({ id: "b", schedule: "once", enabled: false }),
    task({ id: "c" }),
  ];
  const runs = [
    { id: "r3", taskId: "a", name: "A", status: "running" },
    { id: "r2", taskId: "b", name: "B", status: "failed" },
    { id: "r1", taskId: "a", name: "A", status: "interrupted" },
  ];
  assert.deepEqual(tasks.map((t) => T.cardTag(t, runs)), ["RUNNING", "PAUSED", "MANUAL"]);
  assert.deepEqual(tasks.map((t) => T.cardTag(t, [])), ["SCHEDULED", "PAUSED", "MANUAL"]);
  assert.deepEqual(tasks.map(T.scheduleText), ["Every 1440 minutes", "One-time", "Manual"]);
  assert.deepEqual(T.banner(tasks, runs), {
    running: true, title: "Working on A", detail: "1 scheduled · 2 failed or interrupted runs · Progress updates every 5 seconds",
  });
  assert.deepEqual(T.banner([], []), { running: false, title: "Ready for your next idea", detail: "0 scheduled · 0 failed or interrupted runs" });

  const many = Array.from({ length: 45 }, (_, i) => ({ id: "r" + i, status: "completed" }));
  assert.equal(T.visibleRuns(many, "").length, 30);
  const focused = T.visibleRuns(many, "r40");
  assert.deepEqual([focused.length, focused[0].id, focused[1].id], [30, "r40", "r0"]);
  assert.deepEqual([T.runIsOpen(many[0], many, {}), T.runIsOpen(many[1], many, {}), T.runIsOpen(many[0], many, { r0: false })], [true, false, false]);
  assert.equal(T.runIsOpen(runs[0], runs.slice(1), {}), true, "a running run is open");
  assert.equal(T.excerpt("😀".repeat(300)).length, 420, "210 characters, emoji whole");
});
