// The rules of the clips studio frame: which window messages are taken from
// the studio, the studio's address, draft ids and the words of the opening
// panel.

const STUCK = "Choose Restart session";
// The studio's sections a projects-workspace tab can open.
const SECTIONS = ["#create", "#library", "#queue", "#accounts", "#memes", "#daily"];
const DEFAULT_ANCHOR = "#memes";

// A message from the frame as the page acts on it, or null. Only the
// frame's own window at the studio's origin is heard, and only the
// messages the studio page sends.
function studioMessage(event, frameWindow, studioOrigin) {
  if (!event || !frameWindow || event.source !== frameWindow || event.origin !== studioOrigin) return null;
  const data = event.data;
  if (!data || typeof data !== "object" || Array.isArray(data)) return null;
  switch (data.type) {
    case "kelo.openExternal":
      return typeof data.url === "string" && data.url ? { type: data.type, url: data.url } : null;
    case "kelo.reviewOpened":
      return typeof data.id === "string" ? { type: data.type, id: data.id } : null;
    case "kelo.findWorkspace":
    case "kelo.backProjects":
      return { type: data.type };
    case "kelo.openProjects":
      return { type: data.type, hash: SECTIONS.includes(data.hash) ? data.hash : DEFAULT_ANCHOR };
    default:
      return null;
  }
}

// The launch reply's address must be the studio itself.
function studioAddress(url, studioOrigin) {
  try {
    return new URL(String(url)).origin === studioOrigin;
  } catch (_) {
    return false;
  }
}

function frameAddress(studioOrigin, draftId) {
  return studioOrigin + "/?embedded=1" + (draftId ? "&draft=" + encodeURIComponent(draftId) : "");
}

function isDraftId(id) {
  return typeof id === "string" && /^[0-9a-f]{20}$/.test(id);
}

// What the opening panel shows for a message.
function panelState(message, failed, diagnostics) {
  const stuck = failed && String(message).includes(STUCK);
  const details = stuck ? [message, diagnostics].filter(Boolean).join("\n\n") : diagnostics || "";
  return {
    heading: failed ? "Studio unavailable" : "Opening…",
    label: failed ? "Needs attention" : "Opening studio",
    line: stuck ? "The previous video session is stuck." : message,
    buttons: !failed ? [] : stuck ? ["restart-clips"] : ["launch-clips", "clips-setup"],
    details,
  };
}

function workspaceMessage(view, anchor, project) {
  const creative = view === "creative";
  return {
    type: "kelo.workspace",
    workspace: creative ? "projects" : "clips",
    hash: creative ? anchor : "#create",
    project: project || null,
  };
}

export { SECTIONS, DEFAULT_ANCHOR, studioMessage, studioAddress, frameAddress, isDraftId, panelState, workspaceMessage };
