// The page shell: state and its mirror to the local service, server calls,
// status, view switching, window chrome, links and keyboard shortcuts.
// Views live in their own modules and register themselves in Kelo.views;
// actions behind data-action attributes register in Kelo.actions.
import * as W from "./workspace-rules.js";

const STORE_KEY = "kelo_studio_v1";
const UNSYNCED_KEY = "kelo_studio_v1.unsynced";
const COMPACT_KEY = "kelo.sidebar.compact";
const PREVIEW_MESSAGE = "This is a website preview. Download the Linux app for OpenAI chat and local video processing.";
// Texts that name the platform KELO runs on, in one place for each build.
const PLATFORM_TEXTS = {
  rememberKey: "Encrypt and remember my key on this Linux account",
  keyProtection: "Linux key protection (AES-256-GCM, with a key only your account can read) encrypts saved keys for your user account. API calls go directly from the local app to OpenAI, not through the public preview website.",
  windowNote: "KELO runs in its own Linux window with Clips inside. Online AI and social publishing use your connected services.",
};
// A call that cannot reach the local service at all: KELO itself has ended.
const STOPPED_MESSAGE = "KELO has stopped. Open KELO again from its shortcut to continue; your work in this window is kept.";
const TOAST_MS = 4700;
const ACTION_TOAST_MS = 9000;
const POLL_MS = 15000;
const TASKS_POLL_MS = 5000;

const desktop = location.hostname === "127.0.0.1" || location.hostname === "localhost";
const native = window.KELO_NATIVE === true;
const token = (document.querySelector('meta[name="kelo-session"]') || {}).content || "";

const VIEWS = {
  clips: { title: "KELO Clips", nav: "clips" },
  creative: { title: "Projects / Creative studio", nav: "projects" },
  chat: { title: "Assistant", nav: "chat" },
  projects: { title: "Projects", nav: "projects" },
  agents: { title: "AI Tasks", nav: "agents" },
  settings: { title: "Settings", nav: "settings" },
};

// ------------------------------------------------------------------ state
const state = Object.assign(
  {
    view: "clips",
    configured: false,
    verified: undefined,
    version: "",
    // The default model as the local service reports it.
    model: "",
    worker: false,
    pending: false,
    prefs: { speakReplies: false, language: "en-US", voice: "", instructions: "" },
    tasks: [],
    runs: [],
    taskError: "",
    runOpen: {},
    focusRun: "",
    models: [],
    draft: "",
    attachments: [],
    liveActions: [],
    selection: null,
    streamText: "",
  },
  W.workspaceFrom(readStored()));
// Whether local storage held a readable copy at start; only such a copy can
// stand in for the server's.
const storedCopy = readStored() !== null;

function readStored() {
  try {
    return JSON.parse(localStorage.getItem(STORE_KEY) || "null");
  } catch (_) {
    return null;
  }
}

// ------------------------------------------------------------ elements
// Builds an element. Strings among the children become text nodes, so no
// text ever reaches the page as markup.
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "value") el.value = v;
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

const $ = (id) => document.getElementById(id);

// A button label that starts with the wide plus sign. Fonts without that
// sign show it as a plain "+" drawn by the style sheet; the text stays.
function plusLabel(text) {
  if (!text.startsWith("＋")) return text;
  return [h("span", { class: "glyph-plus", "aria-hidden": "true" }, "＋"), text.slice(1)];
}

// ----------------------------------------------------------- server calls
// Reads a reply of the local service: {ok, status, data} with the parsed
// JSON, or {ok, status, refusal} for the guard's plain-text refusals, or
// {ok, status} when the body is empty or unreadable.
async function readReply(res) {
  const text = await res.text().catch(() => "");
  const type = res.headers.get("Content-Type") || "";
  try {
    if (text) return { ok: res.ok, status: res.status, data: JSON.parse(text) };
  } catch (_) {
    if (!res.ok && type.startsWith("text/plain") && text.trim()) {
      return { ok: false, status: res.status, refusal: text.trim() };
    }
  }
  return { ok: res.ok, status: res.status };
}

// The guard refuses in plain text with 403: after KELO restarted, an open
// page holds an outdated session, and only reloading it helps. Other plain
// texts are shown as they stand.
function refusalText(reply) {
  if (reply.status !== 403) return reply.refusal;
  return reply.refusal.replace(/[.!]*$/, ".") + " Reload this page to continue.";
}

// The error a failed reply stands for, or "" for a usable one.
function replyError(reply) {
  if (reply.refusal) return refusalText(reply);
  if (!reply.data || typeof reply.data !== "object") return "Unable to parse server response";
  if (!reply.ok) return (typeof reply.data.error === "string" && reply.data.error) || "Request failed";
  return "";
}

// The error of a request that never got an answer: on loopback that means
// the local service is gone.
function stoppedError() {
  const err = new Error(STOPPED_MESSAGE);
  err.stopped = true;
  return err;
}

// fetch for the local service: a request that gets no answer fails with the
// message that KELO stopped. A cancelled request fails as it is.
async function reach(path, init) {
  try {
    return await fetch(path, init);
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    throw stoppedError();
  }
}

// Sends a JSON call and gives back the reply whatever its status.
async function call(path, method = "GET", body) {
  if (!desktop) throw new Error(PREVIEW_MESSAGE);
  const init = { method, headers: { "Content-Type": "application/json", "X-KELO-SESSION": token } };
  if (body !== undefined) init.body = JSON.stringify(body);
  return readReply(await reach(path, init));
}

async function request(path, method = "GET", body) {
  const reply = await call(path, method, body);
  const error = replyError(reply);
  if (error) throw new Error(error);
  return reply.data;
}

// Shows a message for a while. options.action {label, run} adds one button,
// such as Undo; such a toast stays longer, and while the pointer or the
// keyboard focus is on it.
let toastTimer = null;
let toastAction = null;
function toast(text, options) {
  const el = $("toast");
  const action = options && options.action ? options.action : null;
  toastAction = action;
  el.replaceChildren(String(text));
  if (action) {
    el.append(" ", h("button", { type: "button", class: "toast-action", "data-action": "toast-action" }, action.label));
  }
  el.classList.add("show");
  el.classList.toggle("with-action", Boolean(action));
  hideToastLater();
}

function hideToastLater() {
  clearTimeout(toastTimer);
  const el = $("toast");
  toastTimer = setTimeout(() => {
    if (toastAction && (el.matches(":hover") || el.contains(document.activeElement))) {
      hideToastLater();
      return;
    }
    el.classList.remove("show");
    toastAction = null;
    // A hidden button must not keep a place in the tab order.
    const button = el.querySelector(".toast-action");
    if (button) button.remove();
  }, toastAction ? ACTION_TOAST_MS : TOAST_MS);
}

function runToastAction() {
  const action = toastAction;
  toastAction = null;
  const el = $("toast");
  el.classList.remove("show");
  const button = el.querySelector(".toast-action");
  if (button) button.remove();
  if (action) action.run();
}

// --------------------------------------------------- saving and mirroring
// Local storage holds every edit at once; the server copy follows through
// one queue. Until the server confirms the latest edit, local storage stays
// the newer copy, also across a restart.
let loaded = false;
let revision = 0;
let sentRevision = 0;

const mirror = W.createMirror({
  take() {
    sentRevision = revision;
    return W.snapshot(state);
  },
  async send(snap) {
    const rev = sentRevision;
    await request("/api/workspace", "PUT", snap);
    if (rev === revision) markSynced();
  },
  onError(err) {
    toast(err && err.stopped ? STOPPED_MESSAGE : "Workspace could not be saved to disk. Export a backup.");
  },
});

function markSynced() {
  try {
    localStorage.removeItem(UNSYNCED_KEY);
  } catch (_) { /* storage unavailable: nothing to clear */ }
}

function save() {
  revision += 1;
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify(W.snapshot(state)));
    if (desktop && loaded) localStorage.setItem(UNSYNCED_KEY, "1");
  } catch (_) {
    // The stored copy is now older than the page: it must not win over the
    // server's copy at the next start.
    markSynced();
    toast("Browser storage is full. Export older conversations.");
  }
  if (desktop && loaded) mirror.schedule();
  emit("save");
}

function flushWorkspace() {
  if (!desktop || !loaded) return Promise.resolve(false);
  return mirror.flush();
}

// Takes the server's projects, but never over an edit that is still on its
// way: pending edits are sent first, and a reply that crossed a new edit is
// dropped (the next read picks the merge up).
async function refreshProjects(options) {
  if (!desktop || !loaded) return false;
  if (options && options.flush) await flushWorkspace();
  else if (mirror.busy()) return false;
  const rev = revision;
  const ws = await request("/api/workspace");
  if (rev !== revision || mirror.busy() || !ws || !Array.isArray(ws.projects)) return false;
  const fresh = W.workspaceFrom(ws);
  const changed = JSON.stringify(fresh.projects) !== JSON.stringify(state.projects);
  state.projects = fresh.projects;
  state.deletedProjects = fresh.deletedProjects;
  if (changed) {
    try {
      localStorage.setItem(STORE_KEY, JSON.stringify(W.snapshot(state)));
    } catch (_) { /* the next save reports a full storage */ }
  }
  return changed;
}

function pollWorkspace() {
  if (document.hidden || state.pending) return;
  refreshProjects().then((changed) => {
    if (changed && state.view === "projects") render();
  }, () => {});
}

function saveOnUnload() {
  Kelo.voice.stopMicrophone(true);
  Kelo.voice.stopSpeaking();
  if (!desktop || !loaded) return;
  const body = JSON.stringify(W.snapshot(state));
  // A request that may outlive the page carries at most 64 KiB; the queued
  // save covers larger workspaces while the page lasts, and the unsynced
  // mark makes the next start send the local copy again if both were cut.
  if (W.utf8Length(body) < 60000) {
    fetch("/api/workspace", {
      method: "PUT", keepalive: true, body,
      headers: { "Content-Type": "application/json", "X-KELO-SESSION": token },
    }).catch(() => {});
  }
  flushWorkspace();
}

// ------------------------------------------------------------------ status
let statusCall = null;
function refreshStatus(quiet) {
  if (!desktop) {
    $("runtime-label").textContent = "WEBSITE PREVIEW";
    return Promise.resolve();
  }
  if (statusCall) return statusCall;
  statusCall = request("/api/status").then((s) => {
    state.configured = s.openai === true;
    state.verified = s.verified === true;
    if (typeof s.model === "string" && s.model) state.model = s.model;
    state.worker = s.worker === true;
    if (typeof s.version === "string") state.version = s.version;
    const tag = $("top-status");
    tag.textContent = state.verified ? "OpenAI verified" : state.configured ? "OpenAI key saved · test it" : "OpenAI not connected";
    tag.classList.toggle("ready", state.verified);
    emit("status");
  }, (err) => {
    if (!quiet) toast(err.message);
  }).finally(() => {
    statusCall = null;
  });
  return statusCall;
}

// ------------------------------------------------------------------ views
function viewTitle(name) {
  return (Kelo.views[name] && Kelo.views[name].title) || VIEWS[name].title;
}

function layout(view) {
  const next = VIEWS[view] ? view : "clips";
  if (state.view !== next) {
    const leaving = Kelo.views[state.view];
    if (leaving && leaving.leave) leaving.leave();
  }
  state.view = next;
  $("breadcrumb").textContent = viewTitle(next).toUpperCase();
  for (const b of document.querySelectorAll("#side [data-view]")) {
    const on = b.dataset.view === VIEWS[next].nav;
    b.classList.toggle("active", on);
    if (on) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  render();
}

// Rebuilds the current view. A refresh of the same view (options.keep)
// keeps the scroll position and the keyboard focus where they were; when
// the focused control is gone, the focus moves to the view itself.
function render(options) {
  const main = $("main");
  const view = Kelo.views[state.view];
  const framed = Boolean(view && view.frame);
  main.hidden = framed;
  if (framed) {
    view.show();
    return;
  }
  if (Kelo.studio.hide) Kelo.studio.hide();
  const keep = Boolean(options && options.keep);
  const scroll = main.scrollTop;
  const focused = keep ? focusKey(document.activeElement) : null;
  main.replaceChildren(view ? view.render() : placeholder(state.view));
  main.scrollTop = keep ? scroll : 0;
  if (focused && !restoreFocus(main, focused)) main.focus({ preventScroll: true });
  if (view && view.shown) view.shown(keep);
}

// Rebuilds part of the page with rebuild(), keeping the keyboard focus on
// the same control when it was inside.
function keepFocus(root, rebuild) {
  const el = document.activeElement;
  const key = el && root.contains(el) ? focusKey(el, root) : null;
  rebuild();
  if (key) restoreFocus(root, key);
}

// What identifies a focused control across a rebuild.
function focusKey(el, root) {
  if (!el || el === document.body || !(root || $("main")).contains(el)) return null;
  if (el.id) return { id: el.id };
  if (el.dataset && el.dataset.action) return { action: el.dataset.action, id: el.dataset.id || "" };
  return null;
}

function restoreFocus(root, key) {
  const el = key.action
    ? Array.from(root.querySelectorAll("[data-action]")).find((e) => e.dataset.action === key.action && (e.dataset.id || "") === key.id)
    : $(key.id);
  if (!el || !root.contains(el)) return false;
  el.focus({ preventScroll: true });
  return true;
}

// Shown for a view whose module is not part of this build.
function placeholder(name) {
  return h("section", { class: "view placeholder" },
    h("header", { class: "view-head" },
      h("p", { class: "overline" }, viewTitle(name).toUpperCase()),
      h("h2", null, viewTitle(name))),
    h("div", { class: "empty-state" },
      h("div", { class: "empty-mark", "aria-hidden": "true" }, "✦"),
      h("h3", null, "This part of KELO is not available in this build yet."),
      h("p", { class: "muted" }, "Your projects, conversations and workspace search are ready to use."),
      h("div", { class: "empty-actions" },
        h("button", { type: "button", class: "button primary", "data-view": "projects" }, "Open Projects"),
        h("button", { type: "button", class: "button ghost", "data-action": "find-workspace" }, "Find anything"))));
}

// -------------------------------------------------------------- AI tasks
// The task list feeds workspace find even before the AI tasks view is
// opened; that view renders from the same state.
async function loadTasks(quiet) {
  const before = JSON.stringify([state.tasks, state.runs, state.taskError]);
  try {
    const data = await request("/api/tasks");
    state.tasks = Array.isArray(data.tasks) ? data.tasks : [];
    state.runs = Array.isArray(data.runs) ? data.runs : [];
    state.taskError = typeof data.error === "string" ? data.error : "";
  } catch (err) {
    if (!quiet) toast(err.message);
    return;
  }
  const changed = before !== JSON.stringify([state.tasks, state.runs, state.taskError]);
  if (changed && state.view === "agents" && !Kelo.tasks.dialogOpen()) render({ keep: true });
}

// ---------------------------------------------------------- window chrome
function windowAction(action) {
  request("/api/window", "POST", { action }).catch((err) => toast(err.message));
}

function setUpChrome() {
  if (!native) return;
  $("window-chrome").hidden = false;
  document.body.classList.add("native-window");
  const drag = $("window-drag");
  drag.addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.detail === 1) windowAction("drag");
  });
  drag.addEventListener("dblclick", () => windowAction("maximize"));
}

// ------------------------------------------------------------------ links
function openExternal(address) {
  let url;
  try {
    url = new URL(address, location.href);
  } catch (_) {
    return;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return;
  if (native) {
    request("/api/open-external", "POST", { url: url.href }).catch((err) => toast(err.message));
  } else {
    window.open(url.href, "_blank", "noopener,noreferrer");
  }
}

function onLinkClick(event, link) {
  if (link.hasAttribute("download")) return;
  let url;
  try {
    url = new URL(link.getAttribute("href") || "", location.href);
  } catch (_) {
    event.preventDefault();
    return;
  }
  const web = url.protocol === "http:" || url.protocol === "https:";
  if (web && url.origin === location.origin) return;
  event.preventDefault();
  if (web) openExternal(url.href);
}

// ------------------------------------------------------- clicks and keys
function onClick(event) {
  const link = event.target.closest("a[href]");
  if (link) {
    onLinkClick(event, link);
    return;
  }
  const win = event.target.closest("[data-window]");
  if (win) {
    windowAction(win.dataset.window);
    return;
  }
  const actor = event.target.closest("[data-action]");
  if (actor && !actor.disabled) {
    const fn = Kelo.actions[actor.dataset.action];
    if (fn) {
      event.preventDefault();
      fn(actor, event);
    }
    return;
  }
  const viewButton = event.target.closest("[data-view]");
  if (viewButton) layout(viewButton.dataset.view);
}

function onKey(event) {
  // A key a control has already acted on is not a shortcut.
  if (event.defaultPrevented) return;
  const key = event.key.toLowerCase();
  const mod = event.ctrlKey || event.metaKey;
  if (mod && key === "p") {
    event.preventDefault();
    Kelo.find.open();
    return;
  }
  // An open dialog owns the keyboard.
  if (Kelo.find.isOpen() || Kelo.dialogs.isOpen() || Kelo.tasks.dialogOpen()) return;
  if (mod && key === "k") {
    event.preventDefault();
    layout("clips");
    Kelo.studio.newSource();
    return;
  }
  for (const fn of handlers.key) if (fn(event)) return;
}

// ---------------------------------------------------------------- sidebar
// Without a stored choice the sidebar is compact in a window of at most 720
// pixels, and follows the window as it is resized.
function setUpSidebar() {
  const narrow = window.matchMedia("(max-width: 720px)");
  const stored = () => {
    try {
      return localStorage.getItem(COMPACT_KEY);
    } catch (_) {
      return null;
    }
  };
  const apply = () => {
    const choice = stored();
    document.body.classList.toggle("compact", choice === null ? narrow.matches : choice === "true");
  };
  apply();
  narrow.addEventListener("change", () => {
    if (stored() === null) apply();
  });
}

function toggleSidebar() {
  const compact = !document.body.classList.contains("compact");
  document.body.classList.toggle("compact", compact);
  try {
    localStorage.setItem(COMPACT_KEY, compact ? "true" : "false");
  } catch (_) { /* the choice lasts for this run */ }
}

// ------------------------------------------------------- events for views
const handlers = { status: [], key: [], change: [], input: [], submit: [], save: [] };
function on(name, fn) {
  handlers[name].push(fn);
}
function emit(name, arg) {
  for (const fn of handlers[name]) fn(arg);
}

// ----------------------------------------------------------------- start
async function loadWorkspace() {
  try {
    const prefs = await request("/api/preferences");
    if (prefs && typeof prefs === "object") state.prefs = Object.assign(state.prefs, prefs);
    const ws = await request("/api/workspace");
    let unsynced = false;
    try {
      unsynced = localStorage.getItem(UNSYNCED_KEY) === "1";
    } catch (_) { /* no storage: the server copy is all there is */ }
    if (ws && Array.isArray(ws.chats) && !(unsynced && storedCopy)) Object.assign(state, W.workspaceFrom(ws));
    loaded = true;
    save();
  } catch (err) {
    toast(err.message);
  }
}

async function initialize() {
  setUpSidebar();
  setUpChrome();
  if (!desktop) document.body.classList.add("preview");
  if (desktop) await loadWorkspace();
  await refreshStatus(false);
  await loadTasks(true);
  layout("clips");
  document.body.dataset.ready = "";
  setInterval(() => {
    if (!document.hidden) refreshStatus(true);
  }, POLL_MS);
  setInterval(() => {
    if (desktop && loaded) pollWorkspace();
  }, POLL_MS);
  setInterval(() => {
    if (!document.hidden && state.view === "agents" && !Kelo.find.isOpen() && !Kelo.tasks.dialogOpen()) {
      Kelo.tasks.load(false);
    }
  }, TASKS_POLL_MS);
}

document.addEventListener("click", onClick);
document.addEventListener("keydown", onKey);
for (const name of ["change", "input", "submit"]) {
  document.addEventListener(name, (e) => {
    for (const fn of handlers[name]) fn(e);
  });
}
window.addEventListener("focus", () => refreshStatus(true));
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) refreshStatus(true);
});
window.addEventListener("pagehide", saveOnUnload);
window.addEventListener("message", (e) => Kelo.studio.receive(e));
// The view modules have all registered by the time the document is parsed.
document.addEventListener("DOMContentLoaded", initialize);

// What the views share. Later modules replace the stand-ins of the studio
// frame, voice and AI tasks with their own.
export const Kelo = {
  state, desktop, native, token, h, $, plusLabel, request, call, reach, readReply, replyError, toast, save, flushWorkspace,
  refreshProjects, layout, render, keepFocus, refreshStatus, openExternal, on, emit, viewTitle,
  STOPPED_MESSAGE, stoppedError,
  platformTexts: PLATFORM_TEXTS,
  views: {},
  actions: {
    "toggle-sidebar": toggleSidebar,
    "toast-action": runToastAction,
    dictate: () => toast("Voice input is not available in this build yet."),
    record: () => toast("Voice input is not available in this build yet."),
  },
  studio: {
    post() {},
    receive() {},
    newSource() {},
    openDraftReview() {
      layout("clips");
    },
    openCreative() {
      layout("creative");
    },
  },
  voice: {
    stopMicrophone() {},
    stopSpeaking() {},
    markButtons() {},
    voices: () => [],
    speak() {
      toast("Read aloud is unavailable in this browser.");
    },
  },
  tasks: {
    load: loadTasks,
    dialogOpen: () => Boolean($("task-dialog") && $("task-dialog").open),
    openEditor() {},
    openRun(id) {
      state.focusRun = id;
      state.runOpen[id] = true;
    },
  },
  find: { open() {}, isOpen: () => false },
  dialogs: { isOpen: () => false },
};
