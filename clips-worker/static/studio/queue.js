// The publishing queue: posts waiting, sent and confirmed, with what each
// platform reports, refreshed while the queue is in view.
import { $, busy, clear, errorText, h, say, webAddress } from "./dom.js";
import { api } from "./api.js";
import { state, visible } from "./page.js";

const QUEUE_POLL_MS = 25000;
const REFRESH_AFTER_MS = 30000;

function localTime(iso) {
  if (!iso || iso === "now") return "";
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? String(iso) : date.toLocaleString();
}

function externalLink(url, text) {
  const href = webAddress(url);
  return href ? h("a", { href, target: "_blank", rel: "noopener noreferrer", class: "chip-button", text }) : null;
}

function queueItem(item) {
  const delivery = item.delivery && typeof item.delivery === "object" ? item.delivery : {};
  const lines = [];
  if (delivery.message) lines.push(h("p", { class: "queue-text", text: delivery.message }));
  if (delivery.visibility_note) lines.push(h("p", { class: delivery.privacy_locked ? "queue-text error" : "queue-text muted", text: delivery.visibility_note }));
  if (delivery.reason) lines.push(h("p", { class: "queue-text muted", text: delivery.reason }));
  if (item.error && item.error !== delivery.message) lines.push(h("p", { class: "queue-text error", text: item.error }));
  const copy = item.local_copy === "removed" ? "Local clip deleted · Storage freed"
    : item.local_copy === "pending_delivery" ? "Delivery copy kept until this post finishes." : "";
  const times = [];
  if (item.status === "approved") times.push("Scheduled for " + (item.scheduled_at === "now" ? "now" : localTime(item.scheduled_at)));
  else if (item.status === "submitted") times.push("Submitted " + localTime(item.created_at));
  if (delivery.checked_at) times.push("Last checked " + localTime(delivery.checked_at));
  if (delivery.state === "scheduled_on_platform" && delivery.publish_at) times.push("Goes public " + localTime(delivery.publish_at));
  // The privacy the person chose, and what the platform applied when it was stricter.
  if (item.privacy && delivery.privacy_locked && delivery.applied_privacy) {
    times.push("Privacy asked: " + item.privacy + " · Applied by YouTube: " + delivery.applied_privacy);
  } else if (item.privacy) times.push("Privacy: " + item.privacy);
  const actions = item.platform === "youtube"
    ? [externalLink(delivery.studio_url, "Open in YouTube Studio"), externalLink(delivery.url, "Open video")].filter(Boolean)
    : [];
  if (item.status === "approved") {
    actions.push(h("button", { type: "button", class: "chip-button danger", text: "Cancel", onclick: (e) => cancelPost(e.currentTarget, item.id) }));
  }
  const stateClass = ["failed", "rejected", "unavailable", "needs_review"].includes(delivery.state) || delivery.privacy_locked ? "bad"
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

export async function refreshPublishing(reload = true) {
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
