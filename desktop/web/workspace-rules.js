// The workspace record the page keeps: its snapshot, the mirror queue that
// copies it to the local service, project records and backup files.

const MAX_CHATS = 80;
const MAX_PROJECTS = 100;
const MAX_ID_BYTES = 100;
const MAX_BACKUP_BYTES = 1800000;
const MAX_NAME = 80;
const MAX_NOTE = 15000;
const MIRROR_DELAY_MS = 300;

const INVALID_BACKUP = "Invalid KELO backup.";
const BAD_PROJECT_ID = "This backup has a project without a usable id, so it was not imported.";

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

// Cuts text to at most `max` UTF-16 units without splitting a surrogate
// pair: half a pair would make the JSON sent to the service unreadable, and
// every later save of the workspace would be refused.
function cutText(text, max) {
  const s = String(text);
  if (s.length <= max) return s;
  const last = s.charCodeAt(max - 1);
  return s.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

function newId() {
  const c = typeof crypto !== "undefined" ? crypto : null;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 12);
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// The id rule of the workspace store: text of 1 to 100 bytes.
function usableId(id) {
  return typeof id === "string" && id.length > 0 && utf8Length(id) <= MAX_ID_BYTES;
}

// Reads a stored or served workspace object into the page's members,
// dropping entries that cannot be shown.
function workspaceFrom(value) {
  const v = isObject(value) ? value : {};
  return {
    chats: Array.isArray(v.chats) ? v.chats.filter(isObject) : [],
    projects: Array.isArray(v.projects) ? v.projects.filter(isObject) : [],
    active: typeof v.active === "string" && v.active ? v.active : null,
    projectId: typeof v.projectId === "string" ? v.projectId : "",
    mode: typeof v.mode === "string" && v.mode ? v.mode : "assistant",
    deletedProjects: isObject(v.deletedProjects) ? Object.assign({}, v.deletedProjects) : {},
  };
}

// What is stored locally and sent to the server.
function snapshot(state) {
  return {
    chats: state.chats.slice(0, MAX_CHATS),
    projects: state.projects.slice(0, MAX_PROJECTS),
    active: state.active || "",
    projectId: state.projectId || "",
    mode: state.mode || "assistant",
    deletedProjects: state.deletedProjects || {},
  };
}

function newProject(name, now) {
  const iso = (now || new Date()).toISOString();
  return { id: newId(), name: cutText(String(name).trim(), MAX_NAME), note: "", created: iso };
}

// Checks a backup file's text. Returns {backup} or {error}.
function parseBackup(text, size) {
  if (size > MAX_BACKUP_BYTES) return { error: "Backup is too large." };
  let data;
  try {
    data = JSON.parse(text);
  } catch (_) {
    return { error: INVALID_BACKUP };
  }
  if (!isObject(data) || !Array.isArray(data.chats) || !Array.isArray(data.projects) ||
      data.chats.length > MAX_CHATS || data.projects.length > MAX_PROJECTS) {
    return { error: INVALID_BACKUP };
  }
  for (const p of data.projects) {
    if (!isObject(p)) return { error: INVALID_BACKUP };
    // The store refuses a project without a usable id, or whose times are not
    // text, and would then refuse every later save of this workspace.
    if (!usableId(p.id)) return { error: BAD_PROJECT_ID };
    for (const k of ["updated", "created"]) {
      if (k in p && typeof p[k] !== "string" && p[k] !== null) return { error: INVALID_BACKUP };
    }
  }
  return { backup: data };
}

// The workspace after importing a checked backup: the backup's conversations
// and projects replace the device's, projects dropped by the backup get a
// deletion mark, and every imported project counts as edited now so that it
// wins the store's merge.
function applyBackup(current, backup, now) {
  const iso = (now || new Date()).toISOString();
  const keep = new Set(backup.projects.map((p) => p.id));
  const deletedProjects = Object.assign({}, current.deletedProjects);
  for (const p of current.projects) {
    if (!keep.has(p.id)) deletedProjects[p.id] = iso;
  }
  const active = typeof backup.active === "string" && backup.active && utf8Length(backup.active) <= MAX_ID_BYTES
    ? backup.active : null;
  return {
    chats: backup.chats.filter(isObject),
    projects: backup.projects.map((p) => Object.assign({}, p, { updated: iso })),
    active,
    projectId: typeof backup.projectId === "string" ? backup.projectId : "",
    mode: current.mode,
    deletedProjects,
  };
}

// Copies the workspace to the server: saves within the delay make one
// request, and requests run one at a time in order. `send` gets a snapshot
// and returns a promise; `take` makes the snapshot when a request is due.
function createMirror(options) {
  const delay = options.delay === undefined ? MIRROR_DELAY_MS : options.delay;
  const setTimer = options.setTimer || ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = options.clearTimer || ((t) => clearTimeout(t));
  let timer = null;
  let queued = 0;
  let tail = Promise.resolve();

  // Never rejects: a failed request is reported and later ones still run.
  function enqueue() {
    queued += 1;
    const run = tail
      .then(() => options.send(options.take()))
      .then(() => true, (err) => {
        if (options.onError) options.onError(err);
        return false;
      })
      .finally(() => { queued -= 1; });
    tail = run;
    return run;
  }

  return {
    schedule() {
      if (timer !== null) clearTimer(timer);
      timer = setTimer(() => {
        timer = null;
        enqueue();
      }, delay);
    },
    cancel() {
      if (timer !== null) clearTimer(timer);
      timer = null;
    },
    // Sends the current state now, after whatever is already queued.
    flush() {
      this.cancel();
      return enqueue();
    },
    // True while an edit waits for its timer or its request.
    busy() {
      return timer !== null || queued > 0;
    },
    idle() {
      return tail;
    },
  };
}

export {
  MAX_CHATS, MAX_PROJECTS, MAX_NOTE, MAX_NAME, MAX_BACKUP_BYTES,
  utf8Length, cutText, newId, usableId, workspaceFrom, snapshot, newProject, parseBackup, applyBackup, createMirror,
};
