// The settings view: the OpenAI key and default model, the connection test,
// the readiness of the system, updates, preferences for the assistant and
// its voice, and quitting KELO.
import { Kelo as K } from "./app.js";
import * as S from "./settings-rules.js";
import * as T from "./task-rules.js";
import * as W from "./workspace-rules.js";

const { state, h, $ } = K;

const KEYS_PAGE = "https://platform.openai.com/api-keys";
const INSTRUCTIONS_BYTES = 4000;
const VOICE_BYTES = 150;
const PREFS_REFUSED = "Choose a text model and keep personal instructions under 4,000 characters.";
const TRIAL = "Hey, I’m KELO. Your words and my replies stay visible while we speak. Let’s build something great.";

// Kept across rebuilds of the view.
let connection = { text: "", error: false };
let updates = null;
let saving = false;
let installing = false;
let social = null;

// ------------------------------------------------------------- building
function row(id, title, line, tag, tone) {
  return h("li", { class: "ready-row" },
    h("span", { class: "ready-icon " + tone, "aria-hidden": "true" }),
    h("div", { class: "ready-text" }, h("strong", null, title), h("span", { id: id + "-line" }, line)),
    h("span", { class: "tag " + tone, id: id + "-tag" }, tag));
}

function connectionPanel() {
  const models = T.modelChoices(state.model, state.models);
  return h("section", { class: "panel connection-panel", "aria-labelledby": "connection-heading" },
    h("h3", { id: "connection-heading" }, "Your AI connection"),
    h("p", { class: "muted" }, "Use your API key for transcription, highlight selection and post copy. API charges are separate from a ChatGPT subscription."),
    h("form", { id: "settings-form", class: "stack", autocomplete: "off" },
      h("label", { class: "field", for: "api-key" }, "OpenAI API key"),
      h("input", {
        id: "api-key", type: "password", class: "text-input", autocomplete: "new-password", spellcheck: "false",
        autocapitalize: "off", "data-form-type": "other", "aria-describedby": "key-help connection-message",
        placeholder: "sk-… (leave blank to keep current key)",
      }),
      h("p", { class: "help", id: "key-help" },
        "Paste the complete secret value from ",
        h("a", { href: KEYS_PAGE, target: "_blank", rel: "noopener noreferrer" }, "OpenAI API keys ↗"),
        ". A key name, ID or hidden preview will not work. Quotes and a Bearer label are handled automatically."),
      h("p", {
        id: "connection-message", class: connection.error ? "connection-message error" : "connection-message",
        role: "status", "aria-live": "polite",
      }, connection.text),
      h("label", { class: "field", for: "settings-model" }, "AI model"),
      h("select", { id: "settings-model" }, models.map((m) => h("option", { value: m, selected: m === state.model }, m))),
      h("label", { class: "check" },
        h("input", { type: "checkbox", id: "persist-key", checked: true }),
        h("span", null, K.platformTexts.rememberKey)),
      h("p", { class: "note" }, K.platformTexts.keyProtection),
      h("div", { class: "actions" },
        h("button", { type: "button", class: "button ghost", "data-action": "load-models" }, "Load my available models"),
        h("button", { type: "submit", class: "button primary", id: "save-connection", disabled: saving }, "Save & test connection"),
        h("button", { type: "button", class: "button ghost danger-text", "data-action": "forget-key" }, "Forget saved key"))));
}

function readinessPanel() {
  const ai = S.openaiRow(state.configured, state.verified);
  const clips = clipsRow(K.studio.setupState ? K.studio.setupState() : null);
  const soc = social ? S.socialRow(social) : { line: "Checking account connections…", tag: "SETUP", tone: "warn" };
  return h("section", { class: "panel readiness-panel", "aria-labelledby": "readiness-heading" },
    h("p", { class: "overline" }, "SYSTEM READINESS"),
    h("h3", { id: "readiness-heading" }, "Your setup"),
    h("ul", { class: "ready-list" },
      row("row-openai", "OpenAI API", ai.line, ai.tag, ai.tone),
      row("row-clips", "KELO Clips", clips.line, clips.tag, clips.tone),
      row("row-social", "Social posting", soc.line, soc.tag, soc.tone)),
    h("details", { id: "row-clips-details", class: "setup-details", hidden: !clips.details },
      h("summary", null, "Setup details"), h("pre", { id: "row-clips-diagnostics" }, clips.details)),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "button", "data-action": "open-clips" }, "Open KELO Clips"),
      h("button", { type: "button", class: "button ghost", "data-action": "clips-setup" }, "Repair video tools"),
      K.desktop ? h("button", { type: "button", class: "button ghost danger-text", "data-action": "quit-kelo" }, "Exit KELO") : null),
    h("p", { class: "note" }, K.platformTexts.windowNote));
}

// The KELO Clips row follows a repair while it runs.
function clipsRow(setup) {
  if (setup && setup.state === "running") return { line: setup.detail, tag: "WORKING", tone: "busy", details: "" };
  if (setup && setup.state === "failed") return { line: setup.detail, tag: "CHECK", tone: "warn", details: setup.diagnostics };
  return { line: "Video tools included in your installation", tag: "LOCAL", tone: "ready", details: "" };
}

function updatesPanel() {
  return h("section", { class: "panel updates-panel", id: "updates-panel", "aria-labelledby": "updates-heading" },
    h("h3", { id: "updates-heading" }, "Updates & connection test"),
    h("p", { class: "muted" }, "KELO checks for updates automatically. Installing an update requires your approval. The installer replaces app files but keeps your saved connections and workspace."),
    h("p", { class: "update-line", id: "update-line", role: "status", "aria-live": "polite" },
      updates ? S.updateLine(updates, state.version) : "Checking for updates…"),
    h("div", { class: "progress", id: "update-progress", hidden: !installing, "aria-hidden": "true" }, h("span")),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "button", "data-action": "check-updates" }, "Check for updates"),
      h("button", {
        type: "button", class: "button primary", "data-action": "install-update", id: "install-update",
        hidden: !(updates && updates.available === true), disabled: installing,
      }, "Install available update"),
      h("button", { type: "button", class: "button ghost", "data-action": "test-connection" }, "Test OpenAI connection")),
    h("p", { class: "help" }, "Need an API key? ",
      h("a", { href: KEYS_PAGE, target: "_blank", rel: "noopener noreferrer" }, "Create one in OpenAI"),
      ". API billing is separate from ChatGPT."));
}

function voiceOptions(chosen) {
  const list = K.voice.voices().filter((v) => v.voiceURI && W.utf8Length(v.voiceURI) <= VOICE_BYTES);
  const options = [h("option", { value: "", selected: !chosen }, "Automatic voice")];
  for (const v of list) {
    options.push(h("option", { value: v.voiceURI, selected: v.voiceURI === chosen }, v.name + " (" + v.lang + ")"));
  }
  if (chosen && !list.some((v) => v.voiceURI === chosen)) options.push(h("option", { value: chosen, selected: true }, chosen));
  return options;
}

function preferencesPanel() {
  const p = state.prefs;
  const language = S.LANGUAGES.includes(p.language) ? p.language : "en-US";
  const instructions = typeof p.instructions === "string" ? p.instructions : "";
  return h("section", { class: "panel prefs-panel", "aria-labelledby": "prefs-heading" },
    h("p", { class: "overline" }, "MAKE KELO YOURS"),
    h("h3", { id: "prefs-heading" }, "Research, voice & personal instructions"),
    h("form", { id: "prefs-form", class: "stack" },
      h("label", { class: "check" },
        h("input", { type: "checkbox", id: "pref-workspace", checked: p.workspaceAccess !== false }),
        h("span", null, "Let the assistant work with my KELO workspace and connected-account measurements")),
      h("label", { class: "check" },
        h("input", { type: "checkbox", id: "pref-search", checked: p.webSearch !== false }),
        h("span", null, "Search the web when helpful, with clickable sources")),
      h("label", { class: "check" },
        h("input", { type: "checkbox", id: "pref-speak", checked: p.speakReplies === true }),
        h("span", null, "Read completed replies aloud with on-screen captions")),
      h("div", { class: "field-row" },
        h("label", { class: "field" }, "Speech language",
          h("select", { id: "pref-language" }, S.LANGUAGES.map((l) => h("option", { value: l, selected: l === language }, l)))),
        h("label", { class: "field" }, "Read-aloud voice",
          h("select", { id: "pref-voice" }, voiceOptions(p.voice || "")))),
      h("label", { class: "field", for: "pref-instructions" }, "Personal instructions"),
      h("textarea", {
        id: "pref-instructions", class: "text-input", rows: 4, "aria-describedby": "pref-instructions-count",
        placeholder: "Tone, audience, formats you like…",
      }),
      h("p", { class: "counter", id: "pref-instructions-count" }, counterText(instructions, INSTRUCTIONS_BYTES)),
      h("div", { class: "actions" },
        h("button", { type: "submit", class: "button primary" }, "Save preferences"),
        h("button", { type: "button", class: "button ghost", "data-action": "try-voice" }, "Try voice & captions"))));
}

function counterText(text, max) {
  return W.utf8Length(text).toLocaleString() + " / " + max.toLocaleString() + " bytes";
}

function render() {
  const view = h("section", { class: "view settings-view" },
    h("header", { class: "view-head" },
      h("p", { class: "overline" }, "SYSTEM / CONNECTIONS"),
      h("h2", null, "Settings & connections"),
      h("p", { class: "lead" }, "Connect your own OpenAI API project. The key is never embedded in this executable or published website.")),
    h("div", { class: "settings-grid" }, connectionPanel(), readinessPanel()),
    h("div", { class: "settings-grid", id: "settings-more" }, preferencesPanel()));
  view.querySelector("#pref-instructions").value = typeof state.prefs.instructions === "string" ? state.prefs.instructions : "";
  return view;
}

// Rebuilds the view, keeping what the user typed into its forms.
function rebuild() {
  if (state.view !== "settings") return;
  const kept = {};
  for (const id of ["api-key", "settings-model", "pref-language", "pref-voice", "pref-instructions"]) {
    if ($(id)) kept[id] = $(id).value;
  }
  for (const id of ["persist-key", "pref-workspace", "pref-search", "pref-speak"]) {
    if ($(id)) kept[id] = $(id).checked;
  }
  K.render({ keep: true });
  for (const [id, value] of Object.entries(kept)) {
    const el = $(id);
    if (!el) continue;
    if (typeof value === "boolean") el.checked = value;
    else if (el.tagName !== "SELECT" || Array.from(el.options).some((o) => o.value === value)) el.value = value;
  }
}

// The updates panel comes after the page is built.
function shown() {
  const more = $("settings-more");
  if (more && !$("updates-panel")) more.prepend(updatesPanel());
  loadUpdates();
  loadSocial();
}

// ------------------------------------------------------------ connection
function setConnection(text, error) {
  connection = { text, error: Boolean(error) };
  const el = $("connection-message");
  if (!el) return;
  el.textContent = text;
  el.classList.toggle("error", connection.error);
}

async function saveAndTest() {
  if (saving) return;
  const field = $("api-key");
  const body = {
    key: field ? field.value : "",
    model: $("settings-model") ? $("settings-model").value : state.model,
    persist: $("persist-key") ? $("persist-key").checked : true,
  };
  saving = true;
  if ($("save-connection")) $("save-connection").disabled = true;
  setConnection("Saving your connection securely on this computer…", false);
  try {
    await K.request("/api/settings", "POST", body);
  } catch (err) {
    setConnection(err.message, true);
    K.toast("Connection needs attention. See the message below the key field.");
    finishSaving();
    return;
  }
  if ($("api-key")) $("api-key").value = "";
  await K.refreshStatus(true);
  const passed = await testSaved();
  K.toast(passed ? "OpenAI connected." : "Key saved. See the connection message for the next step.");
  finishSaving();
}

function finishSaving() {
  saving = false;
  if ($("save-connection")) $("save-connection").disabled = false;
}

// Tests the key in use; true when OpenAI accepted it.
async function testSaved() {
  setConnection("Checking your saved key with OpenAI…", false);
  try {
    const reply = await K.request("/api/openai/test", "POST", {});
    setConnection((reply && typeof reply.message === "string" && reply.message) || "Connected to OpenAI.", false);
    await K.refreshStatus(true);
    return true;
  } catch (err) {
    setConnection(err.message, true);
    return false;
  }
}

// The result shows under the key field, which is brought into view.
function testConnection() {
  const field = $("api-key");
  if (field && field.value.trim()) {
    saveAndTest();
  } else {
    testSaved();
  }
  const form = $("settings-form");
  if (form) form.scrollIntoView({ block: "nearest" });
}

async function loadModels() {
  const before = connection;
  setConnection("Loading models from your API project…", false);
  try {
    const reply = await K.request("/api/models");
    state.models = Array.isArray(reply.models) ? reply.models.filter((m) => typeof m === "string") : [];
  } catch (err) {
    setConnection(before.text, before.error);
    K.toast(err.message);
    return;
  }
  connection = { text: "Available models loaded. Choose one and save.", error: false };
  rebuild();
}

async function forgetKey() {
  if (!(await K.dialogs.confirm("Forget the locally saved OpenAI key?", { confirm: "Forget key", danger: true }))) return;
  try {
    await K.request("/api/settings/key", "DELETE", {});
  } catch (err) {
    K.toast(err.message);
    return;
  }
  state.configured = false;
  state.verified = false;
  connection = { text: "", error: false };
  await K.refreshStatus(true);
  rebuild();
  K.toast("Saved OpenAI key removed.");
}

async function quit() {
  try {
    await K.request("/api/quit", "POST", {});
    K.toast("KELO is closing. You can close this window.");
  } catch (err) {
    K.toast(err.message);
  }
}

// -------------------------------------------------------------- status
function showStatusRows() {
  if (state.view !== "settings" || !$("row-openai-line")) return;
  paintRow("row-openai", S.openaiRow(state.configured, state.verified));
}

function paintRow(id, r) {
  $(id + "-line").textContent = r.line;
  const tag = $(id + "-tag");
  tag.textContent = r.tag;
  tag.className = "tag " + r.tone;
  const icon = tag.parentElement.querySelector(".ready-icon");
  if (icon) icon.className = "ready-icon " + r.tone;
}

// A status that cannot be read says plainly where to look.
async function loadSocial() {
  try {
    social = await K.request("/api/clips/status");
  } catch (_) {
    social = {};
  }
  if (state.view === "settings" && $("row-social-line")) paintRow("row-social", S.socialRow(social));
}

function showSetup(setup) {
  if (state.view !== "settings" || !$("row-clips-line")) return;
  const r = clipsRow(setup);
  paintRow("row-clips", r);
  $("row-clips-details").hidden = !r.details;
  $("row-clips-diagnostics").textContent = r.details;
}

// -------------------------------------------------------------- updates
function showUpdates(report) {
  updates = report;
  const line = $("update-line");
  if (!line) return;
  line.textContent = S.updateLine(report, state.version);
  $("install-update").hidden = !(report && report.available === true);
}

async function loadUpdates() {
  try {
    showUpdates(await K.request("/api/updates"));
  } catch (_) { /* the line keeps its text */ }
}

async function checkUpdates() {
  let reply;
  try {
    reply = await K.call("/api/updates/check", "POST", {});
  } catch (err) {
    K.toast(err.message);
    return;
  }
  if (!reply.data || typeof reply.data !== "object") {
    K.toast(K.replyError(reply) || "Update check failed");
    return;
  }
  showUpdates(reply.data);
  K.toast(S.checkToast(reply.data));
}

async function installUpdate() {
  if (installing || !(await K.dialogs.confirm("Download the verified KELO installer and restart to update?", { confirm: "Update" }))) return;
  if (installing) return;
  installing = true;
  const line = $("update-line");
  if (line) line.textContent = "Downloading and verifying update…";
  if ($("update-progress")) $("update-progress").hidden = false;
  if ($("install-update")) $("install-update").disabled = true;
  try {
    await K.request("/api/updates/install", "POST", {});
    K.toast("Updating KELO. The app will reopen when installation completes.");
  } catch (err) {
    installing = false;
    K.toast(err.message);
    if ($("update-progress")) $("update-progress").hidden = true;
    if ($("install-update")) $("install-update").disabled = false;
    if (updates) showUpdates(updates);
  }
}

// ----------------------------------------------------------- preferences
async function savePreferences() {
  const instructions = $("pref-instructions").value;
  const voice = $("pref-voice").value;
  if (W.utf8Length(instructions) > INSTRUCTIONS_BYTES || W.utf8Length(voice) > VOICE_BYTES) {
    K.toast(PREFS_REFUSED);
    return;
  }
  const body = {
    model: state.model,
    instructions,
    speakReplies: $("pref-speak").checked,
    language: $("pref-language").value,
    voice,
    webSearch: $("pref-search").checked,
    workspaceAccess: $("pref-workspace").checked,
  };
  try {
    const saved = await K.request("/api/preferences", "PUT", body);
    if (saved && typeof saved === "object") state.prefs = Object.assign({}, state.prefs, saved);
    K.toast("Preferences saved.");
  } catch (err) {
    K.toast(err.message);
  }
}

function tryVoice() {
  K.voice.speak(TRIAL, { language: $("pref-language").value, voice: $("pref-voice").value });
}

// The web view may list its voices only after the page has loaded.
if (window.speechSynthesis && typeof window.speechSynthesis.addEventListener === "function") {
  window.speechSynthesis.addEventListener("voiceschanged", () => {
    const select = $("pref-voice");
    if (state.view === "settings" && select) select.replaceChildren(...voiceOptions(select.value));
  });
}

// ---------------------------------------------------------------- wiring
K.views.settings = { render, shown };
Object.assign(K.actions, {
  "load-models": loadModels,
  "forget-key": forgetKey,
  "test-connection": testConnection,
  "check-updates": checkUpdates,
  "install-update": installUpdate,
  "quit-kelo": quit,
  "try-voice": tryVoice,
});
K.on("submit", (e) => {
  if (e.target.id === "settings-form") {
    e.preventDefault();
    saveAndTest();
  } else if (e.target.id === "prefs-form") {
    e.preventDefault();
    savePreferences();
  }
});
K.on("input", (e) => {
  if (e.target.id === "pref-instructions") {
    const counter = $("pref-instructions-count");
    counter.textContent = counterText(e.target.value, INSTRUCTIONS_BYTES);
    counter.classList.toggle("over", W.utf8Length(e.target.value) > INSTRUCTIONS_BYTES);
  }
});
K.on("status", () => {
  showStatusRows();
  if (state.view === "settings") loadSocial();
});
K.studio.onSetup(showSetup);
