// The rules of the AI tasks view: what a task may hold (the same limits and
// texts as the local service, which counts text in UTF-8 bytes), the model
// choices, times in the editor, and the words of cards and banner.
import * as W from "./workspace-rules.js";

const LIMITS = {
  nameBytes: 100,
  promptBytes: 15000,
  contextBytes: 48000,
  minInterval: 60,
  maxInterval: 10080,
  minRuns: 1,
  maxRuns: 100,
};
const MODES = ["assistant", "code", "creator", "planner", "research"];
const SCHEDULES = ["manual", "once", "interval"];
const BASE_MODELS = ["gpt-6-astra", "gpt-5-mini", "gpt-4o-mini"];
const UNSET_TIME = "0001-01-01T00:00:00Z";
const VISIBLE_RUNS = 30;
const EXCERPT = 210;

const EXAMPLES = [
  {
    name: "Fresh clip ideas",
    mode: "creator",
    prompt: "Using my project context, create three short-form video concepts. Give each a clear hook, payoff, 30-second script and caption. Never invent footage or promise virality.",
  },
  {
    name: "Weekly content plan",
    mode: "planner",
    prompt: "Use my project notes to create a practical seven-day content plan with distinct topics, hooks and filming or source-footage needs. This is a draft plan, not publishing authorization.",
  },
  {
    name: "Review my clip library",
    mode: "creator",
    prompt: "Read my actual exported clip library and transcripts. Choose up to five clips to review first, explaining the hook, payoff and any missing context. Do not publish, delete or change live posts.",
  },
];

const TEXTS = {
  limits: "Provide a name, instructions, and project context within the displayed limits.",
  mode: "Choose a valid assistant mode.",
  runs: "Set a run limit between 1 and 100.",
  future: "Choose a future run time.",
  interval: "Recurring tasks can run every hour to every week.",
  schedule: "Choose manual, once, or recurring.",
  runLimit: "This task has reached its run limit. Increase the limit before resuming.",
};

// The white space the service trims around names and instructions.
const SPACE = "\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const EDGE_SPACE = new RegExp("^[" + SPACE + "]+|[" + SPACE + "]+$", "g");

function trimSpace(text) {
  return String(text).replace(EDGE_SPACE, "");
}

// Cuts text to at most `max` UTF-8 bytes without splitting a character.
function cutBytes(text, max) {
  let s = String(text);
  if (W.utf8Length(s) <= max) return s;
  let bytes = 0;
  let end = 0;
  for (const ch of s) {
    const n = W.utf8Length(ch);
    if (bytes + n > max) break;
    bytes += n;
    end += ch.length;
  }
  s = s.slice(0, end);
  return s;
}

function isTime(iso) {
  return typeof iso === "string" && iso !== "" && !iso.startsWith("0001") && !isNaN(new Date(iso));
}

// The first refusal the service would give for this task, or "". The page
// checks before sending, so that it never sends what will be refused and
// never refuses what would be accepted.
function checkTask(task, now) {
  const name = trimSpace(task.name || "");
  const prompt = trimSpace(task.prompt || "");
  const context = String(task.context || "");
  if (!name || W.utf8Length(name) > LIMITS.nameBytes || !prompt || W.utf8Length(prompt) > LIMITS.promptBytes ||
      W.utf8Length(context) > LIMITS.contextBytes) {
    return TEXTS.limits;
  }
  if (task.mode && !MODES.includes(task.mode)) return TEXTS.mode;
  if (!Number.isInteger(task.maxRuns) || task.maxRuns < LIMITS.minRuns || task.maxRuns > LIMITS.maxRuns) return TEXTS.runs;
  let enabled = task.enabled === true;
  if (task.schedule === "once") {
    if (enabled && !(isTime(task.nextRun) && new Date(task.nextRun).getTime() > now)) return TEXTS.future;
  } else if (task.schedule === "manual") {
    enabled = false;
  } else if (task.schedule === "interval") {
    const every = task.intervalMinutes;
    if (!Number.isInteger(every) || every < LIMITS.minInterval || every > LIMITS.maxInterval) return TEXTS.interval;
  } else {
    return TEXTS.schedule;
  }
  if (enabled && (Number(task.runCount) || 0) >= task.maxRuns) return TEXTS.runLimit;
  return "";
}

// A number field's value as the service reads it: a whole number, or
// NaN for anything else (which checkTask refuses with the field's text).
function wholeNumber(text) {
  const t = String(text).trim();
  return /^-?\d+$/.test(t) ? Number(t) : NaN;
}

// Every model selector: the current value first, then the loaded models,
// then the built-in choices, without repeats or empty entries.
function modelChoices(current, loaded) {
  const out = [];
  for (const m of [current, ...(loaded || []), ...BASE_MODELS]) {
    if (typeof m === "string" && m && !out.includes(m)) out.push(m);
  }
  return out;
}

// ---------------------------------------------------------------- times
function pad(n) {
  return String(n).padStart(2, "0");
}

function localInput(date) {
  return date.getFullYear() + "-" + pad(date.getMonth() + 1) + "-" + pad(date.getDate()) + "T" +
    pad(date.getHours()) + ":" + pad(date.getMinutes());
}

// The next-run field: the task's next run in local time to the minute, or
// one hour from now when it has none.
function nextRunField(iso, now) {
  return localInput(isTime(iso) ? new Date(iso) : new Date(now + 3600000));
}

// The field's local time as an ISO time, or the unset time when empty.
function nextRunValue(field) {
  if (!field) return UNSET_TIME;
  const d = new Date(field);
  return isNaN(d) ? UNSET_TIME : d.toISOString();
}

// Resuming a task whose next run has passed moves it one minute ahead.
function resumedNextRun(iso, now) {
  if (isTime(iso) && new Date(iso).getTime() < now) return new Date(now + 60000).toISOString();
  return iso;
}

function localTime(iso) {
  return isTime(iso) ? new Date(iso).toLocaleString() : "";
}

// ------------------------------------------------------------- the view
function newestRun(task, runs) {
  return runs.find((r) => r.taskId === task.id) || null;
}

function cardTag(task, runs) {
  const last = newestRun(task, runs);
  if (last && last.status === "running") return "RUNNING";
  if (task.schedule === "manual") return "MANUAL";
  return task.enabled ? "SCHEDULED" : "PAUSED";
}

function scheduleText(task) {
  if (task.schedule === "interval") return "Every " + task.intervalMinutes + " minutes";
  if (task.schedule === "once") return "One-time";
  return "Manual";
}

function excerpt(text) {
  return Array.from(String(text || "")).slice(0, EXCERPT).join("");
}

function banner(tasks, runs) {
  const running = runs.find((r) => r.status === "running");
  const scheduled = tasks.filter((t) => t.enabled && t.schedule !== "manual").length;
  const failed = runs.filter((r) => r.status === "failed" || r.status === "interrupted").length;
  return {
    running: Boolean(running),
    title: running ? "Working on " + running.name : "Ready for your next idea",
    detail: scheduled + " scheduled · " + failed + " failed or interrupted runs" +
      (running ? " · Progress updates every 5 seconds" : ""),
  };
}

// The run cards: the first 30 in server order, a run opened from
// workspace find first.
function visibleRuns(runs, focusId) {
  const focused = focusId ? runs.find((r) => r.id === focusId) : null;
  const rest = runs.filter((r) => r !== focused);
  return (focused ? [focused, ...rest] : rest).slice(0, VISIBLE_RUNS);
}

function runIsOpen(run, runs, chosen) {
  if (Object.prototype.hasOwnProperty.call(chosen, run.id)) return chosen[run.id] === true;
  return run.status === "running" || runs[0] === run;
}

export {
  LIMITS, MODES, SCHEDULES, EXAMPLES, TEXTS, UNSET_TIME,
  trimSpace, cutBytes, checkTask, wholeNumber, modelChoices,
  nextRunField, nextRunValue, resumedNextRun, localTime, isTime,
  newestRun, cardTag, scheduleText, excerpt, banner, visibleRuns, runIsOpen,
};
