// The clips studio page: the shell (sections, status, notices, dialogs), the
// calls to the worker, the window messages with the desktop page, and the
// studio, library and publishing sections. Other sections live in their own
// files and are wired in at the end of this one.
//
// Outside text (platform errors, titles, model text) only ever reaches the
// page as text: every element is built with h() and textContent.

import * as discovery from "./discovery.js";
import * as connections from "./connections.js";
import * as review from "./post-assistant.js";
import * as drafts from "./assistant.js";
import * as memes from "./memes.js";
import * as daily from "./daily.js";

const meta = (name) => document.querySelector(`meta[name="${name}"]`)?.content || "";
const TOKEN = meta("kelo-csrf");
// The desktop page that frames the studio; nothing else is spoken to or heard.
export const DESKTOP = meta("kelo-desktop") || "http://127.0.0.1:48791";
const query = new URLSearchParams(location.search);
export const EMBEDDED = query.get("embedded") === "1";
const FRAMED = window.parent !== window;

export const SECTIONS = ["create", "library", "queue", "accounts", "memes", "daily"];
const JOB_POLL_MS = 1800;
const QUEUE_POLL_MS = 25000;
const REFRESH_AFTER_MS = 30000;
const MAX_BATCH = 20;

export const state = {
  status: null,
  section: "",
  workspace: "clips",
  library: [],
  selected: new Set(),
  queueRefreshedAt: 0,
  mediaReady: true,
};

// ------------------------------------------------------------- elements
/** An element with attributes, properties, listeners and children (text or nodes). */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") el.className = value;
    else if (key === "text") el.textContent = value;
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key in el && typeof value !== "string") el[key] = value;
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export const $ = (id) => document.getElementById(id);

/** A web address from outside, or "" when it is anything but http(s). */
export function webAddress(value) {
  try {
    const url = new URL(String(value));
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : "";
  } catch (_) {
    return "";
  }
}

export function clear(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

/** Shows a message in a message line; an empty text hides it. */
export function say(el, text, kind = "") {
  el.textContent = text || "";
  el.hidden = !text;
  el.classList.toggle("error", kind === "error");
  el.classList.toggle("good", kind === "good");
}

let toastTimer = 0;
export function toast(text) {
  const el = $("toast");
  el.textContent = text;
  el.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove("show"), 5000);
}

export function notice(text, kind = "") {
  say($("notice"), text, kind);
}

// ---------------------------------------------------------------- calls
export class ApiError extends Error {
  constructor(message, status, conflict) {
    super(message);
    this.status = status;
    this.conflict = conflict;
  }
}

function detailText(data, status) {
  const detail = data && typeof data === "object" ? data.detail : undefined;
  if (typeof detail === "string" && detail) return detail;
  if (Array.isArray(detail) && detail.length) {
    return detail.map((d) => (d && typeof d.msg === "string" ? d.msg : "")).filter(Boolean).join(" ") || "HTTP " + status;
  }
  return "HTTP " + status;
}

async function readReply(res) {
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch (_) {
    return res.ok ? null : { detail: text.trim() || undefined };
  }
}

/** Calls the worker; state changes carry the request token. Failures throw ApiError. */
export async function api(method, path, body) {
  const init = { method, headers: {}, cache: "no-store" };
  if (method !== "GET") init.headers["x-kelo-csrf"] = TOKEN;
  if (body instanceof FormData) init.body = body;
  else if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (_) {
    throw new ApiError("The local video worker did not answer. Check that KELO is running.", 0, "");
  }
  const data = await readReply(res);
  if (!res.ok) throw new ApiError(detailText(data, res.status), res.status, res.headers.get("X-Kelo-Conflict") || "");
  return data;
}

/** Sends a form with upload progress (0–100) reported as it goes. */
export function upload(path, form, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    xhr.setRequestHeader("x-kelo-csrf", TOKEN);
    xhr.responseType = "text";
    xhr.upload.addEventListener("progress", (e) => {
      if (e.lengthComputable) onProgress(Math.min(100, Math.round((e.loaded / e.total) * 100)));
    });
    xhr.addEventListener("load", () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch (_) { /* plain text refusal */ }
      if (xhr.status >= 200 && xhr.status < 300) resolve(data);
      else reject(new ApiError(detailText(data || { detail: xhr.responseText.trim() || undefined }, xhr.status), xhr.status, xhr.getResponseHeader("X-Kelo-Conflict") || ""));
    });
    xhr.addEventListener("error", () => reject(new ApiError("The upload stopped. Check that KELO is running and try again.", 0, "")));
    xhr.send(form);
  });
}

/** Runs a request with its button disabled until it ends. */
export async function busy(button, work) {
  if (button.disabled) return undefined;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute("aria-busy");
  }
}

export const errorText = (err) => (err instanceof Error ? err.message : String(err));

// ------------------------------------------------------------- dialogs
/** Asks a question in the page's own dialog; resolves true when confirmed. */
export function ask(text, confirmLabel = "Confirm") {
  const dialog = $("ask-dialog");
  $("ask-text").textContent = text;
  $("ask-confirm").textContent = confirmLabel;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    $("ask-cancel").focus();
  });
}

/** A sheet dialog's head with its heading and a close button. */
export function sheetHead(dialog, headingId, title, overline) {
  return h("div", { class: "dialog-head" },
    h("div", {},
      overline ? h("p", { class: "overline", text: overline }) : null,
      h("h2", { id: headingId, text: title })),
    h("button", { type: "button", class: "icon-button", "aria-label": "Close", text: "×", onclick: () => dialog.close() }));
}

// ------------------------------------------------------ outside windows
/** Opens a sign-in or guide address: through the desktop when framed, else here. */
export function openExternal(url, sameTab = true) {
  if (FRAMED) {
    toDesktop({ type: "kelo.openExternal", url });
    return;
  }
  if (sameTab) location.assign(url);
  else window.open(url, "_blank", "noopener");
}

export function toDesktop(message) {
  if (FRAMED) window.parent.postMessage(message, DESKTOP);
}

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
export function show(name) {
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

export const visible = (section) => state.section === section && document.visibilityState === "visible";

// --------------------------------------------------------------- status
export async function loadStatus() {
  try {
    state.status = await api("GET", "/api/status");
  } catch (err) {
    notice(errorText(err), "error");
    return null;
  }
  const light = $("openai-light");
  const ready = state.status.ready === true;
  light.textContent = ready ? "OpenAI configured" : "OpenAI key missing";
  light.classList.toggle("ready", ready);
  const media = state.status.media || {};
  state.mediaReady = media.ready !== false;
  $("create-clips").disabled = !state.mediaReady;
  say($("media-message"), state.mediaReady ? "" : media.message || "");
  connections.render();
  return state.status;
}

export const platforms = () => (state.status && state.status.platforms) || {};

// ----------------------------------------------------------- clip jobs
let jobTimer = 0;
let jobSeq = 0;

function jobProgress(title, percent, text) {
  $("job-panel").hidden = false;
  $("job-title").textContent = title;
  $("job-percent").textContent = percent === null ? "" : percent + "%";
  const bar = $("job-bar");
  bar.setAttribute("aria-valuenow", String(percent || 0));
  bar.firstElementChild.style.width = (percent || 0) + "%";
  bar.classList.toggle("failed", false);
  $("job-status").textContent = text;
}

function jobFailed(text) {
  jobProgress("Clip job", null, text);
  $("job-bar").classList.add("failed");
  $("job-status").classList.add("error");
}

/** Follows a clip job until it is done or fails. */
export function followJob(jobId) {
  clearTimeout(jobTimer);
  const seq = ++jobSeq;
  $("job-status").classList.remove("error");
  jobProgress("Clip job", 0, "Receiving source");
  const poll = async () => {
    if (seq !== jobSeq) return;
    let job;
    try {
      job = await api("GET", "/api/jobs/" + encodeURIComponent(jobId));
    } catch (err) {
      if (seq === jobSeq) jobFailed("AI job failed: " + errorText(err));
      return;
    }
    if (seq !== jobSeq) return;
    if (job.status === "done") {
      const clips = (job.result && Array.isArray(job.result.clips)) ? job.result.clips.length : 0;
      const warning = job.result && typeof job.result.warning === "string" ? job.result.warning : "";
      jobProgress("Clip job", 100, "Finished " + clips + " clips");
      await loadLibrary();
      location.hash = "#library";
      say($("library-message"), "Finished " + clips + " clips" + (warning ? ". " + warning : ""), warning ? "" : "good");
      return;
    }
    if (job.status === "error") {
      jobFailed("AI job failed: " + (job.message || "Unknown error"));
      return;
    }
    const percent = Math.max(0, Math.min(100, Math.round(Number(job.progress) || 0)));
    jobProgress("Clip job", percent, job.message || "Working…");
    jobTimer = setTimeout(poll, JOB_POLL_MS);
  };
  jobTimer = setTimeout(poll, 0);
}

export function clipOptions() {
  return {
    count: Number($("clip-count").value) || 5,
    min_seconds: Number($("clip-min").value) || 20,
    max_seconds: Number($("clip-max").value) || 60,
  };
}

async function createClips(event) {
  event.preventDefault();
  const button = $("create-clips");
  const file = $("upload-file").files[0];
  $("job-status").classList.remove("error");
  if (!file) {
    jobFailed("Choose a video file first.");
    return;
  }
  const form = new FormData();
  form.append("file", file, file.name);
  const options = clipOptions();
  for (const [key, value] of Object.entries(options)) form.append(key, String(value));
  form.append("framing", $("follow-speaker").checked ? "speaker" : "centre");
  await busy(button, async () => {
    jobSeq++;
    clearTimeout(jobTimer);
    jobProgress("Uploading " + file.name, 0, "Uploading your video…");
    try {
      const reply = await upload("/api/jobs", form, (percent) => jobProgress("Uploading " + file.name, percent, "Uploading your video…"));
      followJob(reply.job_id);
    } catch (err) {
      jobFailed(errorText(err));
    }
  });
  // The video engine may have gone missing meanwhile.
  $("create-clips").disabled = !state.mediaReady;
}

// -------------------------------------------------------------- library
const clipKey = (jobId, file) => jobId + "/" + file;
const clipUrl = (jobId, file) => "/api/jobs/" + encodeURIComponent(jobId) + "/files/" + encodeURIComponent(file);

export function libraryClip(jobId, file) {
  for (const job of state.library) {
    if (job.id !== jobId) continue;
    const clip = (job.clips || []).find((c) => c.file === file);
    if (clip) return clip;
  }
  return null;
}

export async function loadLibrary() {
  try {
    const jobs = await api("GET", "/api/library");
    state.library = Array.isArray(jobs) ? jobs : [];
  } catch (err) {
    say($("library-message"), errorText(err), "error");
    return;
  }
  const known = new Set();
  for (const job of state.library) for (const clip of job.clips || []) known.add(clipKey(job.id, clip.file));
  for (const key of [...state.selected]) if (!known.has(key)) state.selected.delete(key);
  renderLibrary();
}

function seconds(clip) {
  const length = Number(clip.end) - Number(clip.start);
  return Number.isFinite(length) ? Math.max(0, Math.round(length)) + "s" : "";
}

function clipCard(job, clip) {
  const key = clipKey(job.id, clip.file);
  const title = clip.title || clip.file;
  const scored = typeof clip.score === "number";
  const box = h("input", {
    type: "checkbox", class: "select-box", "aria-label": "Select " + title, checked: state.selected.has(key),
    onchange: (e) => {
      if (e.target.checked) state.selected.add(key);
      else state.selected.delete(key);
      updateSelection();
    },
  });
  const card = h("article", { class: "clip-card", dataset: { key } },
    h("div", { class: "clip-media" },
      h("video", { src: clipUrl(job.id, clip.file), controls: true, preload: "metadata", playsInline: true, "aria-label": "Clip: " + title }),
      box),
    h("div", { class: "clip-body" },
      h("div", { class: "clip-tags" },
        h("span", { class: "tag", text: scored ? Math.round(clip.score) + "/100 EDITORIAL SCORE" : "TRANSCRIPT EXCERPT" }),
        h("span", { class: "muted small", text: seconds(clip) })),
      h("h3", { class: "clip-title", text: title }),
      clip.reason ? h("p", { class: "clip-reason muted", text: clip.reason }) : null,
      h("div", { class: "card-actions" },
        h("a", { class: "chip-button", href: clipUrl(job.id, clip.file), download: clip.file, "aria-label": "Download MP4 of " + title, text: "↓ MP4" }),
        h("button", { type: "button", class: "chip-button", text: "Copy caption", onclick: (e) => copyCaption(e.currentTarget, clip) }),
        h("button", { type: "button", class: "chip-button primary", text: "↗ Publish", onclick: () => review.open([{ job_id: job.id, filename: clip.file }], title) }),
        h("button", { type: "button", class: "chip-button danger", text: "Delete", onclick: (e) => deleteClip(e.currentTarget, job.id, clip.file) }))));
  return card;
}

async function copyCaption(button, clip) {
  const text = clip.caption || clip.title || "";
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = "Copied";
    setTimeout(() => { button.textContent = "Copy caption"; }, 1500);
  } catch (_) {
    toast("The caption could not be copied. Select it in the review instead.");
  }
}

function renderLibrary() {
  const grid = $("library-grid");
  const cards = [];
  for (const job of state.library) for (const clip of job.clips || []) cards.push(clipCard(job, clip));
  if (!cards.length) {
    clear(grid, h("div", { class: "empty-state" },
      h("div", { class: "empty-mark", "aria-hidden": "true", text: "▶" }),
      h("h3", { text: "No clips yet" }),
      h("p", { class: "muted", text: "Create clips in the Studio and they appear here, ready to review and publish." }),
      h("div", { class: "empty-actions" }, h("a", { class: "button primary", href: "#create", text: "+ New source" }))));
  } else clear(grid, cards);
  updateSelection();
}

function updateSelection() {
  const count = state.selected.size;
  $("selected-count").textContent = count + " selected";
  $("publish-selected").disabled = count === 0;
}

function selectAll() {
  for (const job of state.library) for (const clip of job.clips || []) state.selected.add(clipKey(job.id, clip.file));
  renderLibrary();
}

function publishSelected() {
  const clips = [...state.selected].map((key) => {
    const at = key.indexOf("/");
    return { job_id: key.slice(0, at), filename: key.slice(at + 1) };
  });
  if (clips.length > MAX_BATCH) {
    say($("library-message"), "Select up to twenty clips per batch.", "error");
    return;
  }
  say($("library-message"), "");
  if (clips.length === 1) {
    const clip = libraryClip(clips[0].job_id, clips[0].filename);
    review.open(clips, clip ? clip.title : clips[0].filename);
  } else review.open(clips, clips.length + " clips");
}

/** Stops every playing video and lets go of its file, so it can be deleted. */
export function releaseVideos(root = document) {
  for (const video of root.querySelectorAll("video")) {
    video.pause();
    video.removeAttribute("src");
    video.load();
  }
}

async function deleteClip(button, jobId, file) {
  if (!(await ask("Delete this local clip and cancel its queued posts? Posts already online stay online.", "Delete"))) return;
  await busy(button, async () => {
    releaseVideos($("library-grid"));
    try {
      const reply = await api("DELETE", "/api/clips/" + encodeURIComponent(jobId) + "/" + encodeURIComponent(file), { confirm: true });
      state.selected.delete(clipKey(jobId, file));
      say($("library-message"), reply && reply.message ? reply.message : "", "good");
    } catch (err) {
      say($("library-message"), errorText(err), "error");
    }
  });
  await loadLibrary();
}

// ---------------------------------------------------------------- queue
function localTime(iso) {
  if (!iso || iso === "now") return "";
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? String(iso) : date.toLocaleString();
}

const PLATFORM_NAMES = { youtube: "YouTube", instagram: "Instagram", facebook: "Facebook", tiktok: "TikTok" };
export const platformName = (key) => PLATFORM_NAMES[key] || String(key || "");

function externalLink(url, text) {
  const href = webAddress(url);
  return href ? h("a", { href, target: "_blank", rel: "noopener noreferrer", class: "chip-button", text }) : null;
}

function queueItem(item) {
  const delivery = item.delivery && typeof item.delivery === "object" ? item.delivery : {};
  const lines = [];
  if (delivery.message) lines.push(h("p", { class: "queue-text", text: delivery.message }));
  if (delivery.visibility_note) lines.push(h("p", { class: "queue-text muted", text: delivery.visibility_note }));
  if (delivery.reason) lines.push(h("p", { class: "queue-text muted", text: delivery.reason }));
  if (item.error && item.error !== delivery.message) lines.push(h("p", { class: "queue-text error", text: item.error }));
  const copy = item.local_copy === "removed" ? "Local clip deleted · Storage freed"
    : item.local_copy === "pending_delivery" ? "Delivery copy kept until this post finishes." : "";
  const times = [];
  if (item.status === "approved") times.push("Scheduled for " + (item.scheduled_at === "now" ? "now" : localTime(item.scheduled_at)));
  else if (item.status === "submitted") times.push("Submitted " + localTime(item.created_at));
  if (delivery.checked_at) times.push("Last checked " + localTime(delivery.checked_at));
  const actions = item.platform === "youtube"
    ? [externalLink(delivery.studio_url, "Open in YouTube Studio"), externalLink(delivery.url, "Open video")].filter(Boolean)
    : [];
  if (item.status === "approved") {
    actions.push(h("button", { type: "button", class: "chip-button danger", text: "Cancel", onclick: (e) => cancelPost(e.currentTarget, item.id) }));
  }
  const stateClass = ["failed", "rejected", "unavailable", "needs_review"].includes(delivery.state) ? "bad"
    : delivery.verified ? "good" : "";
  return h("li", { class: "queue-item" },
    h("div", { class: "queue-head" },
      h("span", { class: "queue-platform", text: String(item.platform || "").toUpperCase() }),
      h("h3", { class: "queue-title", text: item.title || "" }),
      delivery.label ? h("span", { class: "stamp " + stateClass, text: delivery.label }) : null),
    lines,
    h("p", { class: "queue-meta" }, [copy, ...times].filter(Boolean).join(" · ")),
    actions.length ? h("div", { class: "card-actions" }, actions) : null);
}

let queueTimer = 0;
export async function loadQueue() {
  clearTimeout(queueTimer);
  queueTimer = setTimeout(() => { if (visible("queue")) loadQueue(); else loadQueueLater(); }, QUEUE_POLL_MS);
  let items;
  try {
    items = await api("GET", "/api/queue");
  } catch (err) {
    say($("queue-message"), errorText(err), "error");
    return;
  }
  items = Array.isArray(items) ? items : [];
  const list = $("queue-list");
  if (!items.length) {
    clear(list, h("li", { class: "empty-state" },
      h("h3", { text: "Nothing queued yet" }),
      h("p", { class: "muted", text: "Publish a clip from the Library; confirmed posts appear here with what each platform reports." })));
  } else clear(list, items.map(queueItem));
  const waiting = items.some((i) => i.status === "submitted" && i.delivery && !i.delivery.verified
    && ["accepted", "processing", "unchecked"].includes(i.delivery.state));
  if (waiting && Date.now() - state.queueRefreshedAt > REFRESH_AFTER_MS) refreshPublishing(false);
}

function loadQueueLater() {
  queueTimer = setTimeout(() => { if (visible("queue")) loadQueue(); else loadQueueLater(); }, QUEUE_POLL_MS);
}

async function refreshPublishing(reload = true) {
  state.queueRefreshedAt = Date.now();
  try {
    await api("POST", "/api/publishing/refresh");
  } catch (err) {
    say($("queue-message"), errorText(err), "error");
    return;
  }
  if (reload) await loadQueue();
  else loadQueue();
}

async function cancelPost(button, id) {
  await busy(button, async () => {
    try {
      await api("POST", "/api/queue/" + encodeURIComponent(id) + "/cancel");
      say($("queue-message"), "", "");
    } catch (err) {
      say($("queue-message"), errorText(err), "error");
    }
  });
  await loadQueue();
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
