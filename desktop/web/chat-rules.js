// Rules of the conversation view that need no page: the reader of the reply
// stream, attachments, project context, export and the conversation list.
import * as W from "./workspace-rules.js";

const MAX_FILES = 8;
const MAX_FILE_BYTES = 120000;
const MAX_TOTAL_CHARS = 30000;
const MAX_CONTEXT_CHARS = 380000;
const MAX_TITLE = 45;

// ------------------------------------------------------------- the stream
// Reads newline-delimited JSON events from byte chunks. UTF-8 is decoded
// across chunk borders; text left at the end is one last line.
function createLineDecoder(onEvent) {
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  function line(text) {
    const t = text.trim();
    if (!t) return;
    let event;
    try {
      event = JSON.parse(t);
    } catch (_) {
      return;
    }
    if (event && typeof event === "object") onEvent(event);
  }
  function drain() {
    let at;
    while ((at = buffer.indexOf("\n")) >= 0) {
      const text = buffer.slice(0, at);
      buffer = buffer.slice(at + 1);
      line(text);
    }
  }
  return {
    push(chunk) {
      buffer += decoder.decode(chunk, { stream: true });
      drain();
    },
    end() {
      buffer += decoder.decode();
      drain();
      const rest = buffer;
      buffer = "";
      line(rest);
    },
  };
}

// ------------------------------------------------------------ attachments
function isPrivateName(name) {
  const n = String(name).toLowerCase();
  return n === ".env" || /\.(pem|key|p12|pfx)$/.test(n);
}

function totalChars(files) {
  return files.reduce((n, f) => n + f.text.length, 0);
}

// Adds picked files ({name, size}) to the attached ones. `readText(file)`
// reads a file's text and is called only for files that pass the size,
// count and name checks. Returns the new list and the names skipped.
async function addAttachments(attached, picked, readText) {
  const list = attached.slice();
  const skipped = [];
  for (const file of picked) {
    if (file.size > MAX_FILE_BYTES || list.length >= MAX_FILES || isPrivateName(file.name)) {
      skipped.push(file.name);
      continue;
    }
    let text;
    try {
      text = await readText(file);
    } catch (_) {
      skipped.push(file.name);
      continue;
    }
    if (text.includes("\0") || totalChars(list) + text.length > MAX_TOTAL_CHARS) {
      skipped.push(file.name);
      continue;
    }
    list.push({ name: file.name, text });
  }
  return { attached: list, skipped };
}

function attachMessage(skipped) {
  return skipped.length
    ? "Skipped files that are too large, private, or not text: " + skipped.join(", ")
    : "Files attached. They will be included with your next message.";
}

// ---------------------------------------------------------------- context
function buildContext(project, files, selection) {
  const parts = [];
  if (project) parts.push("PROJECT: " + (project.name || "") + "\nNOTES: " + (project.note || ""));
  for (const f of files || []) parts.push("FILE: " + f.name + "\n" + f.text);
  let text = W.cutText(parts.join("\n\n"), MAX_CONTEXT_CHARS);
  if (selection) text += "\n\nCURRENT CLIP / PUBLISH SELECTION (reference data):\n" + JSON.stringify(selection);
  return text;
}

function titleFrom(text) {
  return W.cutText(text, MAX_TITLE);
}

// ----------------------------------------------------- conversation list
const MAX_CHAT_NAME = 80;
// Asked after the last reply when the user continues a reply that was cut
// off; the new text is added to that reply.
const CONTINUE_PROMPT = "Continue your previous reply exactly where it stopped. Do not repeat what you already wrote.";

function isEmptyChat(chat) {
  return !Array.isArray(chat.messages) || chat.messages.length === 0;
}

// The list with the first conversation that has no messages moved to the
// front, and that conversation; or null when every one has messages.
function reuseEmpty(chats) {
  const at = chats.findIndex(isEmptyChat);
  if (at < 0) return null;
  const chat = chats[at];
  return { chats: [chat, ...chats.slice(0, at), ...chats.slice(at + 1)], chat };
}

// A name the user gave a conversation, or null for a blank one.
function chatName(text) {
  const name = W.cutText(String(text || "").replace(/\s+/g, " ").trim(), MAX_CHAT_NAME);
  return name ? name : null;
}

// Takes a conversation out of the list. Returns the new list and active id,
// and what undoing needs; null when the id is unknown.
function removeChat(chats, active, id) {
  const index = chats.findIndex((c) => c.id === id);
  if (index < 0) return null;
  const chat = chats[index];
  return {
    chats: chats.filter((c) => c.id !== id),
    active: active === id ? null : active,
    removed: { chat, index, wasActive: active === id },
  };
}

// Puts a removed conversation back where it was (or at the end of a list
// that has grown shorter meanwhile), open again if it was open.
function restoreChat(chats, active, removed) {
  if (chats.some((c) => c.id === removed.chat.id)) return { chats, active };
  const at = Math.min(removed.index, chats.length);
  return {
    chats: [...chats.slice(0, at), removed.chat, ...chats.slice(at)],
    active: removed.wasActive ? removed.chat.id : active,
  };
}

// The messages a reply is asked with: the conversation reduced to role and
// content, and the request to go on when a cut-off reply is continued.
function requestMessages(chat, continuing) {
  const list = (chat.messages || []).map((m) => ({ role: m.role, content: m.content }));
  if (continuing) list.push({ role: "user", content: CONTINUE_PROMPT });
  return list;
}

// ----------------------------------------------------------------- export
function exportName(title) {
  const kept = String(title || "").replace(/[^A-Za-z0-9 -]/g, "").slice(0, MAX_TITLE);
  return "KELO-" + (kept.trim() ? kept : "conversation") + ".md";
}

function exportMarkdown(chat) {
  const parts = ["# " + (chat.title || "New conversation")];
  for (const m of chat.messages || []) {
    let block = "## " + (m.role === "user" ? "You" : "KELO") + "\n\n" + (m.content || "");
    if (m.error) block += "\n\n[Partial reply: " + m.error + "]";
    parts.push(block);
  }
  return parts.join("\n\n") + "\n";
}

export {
  MAX_FILES, MAX_FILE_BYTES,
  createLineDecoder, isPrivateName, addAttachments, attachMessage,
  buildContext, titleFrom, exportName, exportMarkdown,
  CONTINUE_PROMPT, isEmptyChat, reuseEmpty, chatName, removeChat, restoreChat, requestMessages,
};
