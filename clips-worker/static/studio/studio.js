// The clips studio page: its sections and the window messages with the
// desktop page. The shared pieces live in their own modules (elements in
// dom.js, calls in api.js, state and status in page.js, clip jobs and the
// library in library.js, the queue in queue.js); each section has its own
// folder, and this module wires them together when the page starts.
//
// Outside text (platform errors, titles, model text) only ever reaches the
// page as text: every element is built with h() and textContent.

import { $, busy, platformName } from "./dom.js";
import { DESKTOP, EMBEDDED, FRAMED, loadStatus, onStatus, openExternal, state, toDesktop } from "./page.js";
import { createClips, loadLibrary, onPublish, publishSelected, selectAll } from "./library.js";
import { loadQueue, refreshPublishing } from "./queue.js";
import * as discovery from "./discovery.js";
import * as connections from "./connections.js";
import * as review from "./post-assistant.js";
import * as drafts from "./assistant.js";
import * as memes from "./memes.js";
import * as daily from "./daily.js";

const query = new URLSearchParams(location.search);
const SECTIONS = ["create", "library", "queue", "accounts", "memes", "daily"];

// ------------------------------------------------------ outside windows
function heardFromDesktop(event) {
  if (!FRAMED || event.source !== window.parent || event.origin !== DESKTOP) return;
  const data = event.data;
  if (!data || typeof data !== "object" || typeof data.type !== "string") return;
  switch (data.type) {
    case "kelo.refresh":
      loadLibrary();
      drafts.load();
      loadQueue();
      break;
    case "kelo.reviewDraft":
      if (typeof data.id === "string") openDraft(data.id);
      break;
    case "kelo.workspace":
      applyWorkspace(data);
      break;
    case "kelo.newSource":
      show("create");
      if (location.hash !== "#create") location.hash = "#create";
      discovery.focusLink();
      break;
    default:
      break;
  }
}

async function openDraft(id) {
  if (await drafts.open(id)) toDesktop({ type: "kelo.reviewOpened", id });
}

function applyWorkspace(data) {
  const projects = data.workspace === "projects";
  state.workspace = projects ? "projects" : "clips";
  document.body.classList.toggle("projects-workspace", projects);
  $("studio-title").textContent = projects ? "Creative studio" : "Clips";
  $("back-projects").hidden = !projects;
  if (projects && data.project && typeof data.project === "object") {
    const name = typeof data.project.name === "string" ? data.project.name : "";
    const note = typeof data.project.note === "string" ? data.project.note : "";
    memes.prefill([name, note].filter(Boolean).join("\n").slice(0, 500));
  }
  const wanted = typeof data.hash === "string" ? data.hash : "";
  if (["#memes", "#daily", "#create"].includes(wanted)) {
    if (location.hash !== wanted) location.hash = wanted;
    else show(wanted.slice(1));
  } else if (projects && state.section !== "memes") location.hash = "#memes";
}

// ------------------------------------------------------------ sections
function show(name) {
  const section = SECTIONS.includes(name) ? name : "create";
  const changed = state.section !== section;
  state.section = section;
  for (const el of document.querySelectorAll("main > .section")) el.hidden = el.dataset.section !== section;
  for (const tab of document.querySelectorAll(".tabs a")) {
    if (tab.dataset.section === section) tab.setAttribute("aria-current", "page");
    else tab.removeAttribute("aria-current");
  }
  if (!changed) return;
  if (section === "library") loadLibrary();
  if (section === "queue") {
    loadQueue();
    drafts.load();
  }
  if (section === "accounts") connections.render();
  if (section === "memes") memes.shown();
  if (section === "daily") daily.shown();
  if (section === "create") discovery.shown();
}

// ----------------------------------------------------------------- start
function onKey(event) {
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "p" && FRAMED) {
    event.preventDefault();
    toDesktop({ type: "kelo.findWorkspace" });
  }
}

// In the frame, links that would open a new window go to the desktop instead.
function onClick(event) {
  const link = event.target instanceof Element ? event.target.closest("a[target=_blank]") : null;
  if (!link || !FRAMED) return;
  event.preventDefault();
  openExternal(new URL(link.getAttribute("href"), location.href).href, false);
}

function onTab(event) {
  const tab = event.target instanceof Element ? event.target.closest(".tabs a") : null;
  if (!tab || state.workspace !== "projects") return;
  // In the projects workspace the desktop owns the address of the section.
  toDesktop({ type: "kelo.openProjects", hash: "#" + tab.dataset.section });
}

function returnFromSignIn() {
  const connected = query.get("connected");
  const error = query.get("error");
  if (connected === null && error === null) return false;
  if (connected !== null) {
    connections.announce(connected === "facebook"
      ? "Facebook sign-in complete. Choose your Page to finish."
      : "Connected: " + platformName(connected), "good");
  } else connections.announce("Account connection: " + error, "error");
  const kept = new URLSearchParams(location.search);
  kept.delete("connected");
  kept.delete("error");
  const rest = kept.toString();
  history.replaceState(null, "", location.pathname + (rest ? "?" + rest : "") + "#accounts");
  return true;
}

function start() {
  document.body.classList.toggle("embedded", EMBEDDED);
  onStatus(() => connections.render());
  onPublish(review.open);
  window.addEventListener("message", heardFromDesktop);
  document.addEventListener("keydown", onKey);
  document.addEventListener("click", onClick);
  document.querySelector(".tabs").addEventListener("click", onTab);
  $("upload-form").addEventListener("submit", createClips);
  $("upload-file").addEventListener("change", (e) => {
    const file = e.target.files[0];
    $("upload-file-name").textContent = file ? file.name : ".mp4, .mov, .mkv, .webm · up to 8 GB";
  });
  $("select-ready").addEventListener("click", selectAll);
  $("publish-selected").addEventListener("click", publishSelected);
  $("check-status").addEventListener("click", (e) => busy(e.currentTarget, () => refreshPublishing(true)));
  $("back-projects").addEventListener("click", () => toDesktop({ type: "kelo.backProjects" }));
  $("new-source").addEventListener("click", () => setTimeout(() => discovery.focusLink(), 0));
  discovery.init();
  connections.init();
  review.init();
  drafts.init();
  memes.init();
  daily.init();
  const back = returnFromSignIn();
  window.addEventListener("hashchange", () => show(location.hash.slice(1)));
  show(back ? "accounts" : location.hash.slice(1));
  const reload = () => {
    if (document.visibilityState === "visible") loadStatus();
  };
  window.addEventListener("focus", reload);
  document.addEventListener("visibilitychange", reload);
  loadStatus().then(() => {
    const draft = query.get("draft");
    if (draft) openDraft(draft);
  });
  loadLibrary();
  document.body.dataset.ready = "1";
}

start();
