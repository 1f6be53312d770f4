// The clips studio frame: starting, repairing and restarting the studio
// through the local service, the opening panel, and the window messages
// exchanged with the studio page.
import { Kelo as K } from "./app.js";
import * as R from "./studio-rules.js";

const { state, h, $ } = K;

// The studio's address is put into the page by the local service.
const ORIGIN = (() => {
  const value = (document.querySelector('meta[name="kelo-studio"]') || {}).content || "";
  try {
    return new URL(value).origin;
  } catch (_) {
    return "";
  }
})();
const SETUP_POLL_MS = 2000;
const RESTART_QUESTION = "Restart the previous video session? Its upload status is unavailable. If a post was in progress, check the platform before posting it again.";

let section = null;
let frame = null;
// Messages may go to the frame only while it shows the studio.
let frameReady = false;
let loading = false;
let watching = false;
let pendingDraft = "";
let pendingNewSource = false;
let anchor = R.DEFAULT_ANCHOR;
// The last set-up report, for the settings view.
let setup = null;
const setupListeners = [];

// ------------------------------------------------------------ the panel
function container() {
  if (section) return section;
  section = h("section", { id: "studio", class: "studio-frame", "aria-label": "KELO Clips studio" }, openingPanel());
  $("main").after(section);
  return section;
}

function openingPanel() {
  return h("div", { class: "studio-panel", id: "studio-panel" },
    h("header", { class: "studio-head" },
      h("h2", null, "Clips"),
      h("span", { class: "studio-state", id: "clips-label" }, "Opening studio")),
    h("ul", { class: "studio-tabs", "aria-label": "Studio views available after startup" },
      ["Studio", "Library", "Publishing", "Accounts"].map((name) => h("li", null, name))),
    h("div", { class: "studio-loading" },
      h("div", { class: "studio-mark", "aria-hidden": "true" }, h("span"), h("span"), h("span")),
      h("h3", { id: "clips-heading" }, "Opening…"),
      h("p", { id: "clips-state", role: "status", "aria-live": "polite" }, "Connecting…"),
      h("details", { id: "clips-details", hidden: true },
        h("summary", null, "Setup details"),
        h("pre", { id: "clips-diagnostics" })),
      h("div", { class: "studio-actions" },
        h("button", { type: "button", class: "button primary", "data-action": "launch-clips", hidden: true }, "Try again"),
        h("button", { type: "button", class: "button", "data-action": "clips-setup", hidden: true }, "Repair tools"),
        h("button", { type: "button", class: "button", "data-action": "restart-clips", hidden: true }, "Restart session"))));
}

function update(message, failed, diagnostics) {
  const panel = $("studio-panel");
  if (!panel) {
    if (failed) K.toast(message);
    return;
  }
  const view = R.panelState(message, failed, diagnostics);
  panel.classList.toggle("failed", failed);
  $("clips-heading").textContent = view.heading;
  $("clips-label").textContent = view.label;
  $("clips-state").textContent = view.line;
  $("clips-diagnostics").textContent = view.details;
  $("clips-details").hidden = !view.details;
  for (const b of panel.querySelectorAll(".studio-actions [data-action]")) b.hidden = !view.buttons.includes(b.dataset.action);
}

function report(next) {
  setup = next;
  for (const fn of setupListeners) fn(setup);
}

// --------------------------------------------------------------- start
async function runClips() {
  if (loading || watching) return;
  loading = true;
  update("Starting your studio…", false, "");
  try {
    const reply = await K.request("/api/clips/launch", "POST", {});
    if (reply && reply.preparing === true) {
      loading = false;
      watchSetup();
      return;
    }
    if (!reply || !R.studioAddress(reply.url, ORIGIN)) throw new Error("Unexpected studio address.");
    openFrame();
  } catch (err) {
    update(err.message, true, "");
  } finally {
    loading = false;
  }
}

function openFrame() {
  if (!frame) {
    frame = h("iframe", { title: "KELO Clips", allow: "clipboard-write", class: "loading" });
    frame.addEventListener("load", onFrameLoad);
    container().append(frame);
  }
  frameReady = false;
  frame.src = R.frameAddress(ORIGIN, pendingDraft);
}

function onFrameLoad() {
  if (!frame.src) return;
  frameReady = true;
  frame.classList.remove("loading");
  const panel = $("studio-panel");
  if (panel) panel.remove();
  post(R.workspaceMessage(state.view, anchor, chosenProject()));
  if (pendingDraft) post({ type: "kelo.reviewDraft", id: pendingDraft });
  if (pendingNewSource) {
    pendingNewSource = false;
    post({ type: "kelo.newSource" });
  }
}

// Follows a set-up job until it ends; a finished one starts the studio.
async function watchSetup() {
  if (watching) return;
  watching = true;
  let ready = false;
  try {
    for (;;) {
      const status = await K.request("/api/clips/status");
      const s = status && status.setup && typeof status.setup === "object" ? status.setup : {};
      const detail = (typeof s.detail === "string" && s.detail) || "Preparing video tools…";
      const diagnostics = typeof s.diagnostics === "string" ? s.diagnostics : "";
      report({ state: String(s.state || ""), detail, diagnostics });
      if (s.state === "running") {
        update(detail, false, diagnostics);
        await new Promise((r) => setTimeout(r, SETUP_POLL_MS));
        continue;
      }
      if (s.state === "ready") {
        update(detail, false, diagnostics);
        ready = true;
      } else {
        update(detail, true, diagnostics);
      }
      break;
    }
  } catch (err) {
    report({ state: "failed", detail: err.message, diagnostics: "" });
    update(err.message, true, "");
  } finally {
    watching = false;
  }
  if (ready) runClips();
}

async function repair() {
  try {
    await K.request("/api/clips/setup", "POST", {});
  } catch (err) {
    K.toast(err.message);
    return;
  }
  const text = "Installing video tools inside KELO…";
  report({ state: "running", detail: text, diagnostics: "" });
  update(text, false, "");
  watchSetup();
}

async function restart() {
  if (!(await K.dialogs.confirm(RESTART_QUESTION, { confirm: "Restart" }))) return;
  try {
    await K.request("/api/clips/restart", "POST", { confirm: true });
  } catch (err) {
    update(err.message, true, "");
    return;
  }
  runClips();
}

// ------------------------------------------------------------ messages
function post(message) {
  if (!frame || !frameReady || !frame.contentWindow) return false;
  frame.contentWindow.postMessage(message, ORIGIN);
  return true;
}

function chosenProject() {
  return state.projects.find((p) => p.id === state.projectId) || null;
}

function receive(event) {
  const message = R.studioMessage(event, frame && frame.contentWindow, ORIGIN);
  if (!message) return;
  switch (message.type) {
    case "kelo.openExternal":
      K.openExternal(message.url);
      break;
    case "kelo.reviewOpened":
      if (pendingDraft === message.id) pendingDraft = "";
      break;
    case "kelo.findWorkspace":
      K.find.open();
      break;
    case "kelo.backProjects":
      K.layout("projects");
      break;
    case "kelo.openProjects":
      anchor = message.hash;
      K.layout("creative");
      break;
    default:
      break;
  }
}

// -------------------------------------------------------------- views
function show() {
  container().hidden = false;
  if (!frame && !loading && !watching) runClips();
  post(R.workspaceMessage(state.view, anchor, chosenProject()));
}

function hide() {
  if (section) section.hidden = true;
}

function openDraftReview(id) {
  if (!R.isDraftId(id)) return;
  pendingDraft = id;
  K.layout("clips");
  post({ type: "kelo.reviewDraft", id });
}

function newSource() {
  if (!post({ type: "kelo.newSource" })) pendingNewSource = true;
}

K.views.clips = { frame: true, show };
K.views.creative = { frame: true, show };
Object.assign(K.actions, {
  "launch-clips": runClips,
  "clips-setup": repair,
  "restart-clips": restart,
  "open-clips"() {
    K.layout("clips");
  },
});
K.studio = {
  post, receive, newSource, openDraftReview, hide, repair,
  origin: ORIGIN,
  openCreative(hash) {
    if (R.SECTIONS.includes(hash)) anchor = hash;
    K.layout("creative");
  },
  setupState: () => setup,
  onSetup(fn) {
    setupListeners.push(fn);
  },
};
