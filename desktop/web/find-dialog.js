// The "Find anything" dialog: searches the page's own material through
// the workspace find rules and opens the chosen item.
import { Kelo as K } from "./app.js";
import * as F from "./workspace-find.js";

const { state, h, $ } = K;
const LIMIT = 24;

let entries = [];
let results = [];
let selected = 0;
let returnFocus = null;

const dialog = () => $("workspace-find");
const field = () => $("find-field");

function isOpen() {
  const d = dialog();
  return Boolean(d && d.open);
}

function open() {
  const d = dialog();
  if (!d || d.open || K.tasks.dialogOpen()) return;
  returnFocus = document.activeElement;
  entries = F.indexWorkspace({ projects: state.projects, chats: state.chats, tasks: state.tasks, runs: state.runs });
  field().value = "";
  d.showModal();
  field().focus();
  show();
}

// Closing returns the focus to where it was, unless an item was opened: the
// item's view then takes it.
function close(opening) {
  const d = dialog();
  if (opening) returnFocus = null;
  if (d && d.open) d.close();
}

function restoreFocus() {
  const el = returnFocus;
  returnFocus = null;
  if (el && typeof el.focus === "function" && document.contains(el)) el.focus();
}

function row(r, i) {
  return h("li", {
    id: "find-option-" + i, role: "option", class: i === selected ? "find-row selected" : "find-row",
    "aria-selected": i === selected ? "true" : "false", "data-action": "find-open", "data-index": i,
  },
  h("span", { class: "find-kind" }, r.kind + (r.kind === "Result" ? " · " + r.status : "")),
  h("span", { class: "find-title" }, r.title),
  h("span", { class: "find-snippet" }, r.snippet || "Open saved material"),
  h("span", { class: "find-arrow", "aria-hidden": "true" }, "↗"));
}

function show() {
  results = F.find(entries, field().value, LIMIT);
  selected = 0;
  const list = $("find-results");
  if (results.length) list.replaceChildren(...results.map(row));
  else list.replaceChildren(h("li", { class: "find-empty" }, "No matches. Try a word from your notes or a conversation."));
  $("find-count").textContent = results.length
    ? results.length + (results.length === LIMIT ? " shown" : "") + " results · " + entries.length + " saved items"
    : "Nothing found in saved workspace material.";
  mark();
}

function mark() {
  const rows = document.querySelectorAll("#find-results .find-row");
  rows.forEach((el, i) => {
    el.classList.toggle("selected", i === selected);
    el.setAttribute("aria-selected", i === selected ? "true" : "false");
  });
  const f = field();
  if (rows[selected]) {
    f.setAttribute("aria-activedescendant", rows[selected].id);
    rows[selected].scrollIntoView({ block: "nearest" });
  } else {
    f.removeAttribute("aria-activedescendant");
  }
}

function choose(index) {
  const r = results[index];
  if (!r) return;
  if (state.pending) {
    K.toast("Finish or stop the current reply before opening another item.");
    return;
  }
  close(true);
  if (r.kind === "Conversation") {
    state.active = r.id;
    K.save();
    K.layout("chat");
  } else if (r.kind === "Project") {
    state.projectId = r.id;
    K.save();
    K.layout("projects");
    K.projects.highlight(r.id);
  } else if (r.kind === "AI task") {
    K.layout("agents");
    K.tasks.openEditor(state.tasks.find((t) => String(t.id) === r.id) || null);
  } else if (r.kind === "Result") {
    K.tasks.openRun(r.id);
    K.layout("agents");
  }
}

function onKey(e) {
  if (!isOpen() || e.target !== field()) return false;
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    if (results.length) {
      selected = (selected + (e.key === "ArrowDown" ? 1 : -1) + results.length) % results.length;
      mark();
    }
    return true;
  }
  if (e.key === "Enter") {
    e.preventDefault();
    choose(selected);
    return true;
  }
  // A search field would spend the first Escape on clearing itself.
  if (e.key === "Escape") {
    e.preventDefault();
    close(false);
    return true;
  }
  return false;
}

function setUp() {
  const d = dialog();
  if (!d) return;
  d.addEventListener("close", restoreFocus);
  field().addEventListener("input", show);
  field().addEventListener("keydown", onKey);
}

Object.assign(K.actions, {
  "find-workspace": open,
  "find-close"() {
    close(false);
  },
  "find-open"(el) {
    choose(Number(el.dataset.index));
  },
});
K.find = { open, isOpen, close };
document.addEventListener("DOMContentLoaded", setUp);
