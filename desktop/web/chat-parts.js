// The pieces the conversation view is built from: messages and answers in
// Markdown, the live action rail, the conversation list, the head, the
// controls, attached files and the composer. Each builder reads the page
// state and gives back new elements; the view decides where they go.
import { Kelo as K } from "./app.js";
import * as M from "./markdown.js";

const { state, h, plusLabel } = K;

const NEW_TITLE = "New conversation";
const PERSONAL = "Personal workspace";
const MODES = [
  ["assistant", "Everyday"],
  ["code", "Code partner"],
  ["creator", "Content creator"],
  ["planner", "Project planner"],
  ["research", "Research & sources"],
];
const STARTERS = [
  ["Study my code", "code", "Read the attached code carefully. Explain what it does, find real bugs, and provide complete fixes with verification steps."],
  ["Create my next video", "creator", "Help me create a complete short-form video script with a strong hook, visual cues, captions and a practical shot list."],
  ["Turn an idea into a plan", "planner", "Turn my project idea into a concrete plan with milestones, risks and the first three actions."],
  ["Analyze my material", "research", "Analyze the supplied project material. Separate supported findings from uncertainty and give clear recommendations."],
];
const PICKER_TYPES = ".txt,.md,.go,.py,.js,.ts,.tsx,.jsx,.json,.css,.html,.csv,.yml,.yaml,.sql,.rs,.java,.cpp,.c,.h";
const SVG = "http://www.w3.org/2000/svg";
const ICONS = {
  rename: "M10.5 2.5l3 3L6 13H3v-3z",
  delete: "M2.5 4.5h11M6.5 4.5V3h3v1.5M4 4.5l.7 8.5h6.6l.7-8.5",
  list: "M2.5 4h11M2.5 8h11M2.5 12h11",
};

function copies(files) {
  return (Array.isArray(files) ? files : []).map((f) => ({ name: String(f.name), text: String(f.text) }));
}

function titleOf(chat) {
  return String((chat && chat.title) || NEW_TITLE);
}

function icon(name) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", ICONS[name]);
  svg.append(path);
  return svg;
}

// ------------------------------------------------------------- answers
// Builds the elements of an answer from its Markdown records; only the
// known tags and attributes are made.
function build(node) {
  if (typeof node === "string") return document.createTextNode(node);
  if (!M.TAGS.has(node.tag)) return document.createTextNode("");
  const attrs = {};
  for (const [k, v] of Object.entries(node.attrs)) if (M.ATTRIBUTES.has(k)) attrs[k] = v;
  return h(node.tag, attrs, node.children.map(build));
}

function formatted(text) {
  return h("div", { class: "prose" }, M.tree(text).map(build));
}

// ---------------------------------------------------------------- parts
function railEntry(ev) {
  const finished = ev.status === "done" || ev.status === "failed";
  const mark = ev.status === "done" ? "✓" : ev.status === "failed" ? "!" : "◌";
  return h("li", { class: "rail-entry " + (finished ? ev.status : "working") },
    h("span", { class: "rail-mark", "aria-hidden": "true" }, mark),
    h("span", { class: "rail-text" }, String(ev.label || ev.tool) + " · " + String(ev.status || "")),
    finished && typeof ev.draft_id === "string" && ev.draft_id
      ? h("button", { type: "button", class: "link-button", "data-action": "review-draft", "data-id": ev.draft_id }, "Review prepared post")
      : null);
}

function rail(events, isLive) {
  if (!events || !events.length) return null;
  return h("ul", { class: isLive ? "action-rail live" : "action-rail", id: isLive ? "action-rail" : null, "aria-live": isLive ? "polite" : null },
    events.map(railEntry));
}

function avatar() {
  return h("div", { class: "avatar", "aria-hidden": "true" }, "K");
}

function messageView(m, index, last) {
  if (m.role === "user") {
    return h("article", { class: "msg user", "aria-label": "You" }, h("div", { class: "bubble" }, String(m.content || "")));
  }
  // The newest reply, when cut off, can be continued or asked again.
  const choices = last && m.error && !state.pending;
  return h("article", { class: "msg assistant", "aria-label": "KELO" },
    avatar(),
    h("div", { class: "bubble" },
      formatted(m.content),
      rail(Array.isArray(m.actions) ? m.actions : null, false),
      m.error ? h("p", { class: "msg-error" }, String(m.error)) : null,
      choices
        ? h("div", { class: "reply-choices" },
          h("button", { type: "button", class: "chip-button primary", "data-action": "continue-reply" }, "Continue"),
          h("button", { type: "button", class: "chip-button", "data-action": "retry-reply" }, "Try again"))
        : null,
      h("div", { class: "msg-tools" },
        h("button", { type: "button", class: "chip-button", "data-action": "copy-message", "data-index": index }, "Copy"),
        h("button", { type: "button", class: "chip-button", "data-action": "speak-message", "data-index": index }, "Read aloud"))));
}

function failureView(text) {
  return h("article", { class: "msg assistant failed tail", "aria-label": "KELO" },
    avatar(),
    h("div", { class: "bubble" },
      h("p", { class: "msg-error" }, text),
      h("div", { class: "reply-choices" },
        h("button", { type: "button", class: "chip-button primary", "data-action": "retry-reply" }, "Try again"))));
}

function liveBubble() {
  return h("article", { class: "msg assistant live tail", "aria-label": "KELO" },
    avatar(),
    h("div", { class: "bubble", id: "live-bubble" }, h("div", { class: "live-text" }, state.streamText || "Thinking…")));
}

function welcome() {
  return h("div", { class: "welcome tail" },
    h("div", { class: "welcome-mark", "aria-hidden": "true" }, "✦"),
    h("h3", null, "What are we making today?"),
    h("p", null, "Pick a starting point or write your own message."),
    h("div", { class: "starters" }, STARTERS.map(([label, , text], i) =>
      h("button", { type: "button", class: "starter", "data-action": "starter", "data-id": String(i) },
        h("strong", null, label), h("span", null, text)))));
}

function dateText(iso) {
  const d = new Date(iso);
  return isNaN(d) ? "" : d.toLocaleDateString();
}

function chatItem(c) {
  const title = titleOf(c);
  const on = c.id === state.active;
  return h("li", { class: on ? "chat-item active" : "chat-item" },
    h("button", {
      type: "button", class: "chat-open", "data-action": "open-chat", "data-id": c.id, title,
      "aria-current": on ? "true" : null,
    }, h("span", { class: "chat-title" }, title), h("span", { class: "chat-meta" }, dateText(c.created))),
    h("span", { class: "chat-item-tools" },
      h("button", { type: "button", class: "icon-button small", "data-action": "rename-chat", "data-id": c.id, "aria-label": "Rename " + title, title: "Rename" }, icon("rename")),
      h("button", { type: "button", class: "icon-button small", "data-action": "delete-chat", "data-id": c.id, "aria-label": "Delete " + title, title: "Delete" }, icon("delete"))));
}

function chatListView() {
  return h("aside", { class: "chat-list", id: "chat-list", "aria-label": "Conversations" },
    h("button", { type: "button", class: "button primary wide", "data-action": "new-chat" }, plusLabel("＋ New conversation")),
    h("p", { class: "overline" }, "RECENT"),
    state.chats.length
      ? h("ul", { class: "chat-items" }, state.chats.map(chatItem))
      : h("p", { class: "muted small" }, "Your conversations appear here."));
}

function headView(chat, project, listOpen) {
  const messages = chat ? chat.messages : [];
  return h("header", { class: "chat-head" },
    h("button", {
      type: "button", class: "icon-button list-toggle", "data-action": "toggle-chat-list", "aria-controls": "chat-list",
      "aria-expanded": listOpen ? "true" : "false", "aria-label": "Conversations", title: "Conversations",
    }, icon("list")),
    h("div", { class: "chat-heading" },
      h("h2", { id: "chat-title", title: titleOf(chat) }, titleOf(chat)),
      h("p", { class: "muted" }, "Project: " + (project ? String(project.name) : PERSONAL) + " · ",
        h("span", { class: "model-name" }, state.model))),
    h("div", { class: "head-tools" },
      h("button", { type: "button", class: "button ghost", "data-action": "export-chat", disabled: !messages.length }, "Export"),
      h("button", { type: "button", class: "button ghost", "data-action": "read-reply", disabled: !messages.some((m) => m.role === "assistant") }, "Read aloud")));
}

function controlsView(project) {
  return h("div", { class: "chat-controls" },
    h("label", { class: "field inline" }, h("span", null, "Mode"),
      h("select", { id: "chat-mode" }, MODES.map(([v, label]) => h("option", { value: v, selected: v === state.mode }, label)))),
    h("label", { class: "field inline" }, h("span", null, "Project"),
      h("select", { id: "chat-project" },
        h("option", { value: "", selected: !project }, PERSONAL),
        state.projects.map((p) => h("option", { value: p.id, selected: project && p.id === project.id }, String(p.name))))),
    h("button", { type: "button", class: "button ghost", "data-action": "attach" }, plusLabel("＋ Code or text")),
    h("input", { type: "file", id: "attach-input", multiple: true, accept: PICKER_TYPES, hidden: true }));
}

// Files not sent yet, or else those that went with an earlier message and
// still travel as reference with each message, marked as sent.
function chipsView(chat) {
  const sent = !state.attachments.length;
  const files = shownFiles(chat);
  return h("ul", { class: "chips", "aria-label": "Attached files", hidden: !files.length }, files.map((f, i) =>
    h("li", { class: sent ? "file-chip sent" : "file-chip", title: sent ? "Sent · included as reference with each message" : null },
      h("span", null, f.name),
      sent ? h("small", { class: "chip-note" }, "sent") : null,
      h("button", { type: "button", "data-action": "remove-attachment", "data-index": i, "aria-label": "Remove " + f.name, title: "Remove" }, "×"))));
}

function sendButton() {
  return state.pending
    ? h("button", { type: "button", class: "button danger", "data-action": "stop-reply", title: "Stop (Esc)" }, "Stop")
    : h("button", { type: "submit", class: "button primary", id: "send" }, "Send");
}

// The composer form around the given send button.
function composerView(send) {
  const area = h("textarea", {
    id: "composer", maxlength: 128000, rows: 3, placeholder: "Message KELO… or use your microphone", "aria-label": "Message",
  });
  area.value = state.draft;
  return h("form", { class: "composer", id: "composer-form" },
    area,
    h("div", { class: "composer-bar" },
      h("div", { class: "voice-buttons" },
        h("button", { type: "button", class: "chip-button", "data-action": "dictate" }, "◉ Live dictation"),
        h("button", { type: "button", class: "chip-button", "data-action": "record" }, "● Record")),
      send));
}

function shownFiles(chat) {
  return state.attachments.length ? state.attachments : copies(chat && chat.referenceFiles);
}

export {
  NEW_TITLE, MODES, STARTERS,
  copies, titleOf, formatted, rail, messageView, failureView, liveBubble, welcome,
  chatListView, headView, controlsView, chipsView, sendButton, composerView, shownFiles,
};
