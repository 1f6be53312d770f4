// Drafts the assistant prepared: the "Ready for your review" card of the
// publishing section and the review of one draft. A post draft opens the
// publishing review of its clip; a YouTube edit draft opens its own dialog.

import { $, h, busy, clear, errorText, platformName, sheetHead, say, toast } from "./dom.js";
import { api } from "./api.js";
import { loadLibrary, libraryClip } from "./library.js";
import { loadQueue } from "./queue.js";
import * as review from "./post-assistant.js";

const OPEN = ["draft", "review_required"];
const DRAFT_ID = /^[0-9a-f]{20}$/;
const GONE = "This clip is no longer available for publishing.";
const EDIT_CONSENT = "I reviewed this exact account, text and schedule, have permission to use this content, and authorize this submission.";

const dialog = () => $("draft-dialog");
let editSeq = 0;

export function init() {
  dialog().addEventListener("close", () => { editSeq++; });
}

export async function load() {
  let list;
  try {
    list = await api("GET", "/api/drafts");
  } catch (err) {
    say($("queue-message"), errorText(err), "error");
    return;
  }
  const waiting = (Array.isArray(list) ? list : []).filter((d) => d && OPEN.includes(d.status));
  $("drafts-card").hidden = !waiting.length;
  clear($("drafts-list"), waiting.map((d) => h("li", { class: "draft-row" },
    h("span", { class: "queue-platform", text: platformName(d.platform).toUpperCase() }),
    h("span", { class: "draft-title", text: d.title || "" }),
    h("span", { class: "muted small", text: d.target === "youtube_edit" ? "Edit of a published video" : d.account || "" }),
    h("button", { type: "button", class: "chip-button primary", text: "Review", "aria-label": "Review " + (d.title || "draft"), onclick: () => open(d.id) }))));
}

/** Opens the review of a draft; true once its review is shown. */
export async function open(id) {
  if (!DRAFT_ID.test(id)) return false;
  let draft;
  try {
    draft = await api("GET", "/api/drafts/" + id);
  } catch (err) {
    toast(errorText(err));
    return false;
  }
  if (draft.target === "youtube_edit") {
    showEdit(draft);
    return true;
  }
  await loadLibrary();
  const clip = libraryClip(draft.job_id, draft.filename);
  if (!clip) {
    showGone(draft);
    return true;
  }
  review.open([{ job_id: draft.job_id, filename: draft.filename }], draft.title || clip.title || draft.filename);
  return true;
}

function showGone(draft) {
  clear(dialog(),
    h("div", { class: "sheet-body" },
      sheetHead(dialog(), "draft-heading", draft.title || "Post draft", "DRAFT REVIEW"),
      h("div", { class: "dialog-body" }, h("p", { class: "error-box", role: "alert", text: GONE })),
      h("div", { class: "dialog-foot" }, h("button", { type: "button", class: "button", text: "Close", onclick: () => dialog().close() }))));
  if (!dialog().open) dialog().showModal();
}

function textBlock(label, value) {
  return h("div", { class: "compare-block" }, h("p", { class: "overline", text: label }), h("p", { class: "compare-text", text: value || "" }));
}

function showEdit(draft) {
  const seq = ++editSeq;
  const consent = h("input", { type: "checkbox", id: "draft-consent" });
  const confirm = h("button", { type: "button", class: "button primary", id: "draft-confirm", text: "Confirm update", disabled: true });
  const message = h("p", { id: "draft-message", class: "error-box", role: "alert", hidden: true });
  consent.addEventListener("change", () => { confirm.disabled = !consent.checked; });
  confirm.addEventListener("click", () => submitEdit(seq, draft, confirm, message));
  clear(dialog(),
    h("div", { class: "sheet-body" },
      sheetHead(dialog(), "draft-heading", "Update a published YouTube video", "DRAFT REVIEW"),
      h("div", { class: "dialog-body" },
        h("p", { class: "muted", text: "Account: " + (draft.account || platformName(draft.platform)) }),
        h("div", { class: "compare" },
          h("div", { class: "compare-col" }, h("h3", { text: "Published now" }),
            textBlock("TITLE", draft.before_title), textBlock("DESCRIPTION", draft.before_caption)),
          h("div", { class: "compare-col" }, h("h3", { text: "Prepared" }),
            textBlock("TITLE", draft.title), textBlock("DESCRIPTION", draft.caption))),
        h("label", { class: "check" }, consent, " " + EDIT_CONSENT),
        message),
      h("div", { class: "dialog-foot" },
        h("button", { type: "button", class: "button ghost", text: "Close", onclick: () => dialog().close() }),
        confirm)));
  if (!dialog().open) dialog().showModal();
}

async function submitEdit(seq, draft, button, message) {
  await busy(button, async () => {
    try {
      await api("POST", "/api/drafts/" + draft.id + "/submit", { confirm: true, revision: draft.revision });
    } catch (err) {
      if (seq !== editSeq) return;
      // The draft may have changed meanwhile: show the refusal over the current draft.
      const text = errorText(err);
      try {
        const fresh = await api("GET", "/api/drafts/" + draft.id);
        if (seq !== editSeq) return;
        showEdit(fresh);
      } catch (_) { /* keep the draft as shown */ }
      const shown = $("draft-message");
      shown.textContent = text;
      shown.hidden = false;
      return;
    }
    if (seq !== editSeq) return;
    dialog().close();
    toast("The update was submitted.");
    load();
    loadQueue();
  });
}
