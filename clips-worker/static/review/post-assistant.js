// The publishing review: prepares one clip (or a batch) for every connected
// channel, follows the preparation, shows the exact prepared posts, asks for
// each platform's choices (review-choices.js), and queues them once the
// person has made them and given the consents the worker asks for.
//
// Every review has its own sequence number; polling of a review that was
// closed or restarted stops and its late answers are dropped.

import { $, h, busy, clear, errorText, platformName, sheetHead, toast } from "./dom.js";
import { api } from "./api.js";
import { releaseVideos, loadLibrary } from "./library.js";
import { loadQueue } from "./queue.js";
import { choiceBlocks } from "./review-choices.js";

const POLL_MS = 1500;
const NOT_CONFIRMED = "Submission could not be confirmed. Check Publishing before trying again.";

let seq = 0;
let timer = 0;
let current = null; // { seq, clips, title, key, pkg }

const dialog = () => $("review-dialog");

function timeZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch (_) {
    return "UTC";
  }
}

function stop() {
  seq++;
  clearTimeout(timer);
  current = null;
}

export function init() {
  dialog().addEventListener("close", () => {
    releaseVideos(dialog());
    stop();
  });
}

/** Opens the review for these clips ({job_id, filename}); the title names them. */
export function open(clips, title) {
  stop();
  const review = { seq: seq, clips: clips.slice(), title: title || "", key: "", pkg: null };
  current = review;
  layout(review);
  if (!dialog().open) dialog().showModal();
  prepare(review);
  return review;
}

function layout(review) {
  const several = review.clips.length > 1;
  clear(dialog(),
    h("div", { class: "sheet-body" },
      sheetHead(dialog(), "review-heading", several ? "Publish " + review.clips.length + " clips" : "Publish this clip", "PUBLISHING REVIEW"),
      h("div", { class: "dialog-body", id: "review-body" },
        h("p", { class: "muted", id: "review-title", text: review.title }),
        h("div", { id: "review-state" }))));
}

function progress(text, percent) {
  clear($("review-state"),
    h("div", { class: "bar", role: "progressbar", "aria-label": "Preparation", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(percent) },
      barFill(percent)),
    h("p", { class: "muted", role: "status", "aria-live": "polite", id: "review-progress", text }));
}

function barFill(percent) {
  const fill = h("span");
  fill.style.width = Math.max(0, Math.min(100, percent)) + "%";
  return fill;
}

function failed(review, text, retry = true) {
  clear($("review-state"),
    h("p", { class: "error-box", role: "alert", id: "review-error", text }),
    h("div", { class: "dialog-foot" },
      h("button", { type: "button", class: "button ghost", text: "Close", onclick: () => dialog().close() }),
      retry ? h("button", { type: "button", class: "button primary", id: "review-retry", text: "Try again", onclick: () => restart(review) }) : null));
}

function restart(review) {
  if (review !== current) return;
  open(review.clips, review.title);
}

async function prepare(review) {
  progress(review.clips.length > 1 ? "Preparing your batch…" : "Preparing your posts…", 2);
  let reply;
  try {
    reply = review.clips.length > 1
      ? await api("POST", "/api/publishing/prepare-batch", { clips: review.clips, timezone: timeZone() })
      : await api("POST", "/api/publishing/prepare", { ...review.clips[0], timezone: timeZone() });
  } catch (err) {
    if (review.seq === seq) failed(review, errorText(err));
    return;
  }
  if (review.seq !== seq) return;
  review.key = reply.id;
  poll(review);
}

async function poll(review) {
  if (review.seq !== seq) return;
  let pkg;
  try {
    pkg = await api("GET", "/api/publishing/packages/" + encodeURIComponent(review.key));
  } catch (err) {
    if (review.seq === seq) failed(review, errorText(err));
    return;
  }
  if (review.seq !== seq) return;
  review.pkg = pkg;
  if (pkg.status === "ready") ready(review);
  else if (pkg.status === "error") failed(review, pkg.message || "Preparation failed.");
  else if (pkg.status === "queued") failed(review, "This review was already submitted. Check Publishing.", false);
  else {
    progress(pkg.message || "Preparing…", Number(pkg.progress) || 0);
    timer = setTimeout(() => poll(review), POLL_MS);
  }
}

function when(post) {
  if (!post.scheduled_at) return "Post now";
  const date = new Date(post.scheduled_at);
  return Number.isNaN(date.getTime()) ? String(post.scheduled_at) : date.toLocaleString();
}

function exportUrl(review, post, kind) {
  const key = post.package_id || review.key;
  return "/api/publishing/packages/" + encodeURIComponent(key) + "/" + encodeURIComponent(post.platform) + "/" + kind;
}

function preparedPost(review, post) {
  const length = Number(post.duration);
  return h("li", { class: "prepared" },
    h("video", { src: exportUrl(review, post, "video"), poster: exportUrl(review, post, "cover"), controls: true, preload: "none", playsInline: true, "aria-label": platformName(post.platform) + " export" }),
    h("div", { class: "prepared-text" },
      h("p", { class: "queue-platform", text: platformName(post.platform).toUpperCase() + (post.clip_title ? " · " + post.clip_title : "") }),
      h("h4", { text: post.title || "" }),
      h("p", { class: "prepared-caption", text: post.caption || "" }),
      Number.isFinite(length) && length > 0 ? h("p", { class: "muted small", text: Math.round(length) + " seconds" }) : null));
}

function ready(review) {
  const posts = Array.isArray(review.pkg.posts) ? review.pkg.posts : [];
  const several = review.clips.length > 1;
  const consent = h("input", { type: "checkbox", id: "review-consent" });
  const label = several
    ? "Confirm " + posts.length + " posts"
    : "Confirm " + posts.length + " channel" + (posts.length === 1 ? "" : "s");
  const confirm = h("button", { type: "button", class: "button primary", id: "review-confirm", text: label, disabled: true });
  // Confirmation waits for the consent and every choice (TikTok's privacy has no default).
  let choices = null;
  const gate = () => { confirm.disabled = !(consent.checked && choices !== null && choices.ready()); };
  choices = choiceBlocks(posts, gate);
  consent.addEventListener("change", gate);
  const message = h("p", { id: "review-message", role: "alert", hidden: true });
  const retry = h("button", { type: "button", class: "button", id: "review-retry", text: "Try again", hidden: true, onclick: () => restart(review) });
  confirm.addEventListener("click", () => submit(review, confirm, choices, message, retry));
  const channels = posts.map((post) => h("li", { class: "channel" },
    h("span", { class: "channel-name", text: platformName(post.platform) }),
    h("span", { class: "channel-account", text: post.account || "" }),
    h("span", { class: "channel-time", text: when(post) })));
  clear($("review-state"),
    h("p", { class: "good-text", text: review.pkg.message || "" }),
    h("ul", { class: "channels", "aria-label": "Channels" }, channels),
    h("details", { class: "prepared-posts" },
      h("summary", { text: "See the prepared posts" }),
      h("ul", { class: "prepared-list" }, posts.map((p) => preparedPost(review, p)))),
    choices.elements,
    // The consents and the confirmation stay in view while the posts scroll.
    h("div", { class: "confirm-area" },
      h("label", { class: "check" }, consent, " ",
        several
          ? "I have permission to share these " + review.clips.length + " clips and authorize these prepared versions on my connected channels."
          : "I have permission to share this clip and authorize these prepared versions on my connected channels."),
      message,
      h("div", { class: "dialog-foot" },
        h("button", { type: "button", class: "button ghost", text: "Close", onclick: () => dialog().close() }),
        retry, confirm)));
}

async function submit(review, button, choices, message, retry) {
  await busy(button, async () => {
    message.hidden = true;
    let reply;
    try {
      reply = await api("POST", "/api/publishing/packages/" + encodeURIComponent(review.key) + "/submit", {
        confirm: true, choices: choices.value(),
      });
    } catch (err) {
      if (review.seq !== seq) return;
      const refused = err.status >= 400 && err.status < 500;
      message.textContent = refused ? "Nothing was queued. " + errorText(err) : NOT_CONFIRMED;
      message.className = "error-box";
      message.hidden = false;
      retry.hidden = !refused;
      return;
    }
    if (review.seq !== seq) return;
    dialog().close();
    toast(reply && reply.note ? reply.note : "Queued.");
    location.hash = "#queue";
    loadLibrary();
    loadQueue();
  });
  // A refused confirmation stays refused until the review is prepared again.
  if (!retry.hidden) button.disabled = true;
}
