// The daily plan: the plan form, the newest batch, and the approval of a
// suggested source for the accounts listed. Reloaded every 20 seconds while
// the section is shown.

import { $, h, busy, clear, errorText, say, platformName, webAddress } from "./dom.js";
import { api } from "./api.js";
import { visible } from "./page.js";

const POLL_MS = 20000;
const WORKER_DEFAULT_ZONE = "America/Los_Angeles";
const CONSENT = "I have permission to reuse this footage and authorize KELO to prepare and publicly publish this batch to the accounts listed above.";
const PROVIDERS = [["youtube", "YouTube"], ["twitch", "Twitch games & clips"], ["movies", "Movies"]];
const STATUS_NAMES = {
  finding: "Finding", pending: "Waiting for you", error: "Stopped", skipped: "Skipped",
  generating: "Creating clips", preparing: "Preparing posts", queued: "Queued", review: "Check Library and Publishing",
};

let built = false;
let timer = 0;
let seq = 0;

function browserZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch (_) {
    return "UTC";
  }
}

function build() {
  if (built) return;
  built = true;
  clear($("daily-root"),
    h("div", { class: "create-grid" },
      h("form", { class: "panel stack", id: "daily-form", novalidate: true, onsubmit: save },
        h("h3", { text: "Your plan" }),
        h("label", { class: "check" }, h("input", { type: "checkbox", id: "daily-enabled" }), " Find one source each day"),
        h("div", { class: "field-row" },
          h("label", { class: "field", for: "daily-count" }, "Clips per connected account",
            h("input", { id: "daily-count", class: "text-input", type: "number", min: "1", max: "12", value: "10" })),
          h("label", { class: "field", for: "daily-at" }, "Time",
            h("input", { id: "daily-at", class: "text-input", type: "time", value: "09:00" }))),
        h("div", { class: "field-row" },
          h("label", { class: "field", for: "daily-provider" }, "Source",
            h("select", { id: "daily-provider", class: "text-input" }, PROVIDERS.map(([value, label]) => h("option", { value, text: label })))),
          h("label", { class: "field", for: "daily-query" }, "Topic",
            h("input", { id: "daily-query", class: "text-input", type: "text", maxLength: 120, value: "storytelling" }))),
        h("label", { class: "field", for: "daily-zone" }, "Time zone",
          h("input", { id: "daily-zone", class: "text-input", type: "text", value: browserZone(), autocomplete: "off" })),
        h("div", { class: "actions" },
          h("button", { type: "submit", class: "button primary", id: "daily-save", text: "Save daily plan" }),
          h("button", { type: "button", class: "button", id: "daily-find", text: "Find today’s source", onclick: find })),
        h("p", { id: "daily-message", class: "inline-message", role: "status", "aria-live": "polite", hidden: true })),
      h("div", { class: "panel", id: "daily-batch" })));
  renderBatch({ batches: [], accounts: {} });
}

function fill(settings) {
  if (!settings || typeof settings !== "object") return;
  const form = $("daily-form");
  if (form.contains(document.activeElement) && document.activeElement !== $("daily-save")) return;
  $("daily-enabled").checked = settings.enabled === true;
  if (settings.count) $("daily-count").value = String(settings.count);
  if (settings.at) $("daily-at").value = settings.at;
  if (settings.provider) $("daily-provider").value = settings.provider;
  if (typeof settings.query === "string") $("daily-query").value = settings.query;
  // A plan never saved carries the worker's default zone; the browser's own is the better guess.
  const unsaved = settings.enabled !== true && settings.timezone === WORKER_DEFAULT_ZONE;
  if (settings.timezone) $("daily-zone").value = unsaved ? browserZone() : settings.timezone;
}

function renderBatch(reply) {
  const panel = $("daily-batch");
  const batch = Array.isArray(reply.batches) && reply.batches.length ? reply.batches[0] : null;
  const accounts = reply.accounts && typeof reply.accounts === "object" ? reply.accounts : {};
  if (!batch) {
    clear(panel, h("h3", { text: "Today" }),
      h("p", { class: "muted", text: "No source suggested yet. Save and enable your plan, then find today’s source." }));
    return;
  }
  const source = batch.source && typeof batch.source === "object" ? batch.source : null;
  const parts = [
    h("div", { class: "batch-head" },
      h("h3", { text: batch.day || "Today" }),
      h("span", { class: "tag " + (batch.status === "error" || batch.status === "review" ? "warn" : batch.status === "queued" ? "ready" : ""), text: STATUS_NAMES[batch.status] || batch.status || "" })),
    batch.message ? h("p", { class: batch.status === "error" || batch.status === "review" ? "warn-text" : "muted", text: batch.message }) : null,
  ];
  if (source && webAddress(source.url)) {
    parts.push(h("div", { class: "pick" },
      h("h4", { class: "pick-title", text: source.title || source.url }),
      h("p", { class: "muted small" }, [source.creator, typeof source.score === "number" ? Math.round(source.score) + "/100" : ""].filter(Boolean).join(" · ")),
      h("a", { class: "chip-button", href: source.url, target: "_blank", rel: "noopener noreferrer", text: "Open source" })));
  }
  if (batch.status === "pending") parts.push(approval(batch, accounts));
  clear(panel, parts);
}

function approval(batch, accounts) {
  const names = Object.keys(accounts);
  const tiktok = names.includes("tiktok");
  const consent = h("input", { type: "checkbox", id: "daily-consent", disabled: tiktok || !names.length });
  const approve = h("button", { type: "button", class: "button primary", id: "daily-approve", text: "Approve source & run batch", disabled: true });
  const skip = h("button", { type: "button", class: "button ghost", id: "daily-skip", text: "Skip this source" });
  const out = h("p", { id: "daily-approval-message", class: "inline-message", role: "alert", hidden: true });
  consent.addEventListener("change", () => { approve.disabled = !consent.checked || tiktok || !names.length; });
  approve.addEventListener("click", () => act(approve, "/api/daily/" + encodeURIComponent(batch.day) + "/approve",
    { revision: batch.revision, authorized: true, publish: true, accounts }, out));
  skip.addEventListener("click", () => act(skip, "/api/daily/" + encodeURIComponent(batch.day) + "/skip", undefined, out));
  return h("div", { class: "approval" },
    h("p", { class: "overline", text: "ACCOUNTS" }),
    names.length
      ? h("ul", { class: "plain-list" }, names.map((key) => h("li", {}, h("strong", { text: platformName(key) }), " · " + String(accounts[key]))))
      : h("p", { class: "warn-text", text: "Connect an account first." }),
    tiktok ? h("p", { class: "warn-text", text: "TikTok needs a fresh individual post review. Use Library publishing for this account; daily unattended posting is unavailable." }) : null,
    h("label", { class: "check" }, consent, " " + CONSENT),
    h("div", { class: "actions" }, approve, skip),
    out);
}

async function act(button, path, body, out) {
  await busy(button, async () => {
    try {
      await api("POST", path, body);
    } catch (err) {
      say(out, errorText(err), "error");
      return;
    }
    await load();
  });
}

async function load() {
  clearTimeout(timer);
  const mine = ++seq;
  timer = setTimeout(tick, POLL_MS);
  let reply;
  try {
    reply = await api("GET", "/api/daily");
  } catch (err) {
    if (mine === seq) say($("daily-message"), errorText(err), "error");
    return;
  }
  if (mine !== seq) return;
  fill(reply.settings);
  renderBatch(reply);
}

function tick() {
  if (visible("daily")) load();
  else timer = setTimeout(tick, POLL_MS);
}

function planBody() {
  return {
    enabled: $("daily-enabled").checked,
    count: Number($("daily-count").value) || 10,
    at: $("daily-at").value,
    provider: $("daily-provider").value,
    query: $("daily-query").value.trim(),
    timezone: $("daily-zone").value.trim() || browserZone(),
  };
}

async function save(event) {
  event.preventDefault();
  await busy($("daily-save"), async () => {
    try {
      fill(await api("POST", "/api/daily/settings", planBody()));
      say($("daily-message"), "Daily plan saved.", "good");
    } catch (err) {
      say($("daily-message"), errorText(err), "error");
    }
  });
}

async function find() {
  await busy($("daily-find"), async () => {
    say($("daily-message"), "Finding one source for your approval…");
    try {
      const reply = await api("POST", "/api/daily/find");
      seq++;
      fill(reply.settings);
      renderBatch(reply);
      say($("daily-message"), "");
    } catch (err) {
      say($("daily-message"), errorText(err), "error");
    }
  });
}

export function init() {}

export function shown() {
  build();
  load();
}
