// The conversation view: conversations and their list, sending a message and
// showing its reply as it streams, attachments and export. The view's pieces
// are built in chat-parts.js and the reply stream is read in chat-stream.js.
//
// The view is built once when it opens; while it stays open its parts are
// updated in place, so the composer keeps its text and focus during a reply
// and the message list stays one live region that announces new messages.
import { Kelo as K } from "./app.js";
import * as C from "./chat-rules.js";
import * as W from "./workspace-rules.js";
import * as P from "./chat-parts.js";
import { readReply } from "./chat-stream.js";

const { state, h, $ } = K;

const BUSY = "Stop or finish the current reply first.";
const RECENT_IN_SIDEBAR = 8;

// The reply being streamed: its conversation, abort handle, the navigation
// an action asked for, and the chain of refreshes that finished actions
// started.
let streaming = null;
let abort = null;
let navigation = null;
let refreshes = Promise.resolve();
// A reply that failed before any text, shown under its conversation until
// the next reply starts. Only the page holds it.
let failure = null;
// The open view's parts, and what its message list shows.
let parts = null;
let shownList = { chat: null, nodes: [] };
let live = null;
// The conversation list, opened over the conversation in a small window.
let listOpen = false;

function activeChat() {
  return state.chats.find((c) => c.id === state.active) || null;
}

function chosenProject() {
  return state.projects.find((p) => p.id === state.projectId) || null;
}

function createChat() {
  const chat = { id: W.newId(), title: P.NEW_TITLE, created: new Date().toISOString(), messages: [] };
  state.chats.unshift(chat);
  state.active = chat.id;
  return chat;
}

// Opens a conversation without messages, reusing one where there is one.
function openEmptyChat() {
  const reuse = C.reuseEmpty(state.chats);
  if (!reuse) return createChat();
  state.chats = reuse.chats;
  state.active = reuse.chat.id;
  return reuse.chat;
}

// -------------------------------------------------------------- the view
function render() {
  parts = {};
  shownList = { chat: null, nodes: [] };
  parts.aside = h("aside");
  parts.head = h("header");
  parts.controls = h("div");
  parts.chips = h("ul");
  parts.rail = h("div", { id: "live-rail" });
  parts.list = h("div", { class: "messages", id: "messages", role: "log", "aria-live": "polite", "aria-label": "Messages", tabindex: "0" });
  parts.send = P.sendButton();
  parts.composer = P.composerView(parts.send);
  parts.root = h("section", { class: "view chat-view" },
    parts.aside,
    h("div", { class: "conversation" },
      parts.head, parts.rail, parts.controls, parts.chips, parts.list, parts.composer,
      h("p", { class: "footnote" }, K.desktop
        ? "Your key stays on this device. Selected project notes and files are sent to OpenAI with your message."
        : "Interactive preview · Install KELO to use AI and voice.")));
  fill();
  return parts.root;
}

function mounted() {
  return Boolean(parts && state.view === "chat" && parts.root.isConnected);
}

function swap(name, next) {
  parts[name].replaceWith(next);
  parts[name] = next;
}

// Brings every part of the open view up to date, keeping the keyboard focus.
function fill() {
  const chat = activeChat();
  const project = chosenProject();
  K.keepFocus(parts.root, () => {
    swap("aside", P.chatListView());
    swap("head", P.headView(chat, project, listOpen));
    swap("controls", P.controlsView(project));
    swap("chips", P.chipsView(chat));
    swap("send", P.sendButton());
    parts.rail.replaceChildren(P.rail(state.liveActions, true) || "");
    fillList(chat);
  });
  parts.root.classList.toggle("list-open", listOpen);
  sideList();
}

// Shows the conversation's messages: nodes of unchanged messages stay, so
// the list announces only what is new.
function fillList(chat) {
  const list = parts.list;
  const id = chat ? chat.id : "";
  const follow = nearEnd();
  if (shownList.chat !== id) {
    list.replaceChildren();
    shownList = { chat: id, nodes: [] };
  }
  for (const n of Array.from(list.children)) if (n.classList.contains("tail")) n.remove();
  const messages = chat ? chat.messages : [];
  messages.forEach((m, i) => {
    const last = i === messages.length - 1;
    const sig = JSON.stringify([m.role, m.content, m.error || "", m.actions || null, last && !state.pending]);
    const had = shownList.nodes[i];
    if (had && had.sig === sig) return;
    const node = P.messageView(m, i, last);
    if (had) had.node.replaceWith(node);
    else list.append(node);
    shownList.nodes[i] = { sig, node };
  });
  while (shownList.nodes.length > messages.length) shownList.nodes.pop().node.remove();
  if (!messages.length && !state.pending) list.append(P.welcome());
  if (failure && failure.chat === id && !state.pending) list.append(P.failureView(failure.text));
  if (state.pending && live && streaming === id) list.append(live);
  list.setAttribute("aria-busy", state.pending ? "true" : "false");
  if (follow) scrollToEnd();
}

// The recent conversations under "Chats" in the sidebar.
function sideList() {
  const ul = $("side-chats");
  if (!ul) return;
  K.keepFocus(ul, () => {
    ul.replaceChildren(...state.chats.slice(0, RECENT_IN_SIDEBAR).map((c) => {
      const on = state.view === "chat" && c.id === state.active;
      return h("li", null, h("button", {
        type: "button", class: on ? "side-chat active" : "side-chat", "data-action": "open-chat", "data-id": c.id,
        title: P.titleOf(c), "aria-current": on ? "true" : null,
      }, P.titleOf(c)));
    }));
  });
}

function shown() {
  K.voice.markButtons();
  revealLatest();
  const c = $("composer");
  if (c && !K.dialogs.isOpen()) c.focus({ preventScroll: true });
}

// An opened conversation shows its latest message from its start: the end
// of the list, or the top of a reply taller than the list.
function revealLatest() {
  const list = parts && parts.list;
  const last = shownList.nodes.length ? shownList.nodes[shownList.nodes.length - 1].node : null;
  if (!list || !last || state.pending || last.offsetHeight <= list.clientHeight) {
    scrollToEnd();
    return;
  }
  list.scrollTop += last.getBoundingClientRect().top - list.getBoundingClientRect().top - 12;
}

function nearEnd() {
  const list = parts && parts.list;
  return !list || !list.isConnected || list.scrollHeight - list.scrollTop - list.clientHeight < 80;
}

function scrollToEnd() {
  const list = parts && parts.list;
  if (list) list.scrollTop = list.scrollHeight;
}

function rerender() {
  if (mounted()) fill();
  else sideList();
}

// --------------------------------------------------------- conversations
function newConversation() {
  if (state.pending) {
    K.toast("Stop or finish the current reply before starting another conversation.");
    return;
  }
  state.draft = "";
  state.attachments = [];
  failure = null;
  listOpen = false;
  openEmptyChat();
  K.save();
  K.layout("chat");
}

function openChat(el) {
  if (state.pending && el.dataset.id !== state.active) {
    K.toast("Stop or finish the current reply before switching conversations.");
    return;
  }
  listOpen = false;
  state.active = el.dataset.id;
  K.save();
  K.layout("chat");
}

async function renameChat(el) {
  const chat = state.chats.find((c) => c.id === el.dataset.id);
  if (!chat) return;
  const answer = await K.dialogs.ask("Rename conversation", P.titleOf(chat), { confirm: "Rename" });
  const name = C.chatName(answer);
  if (!name || !state.chats.includes(chat)) return;
  chat.title = name;
  K.save();
  rerender();
}

function deleteChat(el) {
  const id = el.dataset.id;
  if (state.pending && streaming === id) {
    K.toast(BUSY);
    return;
  }
  const result = C.removeChat(state.chats, state.active, id);
  if (!result) return;
  state.chats = result.chats;
  state.active = result.active;
  if (failure && failure.chat === id) failure = null;
  K.save();
  rerender();
  if (!document.activeElement || document.activeElement === document.body) {
    const target = $("composer") || $("main");
    if (target) target.focus({ preventScroll: true });
  }
  K.toast("Conversation deleted.", {
    action: {
      label: "Undo",
      run() {
        const back = C.restoreChat(state.chats, state.active, result.removed);
        state.chats = back.chats;
        if (!(state.pending && back.active !== state.active)) state.active = back.active;
        K.save();
        rerender();
        K.toast("Conversation restored.");
      },
    },
  });
}

// Opens the view with text in the composer, on an empty conversation when
// none is open.
function prompt(text, mode) {
  if (mode) state.mode = mode;
  if (!activeChat()) openEmptyChat();
  K.save();
  if (mounted()) fill();
  else K.layout("chat");
  if (state.pending) return;
  state.draft = text;
  const c = $("composer");
  if (c) {
    c.value = text;
    c.focus();
  }
}

// ------------------------------------------------------------------- send
let liveText = null;
let liveFrame = 0;

// Shows the reply so far in its bubble, once per frame at most.
function setLive(content) {
  liveText = content;
  if (liveFrame) return;
  liveFrame = requestAnimationFrame(() => {
    liveFrame = 0;
    if (!live || liveText === null) return;
    const bubble = live.querySelector(".bubble");
    const follow = nearEnd();
    const text = liveText;
    liveText = null;
    bubble.replaceChildren(text.status ? h("div", { class: "live-text" }, text.status) : P.formatted(text.answer));
    if (follow) scrollToEnd();
  });
}

function updateRail(ev) {
  if (!ev || typeof ev.id !== "string" || typeof ev.tool !== "string") return;
  const at = state.liveActions.findIndex((a) => a.id === ev.id);
  if (at >= 0) state.liveActions[at] = ev;
  else state.liveActions.push(ev);
  const holder = $("live-rail");
  if (holder) holder.replaceChildren(P.rail(state.liveActions, true) || "");
  if (ev.status !== "done" && ev.status !== "failed") return;
  if (ev.tool === "kelo_save_project") {
    refreshes = refreshes.then(() => K.refreshProjects({ flush: true })).catch(() => {
      K.toast("Project saved. Reopen Projects to refresh.");
    });
  } else if (ev.tool === "kelo_preferences") {
    refreshes = refreshes.then(async () => {
      const prefs = await K.request("/api/preferences");
      if (prefs && typeof prefs === "object") Object.assign(state.prefs, prefs);
    }).catch(() => {});
  } else if (ev.tool === "kelo_open" && ev.status === "done") {
    navigation = { view: typeof ev.view === "string" ? ev.view : "", draft_id: typeof ev.draft_id === "string" ? ev.draft_id : "" };
  }
}


async function send() {
  const composer = $("composer");
  const text = (composer ? composer.value : state.draft).trim();
  if (state.pending || !text) return;
  if (!state.configured) {
    K.toast("Connect OpenAI in Settings first.");
    K.layout("settings");
    return;
  }
  K.voice.stopMicrophone(false);
  K.voice.stopSpeaking();
  const chat = activeChat() || openEmptyChat();
  chat.messages.push({ role: "user", content: text });
  if (chat.title === P.NEW_TITLE) chat.title = C.titleFrom(text);
  if (state.attachments.length) chat.referenceFiles = P.copies(state.attachments);
  state.attachments = [];
  state.draft = "";
  if (composer) composer.value = "";
  await reply(chat, null);
}

// Streams a reply into the conversation: a new assistant message, or more
// text for `target`, a reply that was cut off.
async function reply(chat, target) {
  const context = C.buildContext(chosenProject(), P.shownFiles(chat), state.selection);
  const messages = C.requestMessages(chat, Boolean(target));
  failure = null;
  state.liveActions = [];
  navigation = null;
  refreshes = Promise.resolve();
  state.pending = true;
  state.streamText = "";
  streaming = chat.id;
  live = P.liveBubble();
  K.save();
  if (mounted()) fill();
  else K.layout("chat");
  scrollToEnd();
  await K.flushWorkspace();

  const controller = new AbortController();
  abort = controller;
  let answer = "";
  let reason = "";
  try {
    answer = await readReply({ messages, mode: state.mode, context }, controller.signal, {
      reset() {
        state.streamText = "";
        setLive({ status: "Working…" });
      },
      answer(text) {
        state.streamText = text;
        setLive({ answer: text });
      },
      status(text) {
        setLive({ status: text });
      },
      action: updateRail,
    });
  } catch (err) {
    answer = typeof err.partial === "string" ? err.partial : "";
    reason = controller.signal.aborted ? "Stopped by you." : err.message || "Request failed";
  }
  await refreshes;
  const actions = state.liveActions.map((a) => Object.assign({}, a));
  if (target) {
    if (answer) target.content = String(target.content || "") + answer;
    if (actions.length) target.actions = (Array.isArray(target.actions) ? target.actions : []).concat(actions);
    if (reason) target.error = reason;
    else delete target.error;
    if (reason && !answer) K.toast(reason);
  } else {
    if (!answer && actions.length) answer = "KELO action results are shown below.";
    if (answer) {
      const message = { role: "assistant", content: answer };
      if (actions.length) message.actions = actions;
      if (reason) message.error = reason;
      chat.messages.push(message);
    } else if (reason) {
      failure = { chat: chat.id, text: reason };
      K.toast(reason);
    }
  }
  state.pending = false;
  state.streamText = "";
  streaming = null;
  abort = null;
  live = null;
  state.liveActions = [];
  K.save();
  rerender();
  K.studio.post({ type: "kelo.refresh" });
  if (navigation) {
    const nav = navigation;
    navigation = null;
    if (nav.draft_id) K.studio.openDraftReview(nav.draft_id);
    else if (nav.view) K.layout(nav.view);
  }
  if (!reason && answer && !target && state.prefs.speakReplies) K.voice.speak(answer);
}

// Asks again for the last reply: a cut-off reply is replaced, a reply that
// failed before any text is asked for once more.
function retry() {
  const chat = activeChat();
  if (state.pending || !chat || !chat.messages.length) return;
  const last = chat.messages[chat.messages.length - 1];
  if (last.role === "assistant") {
    if (!last.error) return;
    chat.messages.pop();
  }
  reply(chat, null);
}

function continueReply() {
  const chat = activeChat();
  const last = chat && chat.messages[chat.messages.length - 1];
  if (state.pending || !last || last.role !== "assistant" || !last.error) return;
  reply(chat, last);
}

function stopReply() {
  if (abort) abort.abort();
}

// ------------------------------------------------------------ attachments
async function attach(input) {
  const picked = Array.from(input.files || []);
  input.value = "";
  if (!picked.length) return;
  const result = await C.addAttachments(state.attachments, picked, (f) => f.text());
  state.attachments = result.attached;
  K.toast(C.attachMessage(result.skipped));
  rerender();
}

function removeAttachment(el) {
  const chat = activeChat();
  const list = state.attachments.length ? state.attachments.slice() : P.copies(chat && chat.referenceFiles);
  list.splice(Number(el.dataset.index), 1);
  state.attachments = list;
  if (chat) chat.referenceFiles = P.copies(list);
  K.save();
  rerender();
}

// ----------------------------------------------------------------- export
function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function exportChat() {
  const chat = activeChat();
  if (!chat || !chat.messages.length) return;
  download(C.exportName(chat.title), "text/markdown", C.exportMarkdown(chat));
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    K.toast("Copied.");
  } catch (_) {
    K.toast("Copy is unavailable. Select the text and use Ctrl+C.");
  }
}

function messageAt(el) {
  const chat = activeChat();
  return (chat && chat.messages[Number(el.dataset.index)]) || null;
}

// ------------------------------------------------------------ wiring
K.views.chat = {
  render,
  shown,
  leave() {
    const c = $("composer");
    if (c) state.draft = c.value;
    listOpen = false;
    K.voice.stopMicrophone(false);
    // The sidebar marks the open conversation only while the view shows it.
    queueMicrotask(sideList);
  },
};

Object.assign(K.actions, {
  "new-chat": newConversation,
  "open-chat": openChat,
  "rename-chat": renameChat,
  "delete-chat": deleteChat,
  "toggle-chat-list"() {
    listOpen = !listOpen;
    rerender();
  },
  starter(el) {
    const s = P.STARTERS[Number(el.dataset.id)];
    if (s) prompt(s[2], s[1]);
  },
  "stop-reply": stopReply,
  "retry-reply": retry,
  "continue-reply": continueReply,
  attach() {
    const input = $("attach-input");
    if (input) input.click();
  },
  "remove-attachment": removeAttachment,
  "export-chat": exportChat,
  "copy-message"(el) {
    const m = messageAt(el);
    if (m) copyText(m.content);
  },
  "copy-code"(el) {
    const block = el.closest(".code-block");
    const code = block && block.querySelector("pre code");
    if (code) copyText(code.textContent);
  },
  "speak-message"(el) {
    const m = messageAt(el);
    if (m) K.voice.speak(m.content);
  },
  "read-reply"() {
    const chat = activeChat();
    const last = chat && chat.messages.slice().reverse().find((m) => m.role === "assistant");
    if (last) K.voice.speak(last.content);
  },
  "review-draft"(el) {
    K.studio.openDraftReview(el.dataset.id);
  },
});

K.on("submit", (e) => {
  if (e.target.id !== "composer-form") return;
  e.preventDefault();
  send();
});
K.on("key", (e) => {
  // Escape stops a streaming reply wherever the focus is.
  if (e.key === "Escape" && state.pending && abort) {
    e.preventDefault();
    stopReply();
    return true;
  }
  if (e.target.id !== "composer" || e.key !== "Enter" || e.shiftKey || e.isComposing) return false;
  e.preventDefault();
  send();
  return true;
});
K.on("input", (e) => {
  if (e.target.id === "composer") state.draft = e.target.value;
});
K.on("change", (e) => {
  const id = e.target.id;
  if (id === "chat-mode") {
    state.mode = e.target.value;
    K.save();
  } else if (id === "chat-project") {
    const c = $("composer");
    if (c) state.draft = c.value;
    state.projectId = e.target.value;
    K.save();
    rerender();
  } else if (id === "attach-input") {
    attach(e.target);
  }
});
K.on("save", sideList);
document.addEventListener("DOMContentLoaded", sideList);

K.chat = { MODES: P.MODES, newConversation, prompt, activeChat, formatted: P.formatted, download };
