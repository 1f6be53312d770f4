// The projects view: the user's projects and the workspace backup file.
import { Kelo as K } from "./app.js";
import * as W from "./workspace-rules.js";

const { state, h, $, plusLabel } = K;

function project(id) {
  return state.projects.find((p) => p.id === id) || null;
}

function dateText(iso) {
  const d = new Date(iso);
  return isNaN(d) ? "" : d.toLocaleDateString();
}

function card(p) {
  const note = typeof p.note === "string" ? p.note : "";
  const chosen = p.id === state.projectId;
  return h("article", { class: chosen ? "project-card chosen" : "project-card", "data-project-id": p.id },
    h("header", null,
      h("h3", null, String(p.name || "Untitled")),
      chosen ? h("span", { class: "tag" }, "IN USE") : null,
      h("button", { type: "button", class: "chip-button quiet danger", "data-action": "project-delete", "data-id": p.id }, "Delete")),
    h("p", { class: note ? "project-note" : "project-note empty" }, note || "Add notes, goals or reference material."),
    h("p", { class: "project-date" }, dateText(p.created)),
    h("div", { class: "card-actions" },
      h("button", { type: "button", class: "chip-button", "data-action": "project-memes", "data-id": p.id }, "Create memes"),
      h("button", { type: "button", class: "chip-button", "data-action": "project-ask", "data-id": p.id }, "Ask KELO"),
      h("button", { type: "button", class: "chip-button", "data-action": "project-notes", "data-id": p.id }, "Edit notes")));
}

function render() {
  const tiles = h("div", { class: "tiles" },
    h("button", { type: "button", class: "tile memes", "data-action": "open-memes" },
      h("span", { class: "tile-icon", "aria-hidden": "true" }, "✺"),
      h("strong", null, "Meme Studio"),
      h("span", null, "Odd pictures, reaction loops and fast chaos cuts. Make three versions, then keep your favorites.")),
    h("button", { type: "button", class: "tile ask", "data-action": "new-chat" },
      h("span", { class: "tile-icon", "aria-hidden": "true" }, "✦"),
      h("strong", null, "Ask KELO"),
      h("span", null, "Work on a creative brief with your project notes and references.")));

  const toolbar = h("div", { class: "toolbar" },
    h("button", { type: "button", class: "button primary", "data-action": "project-new" }, plusLabel("＋ New project")),
    h("span", { class: "spacer" }),
    h("button", { type: "button", class: "button ghost", "data-action": "workspace-export" }, "Export workspace"),
    h("button", { type: "button", class: "button ghost", "data-action": "workspace-import" }, "Import backup"),
    h("input", { type: "file", id: "import-input", accept: ".json,application/json", hidden: true }));

  const grid = state.projects.length
    ? h("div", { class: "project-grid" }, state.projects.map(card))
    : h("div", { class: "empty-state" },
      h("h3", null, "A home for your next series."),
      h("p", { class: "muted" }, "Create a project for content ideas, references and production notes."));

  return h("section", { class: "view projects-view" },
    h("header", { class: "view-head" },
      h("p", { class: "overline" }, "YOUR LIBRARY"),
      h("h2", null, "Projects"),
      h("p", { class: "lead" }, "Your memes, series and creative briefs in one place.")),
    tiles, toolbar, grid);
}

// A refresh after an edit keeps the scroll position and the focus.
function rerender() {
  if (state.view === "projects") K.render({ keep: true });
}

async function create() {
  const name = await K.dialogs.ask("New project name:", "", { confirm: "Create" });
  if (name === null || !name.trim()) return;
  state.projects.unshift(W.newProject(name));
  K.save();
  rerender();
  K.toast("Project created.");
}

async function editNotes(el) {
  const p = project(el.dataset.id);
  if (!p) return;
  const note = await K.dialogs.ask("Notes for " + p.name, typeof p.note === "string" ? p.note : "",
    { confirm: "Save notes", field: { multiline: true } });
  if (note === null || !state.projects.includes(p)) return;
  p.note = W.cutText(note, W.MAX_NOTE);
  p.updated = new Date().toISOString();
  K.save();
  rerender();
}

async function remove(el) {
  const id = el.dataset.id;
  if (!project(id)) return;
  if (!(await K.dialogs.confirm("Delete this project and its saved notes?", { confirm: "Delete", danger: true }))) return;
  if (!project(id)) return;
  state.projects = state.projects.filter((p) => p.id !== id);
  state.deletedProjects[id] = new Date().toISOString();
  if (state.projectId === id) state.projectId = "";
  K.save();
  rerender();
}

function memes(el) {
  if (el.dataset.id) state.projectId = el.dataset.id;
  K.save();
  K.studio.openCreative("#memes");
}

function ask(el) {
  if (state.pending) {
    K.toast("Stop or finish the current reply first.");
    return;
  }
  state.projectId = el.dataset.id;
  K.chat.newConversation();
}

function exportWorkspace() {
  K.chat.download("KELO-workspace.json", "application/json", JSON.stringify(W.snapshot(state), null, 2));
}

async function importBackup(input) {
  const file = input.files && input.files[0];
  input.value = "";
  if (!file) return;
  // The reply on its way belongs to a conversation the import would replace.
  if (state.pending) {
    K.toast("Stop or finish the current reply first.");
    return;
  }
  try {
    // A file over the size limit is refused without reading it.
    const text = file.size > W.MAX_BACKUP_BYTES ? "" : await file.text();
    const checked = W.parseBackup(text, file.size);
    if (checked.error) throw new Error(checked.error);
    const replace = await K.dialogs.confirm(
      "Replace this device’s workspace with the selected backup? Export your current workspace first if you need it.",
      { confirm: "Replace workspace", danger: true });
    if (!replace) return;
    // A reply may have started while the question was open.
    if (state.pending) {
      K.toast("Stop or finish the current reply first.");
      return;
    }
    Object.assign(state, W.applyBackup(state, checked.backup));
    K.save();
    rerender();
    K.toast("Workspace imported.");
  } catch (err) {
    K.toast(err.message || "Invalid KELO backup.");
  }
}

// Scrolls a project's card into view, gives it the focus and marks it for
// a moment.
function highlight(id) {
  const el = Array.from(document.querySelectorAll("[data-project-id]")).find((c) => c.dataset.projectId === id);
  if (!el) return;
  el.setAttribute("tabindex", "-1");
  el.focus({ preventScroll: true });
  el.scrollIntoView({ block: "center" });
  el.classList.add("highlight");
  setTimeout(() => el.classList.remove("highlight"), 2400);
}

K.views.projects = { render };
Object.assign(K.actions, {
  "project-new": create,
  "project-notes": editNotes,
  "project-delete": remove,
  "project-memes": memes,
  "project-ask": ask,
  "open-memes": memes,
  "workspace-export": exportWorkspace,
  "workspace-import"() {
    const input = $("import-input");
    if (input) input.click();
  },
});
K.on("change", (e) => {
  if (e.target.id === "import-input") importBackup(e.target);
});
K.projects = { highlight };
