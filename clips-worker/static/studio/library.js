// Clip jobs and the library: creating clips from a video, following a job
// as it runs, and the clips ready to review, publish or delete.
import { $, ask, busy, clear, errorText, h, say, toast } from "./dom.js";
import { api, upload } from "./api.js";
import { state } from "./page.js";

const JOB_POLL_MS = 1800;
const MAX_BATCH = 20;

// Opens the publishing review for clips; the page wires it in at start.
let publish = () => {};
export function onPublish(fn) {
  publish = fn;
}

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

export async function createClips(event) {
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
        h("button", { type: "button", class: "chip-button primary", text: "↗ Publish", onclick: () => publish([{ job_id: job.id, filename: clip.file }], title) }),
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

export function selectAll() {
  for (const job of state.library) for (const clip of job.clips || []) state.selected.add(clipKey(job.id, clip.file));
  renderLibrary();
}

export function publishSelected() {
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
    publish(clips, clip ? clip.title : clips[0].filename);
  } else publish(clips, clips.length + " clips");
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
