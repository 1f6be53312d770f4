// The AI tasks view: saved prompts with their schedules, the task editor,
// runs started and stopped by hand, and the history of results.
import { Kelo as K } from "./app.js";
import * as C from "./chat-rules.js";
import * as T from "./task-rules.js";
import * as W from "./workspace-rules.js";

const { state, h, $, plusLabel } = K;

const MODE_LABELS = {
  assistant: "Everyday", code: "Code partner", creator: "Content creator", planner: "Project planner", research: "Research & sources",
};
const SCHEDULE_LABELS = { manual: "Manual only", once: "One-time", interval: "Recurring" };
const NOTE = "Each run sends these instructions and reference context to OpenAI and uses your API billing. The task produces a draft or analysis for review. Missed runs are combined into one run when KELO reopens.";

// The task open in the editor, or null for a new one.
let editing = null;

function dialog() {
  return $("task-dialog");
}

function dialogOpen() {
  return Boolean(dialog() && dialog().open);
}

// ------------------------------------------------------------- the view
function card(task) {
  const last = T.newestRun(task, state.runs);
  const running = Boolean(last && last.status === "running");
  const tag = T.cardTag(task, state.runs);
  const atLimit = Number(task.runCount) >= Number(task.maxRuns);
  const scheduled = task.schedule !== "manual";
  const meta = [MODE_LABELS[task.mode] || task.mode, task.model].join(" · ");
  const plan = T.scheduleText(task) + " · " + task.runCount + "/" + task.maxRuns + " runs" +
    (task.enabled ? " · Next: " + T.localTime(task.nextRun) : "");
  return h("article", { class: "task-card" + (running ? " running" : ""), "data-task-id": task.id },
    h("header", null,
      h("h3", null, String(task.name)),
      h("span", { class: "tag " + tag.toLowerCase() }, tag)),
    h("p", { class: "task-excerpt" }, T.excerpt(task.prompt)),
    h("p", { class: "task-meta" }, meta),
    h("p", { class: "task-meta" }, plan),
    h("div", { class: "card-actions" },
      running
        ? h("button", { type: "button", class: "chip-button danger", "data-action": "task-stop", "data-id": task.id }, "Stop")
        : h("button", { type: "button", class: "chip-button primary", "data-action": "task-run", "data-id": task.id, disabled: atLimit }, "Run now"),
      h("button", { type: "button", class: "chip-button", "data-action": "task-edit", "data-id": task.id }, "Edit"),
      scheduled
        ? h("button", { type: "button", class: "chip-button", "data-action": "task-toggle", "data-id": task.id }, task.enabled ? "Pause" : "Resume")
        : null,
      h("button", { type: "button", class: "chip-button danger", "data-action": "task-delete", "data-id": task.id, disabled: running }, "Delete")),
    last ? h("p", { class: "task-last" }, "Last run: " + last.status + " · " + T.localTime(last.started)) : null);
}

function runCard(run) {
  const open = T.runIsOpen(run, state.runs, state.runOpen);
  const details = h("details", { class: "run-card " + run.status, "data-run-id": run.id, open },
    h("summary", null,
      h("span", { class: "run-name" }, String(run.name)),
      h("span", { class: "run-status " + run.status }, run.status),
      h("span", { class: "run-time" }, T.localTime(run.started))),
    h("div", { class: "run-body" },
      run.error ? h("p", { class: "msg-error" }, String(run.error)) : null,
      run.result ? K.chat.formatted(run.result) : h("p", { class: "muted" }, "KELO is working…"),
      run.result
        ? h("button", { type: "button", class: "chip-button", "data-action": "run-copy", "data-id": run.id }, "Copy result")
        : null));
  details.addEventListener("toggle", () => {
    state.runOpen[run.id] = details.open;
  });
  return details;
}

function render() {
  const b = T.banner(state.tasks, state.runs);
  const runs = T.visibleRuns(state.runs, state.focusRun);
  return h("section", { class: "view tasks-view" },
    h("header", { class: "view-head" },
      h("p", { class: "overline" }, "AUTOMATIONS / AI TASKS"),
      h("h2", null, "A little less busywork."),
      h("p", { class: "lead" }, "Create repeatable tasks for content ideas, captions and production plans. Review the results here; publishing stays in Clips.")),
    h("aside", { class: "notice" },
      h("strong", null, "Runs while KELO is open"),
      h("span", null, "Tasks use your OpenAI API billing. One AI task runs at a time, with a run limit and no automatic retries after errors. Social posting is managed separately in KELO Clips.")),
    state.taskError ? h("p", { class: "error-box", role: "alert" }, state.taskError) : null,
    h("div", { class: "toolbar" },
      h("button", { type: "button", class: "button primary", "data-action": "task-new" }, plusLabel("＋ New AI task")),
      h("span", { class: "spacer" }),
      h("button", { type: "button", class: "button ghost", "data-action": "tasks-refresh" }, "Refresh activity"),
      h("button", { type: "button", class: "button ghost", "data-action": "tasks-export" }, "Export task history")),
    h("div", { class: "banner" + (b.running ? " running" : ""), role: "status", "aria-live": "polite" },
      h("span", { class: "banner-mark", "aria-hidden": "true" }),
      h("div", null, h("strong", null, b.title), h("span", null, b.detail))),
    state.tasks.length
      ? h("div", { class: "task-grid" }, state.tasks.map(card))
      : h("div", { class: "empty-state" },
        h("div", { class: "empty-mark", "aria-hidden": "true" }, "✦"),
        h("h3", null, "Your first automation starts here."),
        h("p", { class: "muted" }, "Start with a weekly content plan or a fresh set of clip ideas.")),
    h("section", { class: "run-history", "aria-labelledby": "runs-heading" },
      h("p", { class: "overline" }, "RUN HISTORY"),
      h("h3", { id: "runs-heading" }, "Results & activity"),
      runs.length
        ? h("div", { class: "run-list" }, runs.map(runCard))
        : h("p", { class: "muted empty-line" }, "Completed and interrupted runs will appear here.")));
}

// A run opened from workspace find stays first while the view is open and
// is brought into view once.
let scrolledTo = "";
function shown(keep) {
  if (!keep) K.tasks.load(true);
  if (!state.focusRun || scrolledTo === state.focusRun) return;
  const el = Array.from(document.querySelectorAll("[data-run-id]")).find((c) => c.dataset.runId === state.focusRun);
  if (!el) return;
  el.scrollIntoView({ block: "start" });
  el.querySelector("summary").focus({ preventScroll: true });
  scrolledTo = state.focusRun;
}

function leave() {
  state.focusRun = "";
  scrolledTo = "";
}

function task(id) {
  return state.tasks.find((t) => t.id === id) || null;
}

// --------------------------------------------------------------- actions
async function act(work, message) {
  try {
    await work();
  } catch (err) {
    K.toast(err.message);
    return;
  }
  await K.tasks.load(false);
  if (message) K.toast(message);
}

function path(id) {
  return "/api/tasks/" + encodeURIComponent(id);
}

function runNow(el) {
  act(() => K.request(path(el.dataset.id) + "/run", "POST", {}), "KELO is working. The result will appear in activity.");
}

function stop(el) {
  act(() => K.request(path(el.dataset.id) + "/cancel", "POST", {}), "Stopping task…");
}

async function remove(el) {
  const id = el.dataset.id;
  if (!(await K.dialogs.confirm("Delete this task? Its run history will stay available.", { confirm: "Delete", danger: true }))) return;
  act(() => K.request(path(id), "DELETE", {}));
}

function toggle(el) {
  const t = task(el.dataset.id);
  if (!t) return;
  const next = Object.assign({}, t, { enabled: !t.enabled });
  if (next.enabled) next.nextRun = T.resumedNextRun(t.nextRun, Date.now());
  act(() => K.request(path(t.id), "PUT", next));
}

function exportHistory() {
  K.chat.download("KELO-task-history.json", "application/json", JSON.stringify({ tasks: state.tasks, runs: state.runs }, null, 2));
}

async function copyResult(el) {
  const run = state.runs.find((r) => r.id === el.dataset.id);
  if (!run) return;
  try {
    await navigator.clipboard.writeText(run.result);
    K.toast("Copied.");
  } catch (_) {
    K.toast("Copy is unavailable. Select the text and use Ctrl+C.");
  }
}

// ---------------------------------------------------------------- editor
function projectContext() {
  const project = state.projects.find((p) => p.id === state.projectId) || null;
  return T.cutBytes(C.buildContext(project, state.attachments, state.selection), T.LIMITS.contextBytes);
}

function field(label, control, hint) {
  return h("div", { class: "field" }, h("label", { for: control.id }, label), control, hint || null);
}

function counter(id, text, max) {
  const n = W.utf8Length(text);
  return h("p", { class: n > max ? "counter over" : "counter", id: id + "-count" },
    n.toLocaleString() + " / " + max.toLocaleString() + " bytes");
}

function editorForm(t) {
  const now = Date.now();
  const models = T.modelChoices(t.model, state.models);
  const form = h("form", { id: "task-form", method: "dialog", class: "task-form", novalidate: true },
    h("header", { class: "dialog-head" },
      h("div", null,
        h("p", { class: "overline" }, "AI TASK"),
        h("h2", { id: "task-heading" }, editing ? "Edit task" : "Create a repeatable workflow")),
      h("button", { type: "button", class: "icon-button", "data-action": "task-cancel", "aria-label": "Close", title: "Close" }, "×")),
    h("div", { class: "dialog-body" },
      field("Start with an example", h("select", { id: "task-example" },
        h("option", { value: "" }, "Custom task"),
        T.EXAMPLES.map((e, i) => h("option", { value: String(i) }, e.name)))),
      field("Name", h("input", { id: "task-name", class: "text-input", required: true, value: t.name, autocomplete: "off" }),
        counter("task-name", t.name, T.LIMITS.nameBytes)),
      field("Instructions", h("textarea", { id: "task-prompt", class: "text-input", rows: 5, required: true }),
        counter("task-prompt", t.prompt, T.LIMITS.promptBytes)),
      h("div", { class: "field-row" },
        field("Mode", h("select", { id: "task-mode" },
          T.MODES.map((m) => h("option", { value: m, selected: m === t.mode }, MODE_LABELS[m])))),
        field("Model", h("select", { id: "task-model" }, models.map((m) => h("option", { value: m, selected: m === t.model }, m))))),
      h("div", { class: "field-row" },
        field("Schedule", h("select", { id: "task-schedule" },
          T.SCHEDULES.map((s) => h("option", { value: s, selected: s === t.schedule }, SCHEDULE_LABELS[s])))),
        field("Every (minutes)", h("input", {
          id: "task-every", class: "text-input", type: "number", min: T.LIMITS.minInterval, max: T.LIMITS.maxInterval, step: 1,
          value: String(t.intervalMinutes),
        })),
        field("Next run", h("input", { id: "task-next", class: "text-input", type: "datetime-local", value: T.nextRunField(t.nextRun, now) })),
        field("Maximum total runs", h("input", {
          id: "task-max", class: "text-input", type: "number", min: T.LIMITS.minRuns, max: T.LIMITS.maxRuns, step: 1,
          value: String(t.maxRuns),
        }))),
      field("Reference context (a snapshot for this task)", h("textarea", { id: "task-context", class: "text-input", rows: 4 }),
        counter("task-context", t.context, T.LIMITS.contextBytes)),
      h("label", { class: "check" },
        h("input", { type: "checkbox", id: "task-enabled", checked: t.enabled === true }),
        h("span", null, "Enable the schedule while KELO is open")),
      h("p", { class: "note" }, NOTE)),
    h("footer", { class: "dialog-foot" },
      h("button", { type: "button", class: "button ghost", "data-action": "task-cancel" }, "Cancel"),
      h("button", { type: "submit", class: "button primary", id: "task-save" }, "Save task")));
  form.querySelector("#task-prompt").value = t.prompt;
  form.querySelector("#task-context").value = t.context;
  return form;
}

function openEditor(t) {
  const d = dialog();
  if (!d) return;
  if (!K.desktop) {
    K.toast("Install KELO to create AI tasks.");
    return;
  }
  editing = t || null;
  const start = t ? Object.assign({}, t) : {
    name: "", prompt: "", mode: "assistant", model: state.model, schedule: "manual", intervalMinutes: 1440,
    enabled: false, maxRuns: 10, context: projectContext(), nextRun: T.UNSET_TIME, runCount: 0,
  };
  d.setAttribute("aria-labelledby", "task-heading");
  d.replaceChildren(editorForm(start));
  showScheduleFields();
  if (!d.open) d.showModal();
  $("task-name").focus();
}

// Fields that mean nothing for the chosen schedule step aside.
function showScheduleFields() {
  const schedule = $("task-schedule").value;
  $("task-every").closest(".field").hidden = schedule !== "interval";
  $("task-next").closest(".field").hidden = schedule === "manual";
  $("task-enabled").closest(".check").hidden = schedule === "manual";
}

function collect() {
  const t = editing ? Object.assign({}, editing) : { runCount: 0 };
  return Object.assign(t, {
    name: $("task-name").value,
    prompt: $("task-prompt").value,
    context: $("task-context").value,
    mode: $("task-mode").value,
    model: $("task-model").value,
    schedule: $("task-schedule").value,
    intervalMinutes: T.wholeNumber($("task-every").value),
    nextRun: T.nextRunValue($("task-next").value),
    maxRuns: T.wholeNumber($("task-max").value),
    enabled: $("task-enabled").checked,
  });
}

async function saveEditor() {
  const t = collect();
  const refusal = T.checkTask(t, Date.now());
  if (refusal) {
    K.toast(refusal);
    return;
  }
  // A field left unused by its schedule is sent as a whole number.
  if (!Number.isInteger(t.intervalMinutes)) t.intervalMinutes = editing ? editing.intervalMinutes : 1440;
  const save = $("task-save");
  save.disabled = true;
  try {
    if (editing) await K.request(path(editing.id), "PUT", t);
    else await K.request("/api/tasks", "POST", t);
  } catch (err) {
    save.disabled = false;
    K.toast(err.message);
    return;
  }
  closeEditor();
  await K.tasks.load(false);
  K.toast("Task saved.");
}

function closeEditor() {
  const d = dialog();
  if (d && d.open) d.close();
}

function chooseExample(select) {
  const e = T.EXAMPLES[Number(select.value)];
  if (!select.value || !e) return;
  $("task-name").value = e.name;
  $("task-prompt").value = e.prompt;
  $("task-mode").value = e.mode;
  for (const id of ["task-name", "task-prompt"]) updateCounter($(id));
}

function updateCounter(el) {
  const max = { "task-name": T.LIMITS.nameBytes, "task-prompt": T.LIMITS.promptBytes, "task-context": T.LIMITS.contextBytes }[el.id];
  const c = $(el.id + "-count");
  if (!max || !c) return;
  const n = W.utf8Length(el.value);
  c.textContent = n.toLocaleString() + " / " + max.toLocaleString() + " bytes";
  c.classList.toggle("over", n > max);
}

// ---------------------------------------------------------------- wiring
K.views.agents = { render, shown, leave };
Object.assign(K.actions, {
  "task-new"() {
    openEditor(null);
  },
  "task-edit"(el) {
    const t = task(el.dataset.id);
    if (t) openEditor(t);
  },
  "task-cancel": closeEditor,
  "task-run": runNow,
  "task-stop": stop,
  "task-delete": remove,
  "task-toggle": toggle,
  "tasks-refresh"() {
    K.tasks.load(false);
  },
  "tasks-export": exportHistory,
  "run-copy": copyResult,
});
K.on("submit", (e) => {
  if (e.target.id !== "task-form") return;
  e.preventDefault();
  saveEditor();
});
K.on("change", (e) => {
  if (e.target.id === "task-example") chooseExample(e.target);
  else if (e.target.id === "task-schedule") showScheduleFields();
});
K.on("input", (e) => {
  if (dialogOpen()) updateCounter(e.target);
});
document.addEventListener("DOMContentLoaded", () => {
  const d = dialog();
  if (d) d.addEventListener("close", () => {
    editing = null;
    if (state.view === "agents") K.render({ keep: true });
  });
});
Object.assign(K.tasks, { openEditor, dialogOpen });
