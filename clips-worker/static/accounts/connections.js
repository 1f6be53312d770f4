// The accounts section: one card per platform from the worker's status, the
// setup dialog for each platform's developer app (secrets are never shown
// back; an empty field keeps the saved value), sign-in, the Facebook Page
// choice, the Instagram posting test and disconnecting.

import { $, h, busy, clear, errorText, say, sheetHead, ask } from "./dom.js";
import { api } from "./api.js";
import { state, platforms, loadStatus, openExternal } from "./page.js";
import { callbackAddress } from "./callback.js";

const ORDER = ["youtube", "instagram", "facebook", "tiktok"];
const TITLES = { youtube: "YouTube Shorts", instagram: "Instagram Reels", facebook: "Facebook Reels", tiktok: "TikTok" };
const SHORT = { youtube: "YouTube", instagram: "Instagram", facebook: "Facebook", tiktok: "TikTok" };
const GOOGLE_FILE_LIMIT = 24000;
const GOOGLE_FILE_TOO_BIG = "Choose the small OAuth client JSON file downloaded from Google.";

const INSTRUCTIONS = {
  youtube: [
    "Open the Google Cloud console and create an OAuth client of the type Desktop app.",
    "Enable the YouTube Data API v3 and the YouTube Analytics API for the project.",
    "Download the client's JSON file and choose it below.",
  ],
  instagram: [
    "Create a Meta app with Instagram API with Instagram Login.",
    "Add the callback address below to the app's approved redirect addresses.",
    "Enter the Instagram app id and secret, and set up temporary video storage: Instagram fetches each Reel from a public address.",
  ],
  facebook: [
    "Create a Meta app with Facebook Login for Business and Pages permissions.",
    "Add the callback address below to the app's approved redirect addresses.",
    "Enter the app id and secret. After signing in, choose the Page that publishes.",
  ],
  tiktok: [
    "Create a TikTok developer app with Login Kit and the Content Posting API.",
    "Register the callback address below as the app's redirect address.",
    "Enter the client key and secret.",
  ],
};

const FIELDS = {
  youtube: [],
  instagram: [["client_id", "App id"], ["client_secret", "App secret", true], ["redirect_uri", "Approved callback address"]],
  facebook: [["client_id", "App id"], ["client_secret", "App secret", true], ["redirect_uri", "Approved callback address"]],
  tiktok: [["client_id", "Client key"], ["client_secret", "Client secret", true]],
};

const STORAGE_FIELDS = [
  ["account_id", "Cloudflare account id"],
  ["access_key_id", "Access key id", true],
  ["secret_access_key", "Secret access key", true],
  ["bucket", "Bucket"],
];

const dialog = () => $("setup-dialog");
let announced = null;

export function init() {
  // A closed dialog keeps nothing typed into it, secrets least of all.
  dialog().addEventListener("close", () => dialog().replaceChildren());
}

/** A sign-in outcome to show in the accounts section. */
export function announce(text, kind) {
  announced = { text, kind };
  say($("accounts-message"), text, kind);
}

const BADGES = { youtube: "YT", instagram: "IG", facebook: "FB", tiktok: "TT" };

// The card's state: a short tag and the sentence behind it.
function statusLine(key, p) {
  const publishing = p.publishing && typeof p.publishing === "object" ? p.publishing : null;
  const choosing = key === "facebook" && !p.connected && Array.isArray(p.pages) && p.pages.length > 0;
  if (choosing) return { tag: "Choose a Page", text: "Sign-in saved. Choose the Page that publishes.", kind: "warn" };
  // The platform ended the sign-in for good (expired or revoked): only a new sign-in helps.
  if (p.needs_reconnect) return { tag: "Reconnect", text: "Reconnect " + SHORT[key] + " in Accounts.", kind: "bad" };
  if (p.connected) {
    if (publishing && publishing.ready === false) return { tag: "Blocked", text: "Publishing blocked.", kind: "bad" };
    return { tag: "Connected", text: "Sign-in saved.", kind: "ready" };
  }
  if (!p.configured) return { tag: "Not set up", text: "Publishing blocked until the developer app is set up.", kind: "warn" };
  return { tag: "Not connected", text: "Publishing blocked until you connect the account.", kind: "warn" };
}

function card(key, p) {
  const line = statusLine(key, p);
  const body = [h("p", { class: "muted", text: line.text })];
  if (p.account) body.push(h("p", { class: "account-name", text: p.account }));
  const publishing = p.publishing && typeof p.publishing === "object" ? p.publishing : null;
  if (publishing && publishing.message) body.push(h("p", { class: publishing.ready === false ? "warn-text" : "muted small", text: publishing.message }));
  if (publishing && publishing.setup_message) body.push(h("p", { class: "muted small", text: publishing.setup_message }));
  const attempt = p.last_connection_attempt;
  if (attempt && attempt.ok === false && attempt.message) {
    body.push(h("p", { class: "error-text", text: "Last sign-in failed: " + attempt.message }));
  }
  if (key === "facebook" && Array.isArray(p.pages) && p.pages.length) body.push(pageChoice(p));
  const actions = [];
  const signedIn = p.connected || (key === "facebook" && Array.isArray(p.pages) && p.pages.length > 0);
  if (p.needs_reconnect) {
    actions.push(h("button", { type: "button", class: "button primary", text: "Reconnect", onclick: (e) => connect(e.currentTarget, key) }));
    actions.push(h("button", { type: "button", class: "button danger-text", text: "Disconnect", onclick: (e) => disconnect(e.currentTarget, key) }));
  } else if (!signedIn && !p.configured) actions.push(h("button", { type: "button", class: "button primary", text: "Set up connection", onclick: () => openSetup(key) }));
  else if (!signedIn) {
    actions.push(h("button", { type: "button", class: "button primary", text: "Connect account", onclick: (e) => connect(e.currentTarget, key) }));
  } else {
    actions.push(h("button", { type: "button", class: "button", text: "Reconnect", onclick: (e) => connect(e.currentTarget, key) }));
    actions.push(h("button", { type: "button", class: "button danger-text", text: "Disconnect", onclick: (e) => disconnect(e.currentTarget, key) }));
  }
  actions.push(h("button", { type: "button", class: "button ghost", text: "App settings", onclick: () => openSetup(key) }));
  actions.push(h("a", { class: "button ghost", href: "/assets/guide-" + key + ".html", target: "_blank", rel: "noopener", text: SHORT[key] + " guide" }));
  // YouTube grants editing of published videos and channel measurements only
  // on a sign-in that asks for them.
  const extra = key === "youtube" && p.connected
    ? h("div", { class: "card-actions more-access" },
      h("span", { class: "muted small", text: "More YouTube access:" }),
      h("button", { type: "button", class: "chip-button", text: "Enable published-video editing", onclick: (e) => connect(e.currentTarget, key, "editing") }),
      h("button", { type: "button", class: "chip-button", text: "Enable channel measurements", onclick: (e) => connect(e.currentTarget, key, "analytics") }))
    : null;
  if (key === "instagram") actions.push(h("button", { type: "button", class: "button ghost", text: "Test posting setup", onclick: (e) => testInstagram(e.currentTarget, $("instagram-result")) }));
  return h("article", { class: "account-card", dataset: { platform: key } },
    h("header", { class: "account-head" },
      h("span", { class: "platform-badge " + key, "aria-hidden": "true", text: BADGES[key] }),
      h("h3", { text: TITLES[key] }),
      h("span", { class: "tag " + line.kind, text: line.tag.toUpperCase() })),
    body,
    key === "instagram" ? h("p", { id: "instagram-result", class: "inline-message", role: "status", "aria-live": "polite", hidden: true }) : null,
    h("div", { class: "actions" }, actions),
    extra);
}

function pageChoice(p) {
  const select = h("select", { id: "facebook-page", class: "text-input" },
    p.pages.map((page) => h("option", { value: String(page.id), text: page.name || String(page.id), selected: String(page.id) === String(p.page_id || "") })));
  const message = h("p", { class: "inline-message", role: "status", "aria-live": "polite", hidden: true });
  return h("div", { class: "page-choice" },
    h("label", { class: "field", for: "facebook-page" }, "Facebook Page", select),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "button primary", text: "Connect this Page", onclick: (e) => choosePage(e.currentTarget, select.value, message) })),
    message);
}

export function render() {
  const grid = $("accounts-grid");
  if (!grid) return;
  const all = platforms();
  if (!state.status) return;
  clear(grid, ORDER.map((key) => card(key, all[key] || {})));
  if (announced) say($("accounts-message"), announced.text, announced.kind);
}

async function connect(button, key, access = "") {
  await busy(button, async () => {
    try {
      const reply = await api("POST", "/api/oauth/" + key + "/start" + (access ? "?access=" + access : ""));
      if (reply && typeof reply.url === "string" && /^https?:\/\//.test(reply.url)) openExternal(reply.url);
    } catch (err) {
      announce(errorText(err), "error");
    }
  });
}

async function disconnect(button, key) {
  if (!(await ask("Disconnect " + SHORT[key] + "? Scheduled posts for this account will no longer work.", "Disconnect"))) return;
  await busy(button, async () => {
    try {
      await api("DELETE", "/api/accounts/" + key);
      announce("", "");
    } catch (err) {
      announce(errorText(err), "error");
    }
  });
  await loadStatus();
}

async function choosePage(button, pageId, message) {
  await busy(button, async () => {
    try {
      const reply = await api("POST", "/api/accounts/facebook/page", { page_id: pageId });
      announce("Connected: " + (reply.account || "Facebook"), "good");
    } catch (err) {
      say(message, errorText(err), "error");
      return;
    }
    await loadStatus();
  });
}

async function testInstagram(button, out) {
  await busy(button, async () => {
    say(out, "Testing…");
    try {
      const result = await api("POST", "/api/connections/instagram/test");
      const parts = [result.message, result.setup_message].filter((t) => typeof t === "string" && t);
      say(out, parts.join(" ") || (result.ready ? "Instagram is ready to publish." : "Instagram is not ready."), result.ready ? "good" : "error");
    } catch (err) {
      say(out, errorText(err), "error");
    }
  });
  loadStatus();
}

// ---------------------------------------------------------- setup dialog
function field(id, label, secret, saved, value = "") {
  return h("label", { class: "field", for: id }, label,
    h("input", {
      id, class: "text-input", type: secret ? "password" : "text", autocomplete: "off", value,
      placeholder: saved ? "Saved · leave empty to keep" : "",
    }));
}

export async function openSetup(key) {
  let view;
  try {
    view = await api("GET", "/api/connections/" + key);
  } catch (err) {
    announce(errorText(err), "error");
    return;
  }
  const saved = new Set(Array.isArray(view.saved_fields) ? view.saved_fields : []);
  const message = h("p", { id: "setup-message", class: "inline-message", role: "status", "aria-live": "polite", hidden: true });
  const body = [
    h("ol", { class: "steps" }, INSTRUCTIONS[key].map((t) => h("li", { text: t }))),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "button", text: "Open developer console ↗", onclick: () => openExternal(view.developer_url, false) }),
      h("a", { class: "button ghost", href: "/assets/guide-" + key + ".html", target: "_blank", rel: "noopener", text: "Connection guide" })),
  ];
  const callback = callbackAddress(key, view, location.origin);
  body.push(h("div", { class: "callback" },
    h("p", { class: "overline", text: "CALLBACK ADDRESS" }),
    h("div", { class: "callback-row" },
      h("code", { id: "setup-callback", text: callback }),
      h("button", { type: "button", class: "chip-button", text: "Copy address", onclick: (e) => copy(e.currentTarget, callback) }))));
  let fileInput = null;
  if (key === "youtube") {
    fileInput = h("input", { id: "google-file", type: "file", accept: ".json,application/json" });
    body.push(h("label", { class: "field", for: "google-file" }, "Google OAuth client file", fileInput),
      saved.has("client_id") ? h("p", { class: "help", text: "A client is saved. Choose a file only to replace it." }) : null);
  } else {
    for (const [name, label, secret] of FIELDS[key]) {
      const value = name === "redirect_uri" ? callback : "";
      body.push(field("setup-" + name, label, secret, saved.has(name) && name !== "redirect_uri", value));
    }
  }
  const save = h("button", { type: "button", class: "button primary", id: "setup-save", text: "Save settings" });
  save.addEventListener("click", () => saveSettings(key, save, fileInput, message));
  body.push(h("div", { class: "actions" }, save), message);
  if (key === "instagram") body.push(storageBlock(view.storage || {}));
  clear(dialog(),
    h("div", { class: "sheet-body" },
      sheetHead(dialog(), "setup-heading", TITLES[key] + " connection", "APP SETTINGS"),
      h("div", { class: "dialog-body" }, body),
      h("div", { class: "dialog-foot" }, h("button", { type: "button", class: "button", text: "Done", onclick: () => dialog().close() }))));
  if (!dialog().open) dialog().showModal();
}

function storageBlock(storage) {
  const saved = new Set(Array.isArray(storage.saved_fields) ? storage.saved_fields : []);
  const message = h("p", { class: "inline-message", id: "storage-message", role: "status", "aria-live": "polite", hidden: true });
  const save = h("button", { type: "button", class: "button", text: "Save video storage" });
  const test = h("button", { type: "button", class: "button ghost", text: "Test posting setup" });
  save.addEventListener("click", () => saveStorage(save, message));
  test.addEventListener("click", () => testInstagram(test, message));
  return h("fieldset", { class: "storage" },
    h("legend", { text: "Temporary video storage" }),
    h("p", { class: "help", text: storage.configured ? "Storage is set up. Leave a field empty to keep its saved value." : "Instagram fetches each Reel from a temporary public address in your own R2 bucket." }),
    h("div", { class: "field-row" }, STORAGE_FIELDS.map(([name, label, secret]) => field("storage-" + name, label, secret, saved.has(name)))),
    h("div", { class: "actions" }, save, test),
    message);
}

async function copy(button, text) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = "Copied";
    setTimeout(() => { button.textContent = "Copy address"; }, 1500);
  } catch (_) {
    const range = document.createRange();
    range.selectNodeContents($("setup-callback"));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  }
}

function readFile(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error(GOOGLE_FILE_TOO_BIG));
    reader.readAsText(file);
  });
}

async function saveSettings(key, button, fileInput, message) {
  await busy(button, async () => {
    let body = {};
    if (key === "youtube") {
      const file = fileInput.files[0];
      if (!file || file.size > GOOGLE_FILE_LIMIT) {
        say(message, GOOGLE_FILE_TOO_BIG, "error");
        return;
      }
      body = { credential_json: await readFile(file).catch(() => "") };
    } else {
      for (const [name] of FIELDS[key]) {
        const value = $("setup-" + name).value.trim();
        if (value) body[name] = value;
      }
    }
    try {
      const view = await api("PUT", "/api/connections/" + key, body);
      say(message, view.configured ? "Saved. You can connect the account now." : "Saved.", "good");
      for (const [name, , secret] of FIELDS[key]) if (secret) $("setup-" + name).value = "";
    } catch (err) {
      say(message, errorText(err), "error");
    }
  });
  loadStatus();
}

async function saveStorage(button, message) {
  await busy(button, async () => {
    const body = {};
    for (const [name] of STORAGE_FIELDS) {
      const value = $("storage-" + name).value.trim();
      if (value) body[name] = value;
    }
    try {
      const view = await api("PUT", "/api/connections/instagram/storage", body);
      say(message, view.configured ? "Video storage saved." : "Saved. Complete all four storage settings.", "good");
      for (const [name, , secret] of STORAGE_FIELDS) if (secret) $("storage-" + name).value = "";
    } catch (err) {
      say(message, errorText(err), "error");
    }
  });
}
