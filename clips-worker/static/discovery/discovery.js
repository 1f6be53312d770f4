// Source discovery in the studio section: the saved pattern, the latest
// picks (reloaded every minute while the section is shown), and the import
// of one video link into a clip job.

import { $, h, busy, clear, say, errorText, webAddress } from "./dom.js";
import { api } from "./api.js";
import { visible } from "./page.js";
import { followJob, clipOptions } from "./library.js";

const PICKS_POLL_MS = 60000;
const PROVIDERS = [["youtube", "YouTube"], ["twitch", "Twitch games & clips"], ["movies", "Movies"]];

let picksTimer = 0;
let form = null;

export function focusLink() {
  const field = $("link-url");
  field.scrollIntoView({ block: "center" });
  field.focus();
}

function useSource(url) {
  $("link-url").value = url;
  // The permission is the person's own statement about this exact link.
  $("link-permission").checked = false;
  focusLink();
}

async function importLink(event) {
  event.preventDefault();
  const button = $("link-import");
  const url = $("link-url").value.trim();
  const message = $("job-status");
  await busy(button, async () => {
    try {
      const reply = await api("POST", "/api/sources/import", {
        url, authorized: $("link-permission").checked, ...clipOptions(),
      });
      followJob(reply.job_id);
    } catch (err) {
      $("job-panel").hidden = false;
      $("job-title").textContent = "Video link";
      message.classList.add("error");
      message.textContent = errorText(err);
    }
  });
}

function pick(item) {
  const score = typeof item.score === "number" ? Math.round(item.score) + "/100" : "Not scored";
  return h("li", { class: "pick" },
    h("div", { class: "pick-head" },
      h("h4", { class: "pick-title", text: item.title || item.url || "" }),
      h("span", { class: "tag", text: score })),
    h("p", { class: "muted small pick-meta" }, [item.creator, item.confidence ? "Confidence: " + item.confidence : ""].filter(Boolean).join(" · ")),
    item.reason ? h("p", { class: "pick-reason", text: item.reason }) : null,
    h("div", { class: "card-actions" },
      h("a", { class: "chip-button", href: item.url, target: "_blank", rel: "noopener noreferrer", text: "Review source" }),
      h("button", { type: "button", class: "chip-button primary", text: "Use source", onclick: () => useSource(item.url) })));
}

function renderPicks(results) {
  const list = $("picks");
  const items = results && Array.isArray(results.items) ? results.items.filter((i) => i && webAddress(i.url)) : [];
  if (!items.length) {
    clear(list, h("li", { class: "empty-line muted", text: "No picks yet. Save a pattern to find sources." }));
    return;
  }
  clear(list, items.map(pick));
}

function renderSettings(settings) {
  if (!settings || typeof settings !== "object") return;
  if (typeof settings.provider === "string") $("discovery-provider").value = settings.provider;
  if (typeof settings.query === "string" && document.activeElement !== $("discovery-topic")) $("discovery-topic").value = settings.query;
  $("discovery-enabled").checked = settings.enabled === true;
  $("twitch-fields").hidden = $("discovery-provider").value !== "twitch";
  $("twitch-saved").hidden = settings.twitch_configured !== true;
  const note = settings.pattern && typeof settings.pattern.note === "string" ? settings.pattern.note : "";
  say($("pattern-note"), note);
}

async function load() {
  clearTimeout(picksTimer);
  picksTimer = setTimeout(() => { if (visible("create")) load(); else waitVisible(); }, PICKS_POLL_MS);
  try {
    const overview = await api("GET", "/api/discovery");
    renderSettings(overview.settings);
    renderPicks(overview.results);
  } catch (err) {
    say($("discovery-message"), errorText(err), "error");
  }
}

function waitVisible() {
  picksTimer = setTimeout(() => { if (visible("create")) load(); else waitVisible(); }, PICKS_POLL_MS);
}

async function saveAndScan(event) {
  event.preventDefault();
  const body = {
    provider: $("discovery-provider").value,
    query: $("discovery-topic").value.trim(),
    enabled: $("discovery-enabled").checked,
  };
  const id = $("twitch-id").value.trim();
  const secret = $("twitch-secret").value.trim();
  if (body.provider === "twitch" && id) body.client_id = id;
  if (body.provider === "twitch" && secret) body.client_secret = secret;
  await busy($("discovery-save"), async () => {
    say($("discovery-message"), "Finding picks…");
    try {
      renderSettings(await api("POST", "/api/discovery/settings", body));
      $("twitch-secret").value = "";
      const results = await api("POST", "/api/discovery/scan");
      renderPicks(results);
      say($("discovery-message"), "");
    } catch (err) {
      say($("discovery-message"), errorText(err), "error");
    }
  });
}

export function init() {
  $("link-form").addEventListener("submit", importLink);
  const provider = h("select", { id: "discovery-provider", class: "text-input" },
    PROVIDERS.map(([value, label]) => h("option", { value, text: label })));
  provider.addEventListener("change", () => { $("twitch-fields").hidden = provider.value !== "twitch"; });
  form = h("form", { id: "discovery-form", class: "stack", novalidate: true, onsubmit: saveAndScan },
    h("div", { class: "field-row" },
      h("label", { class: "field", for: "discovery-provider" }, "Provider", provider),
      h("label", { class: "field", for: "discovery-topic" }, "Topic",
        h("input", { id: "discovery-topic", class: "text-input", type: "text", maxLength: 120, placeholder: "storytelling" }))),
    h("label", { class: "check" }, h("input", { type: "checkbox", id: "discovery-enabled" }), " Find fresh picks every six hours while KELO is open"),
    h("div", { id: "twitch-fields", class: "field-row", hidden: true },
      h("label", { class: "field", for: "twitch-id" }, "Twitch client id (optional)",
        h("input", { id: "twitch-id", class: "text-input", type: "text", autocomplete: "off" })),
      h("label", { class: "field", for: "twitch-secret" }, "Twitch client secret (optional)",
        h("input", { id: "twitch-secret", class: "text-input", type: "password", autocomplete: "off" })),
      h("p", { id: "twitch-saved", class: "help", hidden: true, text: "Twitch credentials are saved. Leave the fields empty to keep them." })),
    h("div", { class: "actions" }, h("button", { type: "submit", class: "button", id: "discovery-save", text: "Save pattern & find picks" })));
  clear($("discovery-panel"),
    h("h3", { text: "Find a source for me" }),
    h("p", { class: "muted small", text: "KELO ranks fresh public videos for your topic. Review each source and its rights before you use it." }),
    form,
    h("p", { id: "pattern-note", class: "help", hidden: true }),
    h("p", { id: "discovery-message", class: "inline-message", role: "status", "aria-live": "polite", hidden: true }),
    h("ul", { id: "picks", class: "picks" }));
}

export function shown() {
  load();
}
