// The meme studio: the request form, the running batch (remembered in this
// tab's storage so a reload keeps following it), the three results with
// votes, publishing and downloads, and the footage search.

import { $, h, busy, clear, errorText, say, webAddress } from "./dom.js";
import { api, upload } from "./api.js";
import * as review from "./post-assistant.js";

const POLL_MS = 1500;
const SITUATION_LIMIT = 500;
const RUNNING_KEY = "kelo.memes.job";
const MODES = [["picture", "Picture meme"], ["loop", "Reaction loop"], ["montage", "Chaos cut"]];
const LAYOUTS = [["reaction", "Over the reaction"], ["classic", "White caption header"]];

let built = false;
let seq = 0;
let timer = 0;

const fileUrl = (job, file) => "/api/jobs/" + encodeURIComponent(job) + "/files/" + encodeURIComponent(file);
const exportUrl = (job, file) => "/api/memes/export/" + encodeURIComponent(job) + "/" + encodeURIComponent(file);

function running() {
  try {
    return sessionStorage.getItem(RUNNING_KEY) || "";
  } catch (_) {
    return "";
  }
}

function remember(id) {
  try {
    if (id) sessionStorage.setItem(RUNNING_KEY, id);
    else sessionStorage.removeItem(RUNNING_KEY);
  } catch (_) { /* storage off: the batch is still shown while the page stays */ }
}

function radios(name, options, legend) {
  return h("fieldset", { class: "choice" },
    h("legend", { text: legend }),
    h("div", { class: "choice-row" }, options.map(([value, label], i) => h("label", { class: "choice-item" },
      h("input", { type: "radio", name, value, checked: i === 0 }), h("span", { text: label })))));
}

function build() {
  if (built) return;
  built = true;
  const situation = h("textarea", { id: "meme-situation", class: "text-input", maxLength: SITUATION_LIMIT, rows: 3, placeholder: "when the group chat goes silent after you send a voice note" });
  const counter = h("p", { class: "counter", id: "meme-counter", text: "0 / " + SITUATION_LIMIT });
  situation.addEventListener("input", () => { counter.textContent = situation.value.length + " / " + SITUATION_LIMIT; });
  clear($("memes-root"),
    h("div", { class: "create-grid" },
      h("form", { class: "panel stack", id: "meme-form", novalidate: true, onsubmit: generate },
        h("h3", { text: "Make a meme" }),
        radios("meme-mode", MODES, "Format"),
        h("label", { class: "field", for: "meme-situation" }, "Situation", situation),
        counter,
        h("label", { class: "field", for: "meme-media" }, "Pictures or clips (optional)",
          h("input", { id: "meme-media", type: "file", multiple: true, accept: ".png,.jpg,.jpeg,.webp,.gif,.mp4,.mov,.webm,.mkv" })),
        h("label", { class: "field", for: "meme-link" }, "Video link (optional)",
          h("input", { id: "meme-link", class: "text-input", type: "url", placeholder: "https://", autocomplete: "off" })),
        h("label", { class: "check" }, h("input", { type: "checkbox", id: "meme-permission" }), " I have permission to use these source files and audio."),
        radios("meme-layout", LAYOUTS, "Text placement"),
        h("div", { class: "actions" },
          h("button", { type: "submit", class: "button primary", id: "meme-generate", text: "Make three versions ↗" }),
          h("button", { type: "button", class: "button", id: "meme-scout", text: "Find footage", onclick: scout })),
        h("p", { id: "meme-message", class: "inline-message", role: "status", "aria-live": "polite", hidden: true })),
      h("div", { class: "panel" },
        h("h3", { text: "Footage" }),
        h("p", { class: "muted small", text: "Find Creative Commons footage for the situation, then use a link as the source." }),
        h("ul", { id: "meme-footage", class: "picks" },
          h("li", { class: "empty-line muted small", text: "Describe the situation, then choose Find footage." })))),
    h("div", { class: "panel job-panel", id: "meme-progress", hidden: true },
      h("div", { class: "bar", id: "meme-bar", role: "progressbar", "aria-label": "Meme batch", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0" }, h("span")),
      h("p", { id: "meme-status", class: "muted", role: "status", "aria-live": "polite" })),
    h("div", { id: "meme-results", class: "clip-grid" }));
}

/** Fills an empty situation with the project the desktop has open. */
export function prefill(text) {
  build();
  const field = $("meme-situation");
  if (field.value.trim() || !text) return;
  field.value = text.slice(0, SITUATION_LIMIT);
  field.dispatchEvent(new Event("input"));
}

const chosen = (name) => document.querySelector(`input[name="${name}"]:checked`)?.value || "";

async function generate(event) {
  event.preventDefault();
  const form = new FormData();
  form.append("mode", chosen("meme-mode") || "picture");
  form.append("topic", $("meme-situation").value.trim());
  form.append("layout", chosen("meme-layout") || "reaction");
  const link = $("meme-link").value.trim();
  if (link) form.append("source_url", link);
  if ($("meme-permission").checked) form.append("authorized", "true");
  for (const file of $("meme-media").files) form.append("media", file, file.name);
  await busy($("meme-generate"), async () => {
    say($("meme-message"), "");
    try {
      const reply = await upload("/api/memes/generate", form, (percent) => progress("Uploading sources… " + percent + "%", percent));
      remember(reply.id);
      follow(reply.id);
    } catch (err) {
      $("meme-progress").hidden = true;
      say($("meme-message"), errorText(err), "error");
    }
  });
}

function progress(text, percent) {
  $("meme-progress").hidden = false;
  const bar = $("meme-bar");
  bar.setAttribute("aria-valuenow", String(percent));
  bar.firstElementChild.style.width = Math.max(0, Math.min(100, percent)) + "%";
  $("meme-status").textContent = text;
}

function follow(id) {
  clearTimeout(timer);
  const mine = ++seq;
  const poll = async () => {
    if (mine !== seq) return;
    let job;
    try {
      job = await api("GET", "/api/memes/jobs/" + encodeURIComponent(id));
    } catch (err) {
      if (mine !== seq) return;
      remember("");
      $("meme-progress").hidden = true;
      say($("meme-message"), errorText(err), "error");
      return;
    }
    if (mine !== seq) return;
    if (job.status === "working") {
      progress(job.message || "Making your memes…", Number(job.progress) || 0);
      timer = setTimeout(poll, POLL_MS);
      return;
    }
    remember("");
    $("meme-progress").hidden = true;
    if (job.status === "error") say($("meme-message"), job.message || "The batch failed.", "error");
    showResults(job);
  };
  poll();
}

function showResults(job) {
  const clips = Array.isArray(job.clips) ? job.clips : [];
  const grid = $("meme-results");
  if (!clips.length) {
    clear(grid);
    return;
  }
  clear(grid, clips.map((clip) => memeCard(job.id, clip)));
}

function memeCard(jobId, clip) {
  const base = String(clip.file || "").replace(/\.mp4$/, "");
  const title = clip.title || clip.hook || clip.file;
  const vote = h("p", { class: "muted small", role: "status", "aria-live": "polite" });
  const voteButton = (value, label) => h("button", { type: "button", class: "chip-button", text: label, onclick: (e) => sendVote(e.currentTarget, jobId, clip.file, value, vote) });
  const downloads = [
    h("a", { class: "chip-button", href: fileUrl(jobId, clip.file), download: clip.file, text: "MP4" }),
    h("a", { class: "chip-button", href: exportUrl(jobId, base + ".png"), download: base + ".png", text: "PNG" }),
  ];
  if (clip.meme_mode === "loop") downloads.push(h("a", { class: "chip-button", href: exportUrl(jobId, base + ".gif"), download: base + ".gif", text: "GIF" }));
  return h("article", { class: "clip-card" },
    h("div", { class: "clip-media" },
      h("video", { src: fileUrl(jobId, clip.file), controls: true, preload: "metadata", playsInline: true, loop: true, "aria-label": "Meme: " + title })),
    h("div", { class: "clip-body" },
      h("div", { class: "clip-tags" }, h("span", { class: "tag", text: (clip.music || "MEME").toUpperCase() })),
      h("h3", { class: "clip-title", text: title }),
      clip.reason ? h("p", { class: "clip-reason muted", text: clip.reason }) : null,
      clip.source_credit ? h("p", { class: "muted small", text: clip.source_credit }) : null,
      h("div", { class: "card-actions" },
        voteButton("keep", "Keep"), voteButton("pass", "Pass"),
        h("button", { type: "button", class: "chip-button primary", text: "Publish ↗", onclick: () => review.open([{ job_id: jobId, filename: clip.file }], title) }),
        downloads),
      vote));
}

async function sendVote(button, jobId, file, value, out) {
  await busy(button, async () => {
    try {
      await api("POST", "/api/memes/feedback", { job_id: jobId, filename: file, vote: value });
      out.textContent = value === "keep" ? "Kept. Future ideas lean this way." : "Passed. Future ideas avoid this.";
    } catch (err) {
      out.textContent = errorText(err);
    }
  });
}

async function scout() {
  await busy($("meme-scout"), async () => {
    const list = $("meme-footage");
    clear(list, h("li", { class: "muted small", text: "Searching…" }));
    try {
      const reply = await api("POST", "/api/memes/scout", { query: $("meme-situation").value.trim() });
      const results = Array.isArray(reply.results) ? reply.results.filter((r) => r && webAddress(r.url)) : [];
      if (!results.length) {
        clear(list, h("li", { class: "muted small", text: "No footage found. Try another situation." }));
        return;
      }
      clear(list, results.map((r) => h("li", { class: "pick" },
        h("h4", { class: "pick-title", text: r.title || r.url || "" }),
        h("p", { class: "muted small" }, [r.creator, r.license].filter(Boolean).join(" · ")),
        h("div", { class: "card-actions" },
          h("a", { class: "chip-button", href: r.url, target: "_blank", rel: "noopener noreferrer", text: "Review footage" }),
          h("button", { type: "button", class: "chip-button primary", text: "Use link", onclick: () => {
            $("meme-link").value = r.url;
            $("meme-permission").checked = false;
            $("meme-link").focus();
          } })))));
    } catch (err) {
      clear(list, h("li", { class: "error-text", text: errorText(err) }));
    }
  });
}

export function init() {}

export async function shown() {
  build();
  const id = running();
  if (id) {
    follow(id);
    return;
  }
  try {
    showResults(await api("GET", "/api/memes/recent"));
  } catch (err) {
    say($("meme-message"), errorText(err), "error");
  }
}
