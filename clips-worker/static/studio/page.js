// What the studio's sections share: the page's state, the worker's status,
// and the desktop page that frames the studio.
import { $, errorText, notice, say } from "./dom.js";
import { api } from "./api.js";

// The desktop page that frames the studio; nothing else is spoken to or heard.
export const DESKTOP = document.querySelector('meta[name="kelo-desktop"]')?.content || "";
export const EMBEDDED = new URLSearchParams(location.search).get("embedded") === "1";
export const FRAMED = window.parent !== window;

export const state = {
  status: null,
  section: "",
  workspace: "clips",
  library: [],
  selected: new Set(),
  queueRefreshedAt: 0,
  mediaReady: true,
};

export const visible = (section) => state.section === section && document.visibilityState === "visible";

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

// --------------------------------------------------------------- status
const statusListeners = [];

/** Calls fn with each status the worker reports. */
export function onStatus(fn) {
  statusListeners.push(fn);
}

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
  for (const fn of statusListeners) fn(state.status);
  return state.status;
}

export const platforms = () => (state.status && state.status.platforms) || {};
