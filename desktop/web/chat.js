// The conversation view: conversations, the streamed reply, the live action
// rail, attachments and export.
(function () {
  "use strict";

  const K = window.Kelo;
  const C = window.KeloChat;
  const W = window.KeloWorkspace;
  const { state, h, $, plusLabel } = K;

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

  // The reply being streamed: its abort handle, the navigation an action asked
  // for, and the chain of refreshes that finished actions started.
  let abort = null;
  let navigation = null;
  let refreshes = Promise.resolve();

  function activeChat() {
    return state.chats.find((c) => c.id === state.active) || null;
  }

  function chosenProject() {
    return state.projects.find((p) => p.id === state.projectId) || null;
  }

  function createChat() {
    const chat = { id: W.newId(), title: NEW_TITLE, created: new Date().toISOString(), messages: [] };
    state.chats.unshift(chat);
    state.active = chat.id;
    return chat;
  }

  function copies(files) {
    return (Array.isArray(files) ? files : []).map((f) => ({ name: String(f.name), text: String(f.text) }));
  }

  // ------------------------------------------------------------- rendering
  function formatted(text) {
    const body = h("div", { class: "prose" });
    for (const block of C.formatMessage(text)) {
      if ("code" in block) {
        body.append(h("pre", null, h("code", null, block.code)));
        continue;
      }
      const para = h("div", { class: "para" });
      for (const line of block.lines) {
        const el = h("div", { class: line.heading ? "line heading" : "line" });
        if (!line.parts.length) el.classList.add("blank");
        for (const part of line.parts) {
          let node = part.href
            ? h("a", { href: part.href, target: "_blank", rel: "noopener noreferrer" }, part.text)
            : document.createTextNode(part.text);
          if (part.bold) node = h("strong", null, node);
          el.append(node);
        }
        para.append(el);
      }
      body.append(para);
    }
    return body;
  }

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

  function rail(events, live) {
    if (!events || !events.length) return null;
    return h("ul", { class: live ? "action-rail live" : "action-rail", id: live ? "action-rail" : null, "aria-live": live ? "polite" : null },
      events.map(railEntry));
  }

  function messageView(m, index) {
    if (m.role === "user") {
      return h("article", { class: "msg user" }, h("div", { class: "bubble" }, String(m.content || "")));
    }
    return h("article", { class: "msg assistant" },
      h("div", { class: "avatar", "aria-hidden": "true" }, "K"),
      h("div", { class: "bubble" },
        formatted(m.content),
        rail(Array.isArray(m.actions) ? m.actions : null, false),
        m.error ? h("p", { class: "msg-error" }, String(m.error)) : null,
        h("div", { class: "msg-tools" },
          h("button", { type: "button", class: "chip-button", "data-action": "copy-message", "data-index": index }, "Copy"),
          h("button", { type: "button", class: "chip-button", "data-action": "speak-message", "data-index": index }, "Read aloud"))));
  }

  function liveBubble() {
    return h("article", { class: "msg assistant live" },
      h("div", { class: "avatar", "aria-hidden": "true" }, "K"),
      h("div", { class: "bubble", id: "live-bubble" }, h("div", { class: "live-text" }, state.streamText || "Thinking…")));
  }

  function welcome() {
    return h("div", { class: "welcome" },
      h("div", { class: "welcome-mark", "aria-hidden": "true" }, "✦"),
      h("h3", null, "What are we making today?"),
      h("p", null, "Pick a starting point or write your own message."),
      h("div", { class: "starters" }, STARTERS.map(([label, , text], i) =>
        h("button", { type: "button", class: "starter", "data-action": "starter", "data-index": i },
          h("strong", null, label), h("span", null, text)))));
  }

  function chatList() {
    return h("aside", { class: "chat-list", "aria-label": "Conversations" },
      h("button", { type: "button", class: "button primary wide", "data-action": "new-chat" }, plusLabel("＋ New conversation")),
      h("p", { class: "overline" }, "RECENT"),
      h("nav", null, state.chats.map((c) =>
        h("button", {
          type: "button", class: c.id === state.active ? "chat-item active" : "chat-item",
          "data-action": "open-chat", "data-id": c.id, title: String(c.title || NEW_TITLE),
        }, h("span", { class: "chat-title" }, String(c.title || NEW_TITLE)),
        h("span", { class: "chat-meta" }, dateText(c.created))))),
      state.chats.length ? null : h("p", { class: "muted small" }, "Your conversations appear here."));
  }

  function dateText(iso) {
    const d = new Date(iso);
    return isNaN(d) ? "" : d.toLocaleDateString();
  }

  function shownFiles(chat) {
    return state.attachments.length ? state.attachments : copies(chat && chat.referenceFiles);
  }

  function render() {
    const chat = activeChat();
    const project = chosenProject();
    const messages = chat ? chat.messages : [];
    const hasAssistant = messages.some((m) => m.role === "assistant");
    const files = shownFiles(chat);

    const head = h("header", { class: "chat-head" },
      h("div", null,
        h("h2", { id: "chat-title" }, chat ? String(chat.title || NEW_TITLE) : NEW_TITLE),
        h("p", { class: "muted" }, "Project: " + (project ? String(project.name) : PERSONAL) + " · " + state.model)),
      h("div", { class: "head-tools" },
        h("button", { type: "button", class: "button ghost", "data-action": "export-chat", disabled: !messages.length }, "Export"),
        h("button", { type: "button", class: "button ghost", "data-action": "read-reply", disabled: !hasAssistant }, "Read aloud")));

    const controls = h("div", { class: "chat-controls" },
      h("label", { class: "field inline" }, h("span", null, "Mode"),
        h("select", { id: "chat-mode" }, MODES.map(([v, label]) => h("option", { value: v, selected: v === state.mode }, label)))),
      h("label", { class: "field inline" }, h("span", null, "Project"),
        h("select", { id: "chat-project" },
          h("option", { value: "", selected: !project }, PERSONAL),
          state.projects.map((p) => h("option", { value: p.id, selected: project && p.id === project.id }, String(p.name))))),
      h("button", { type: "button", class: "button ghost", "data-action": "attach" }, plusLabel("＋ Code or text")),
      h("input", { type: "file", id: "attach-input", multiple: true, accept: PICKER_TYPES, hidden: true }));

    const chips = files.length
      ? h("ul", { class: "chips", "aria-label": "Attached files" }, files.map((f, i) =>
        h("li", { class: "file-chip" }, h("span", null, f.name),
          h("button", { type: "button", "data-action": "remove-attachment", "data-index": i, "aria-label": "Remove " + f.name, title: "Remove" }, "×"))))
      : null;

    const list = h("div", { class: "messages", id: "messages", role: "log" });
    if (!messages.length && !state.pending) list.append(welcome());
    messages.forEach((m, i) => list.append(messageView(m, i)));
    if (state.pending) list.append(liveBubble());

    const composer = h("form", { class: "composer", id: "composer-form" },
      h("textarea", {
        id: "composer", maxlength: 128000, rows: 3, placeholder: "Message KELO… or use your microphone",
        "aria-label": "Message",
      }),
      h("div", { class: "composer-bar" },
        h("div", { class: "voice-buttons" },
          h("button", { type: "button", class: "chip-button", "data-action": "dictate" }, "◉ Live dictation"),
          h("button", { type: "button", class: "chip-button", "data-action": "record" }, "● Record")),
        state.pending
          ? h("button", { type: "button", class: "button danger", "data-action": "stop-reply" }, "Stop")
          : h("button", { type: "submit", class: "button primary", id: "send" }, "Send")));
    composer.querySelector("textarea").value = state.draft;

    const foot = h("p", { class: "footnote" }, K.desktop
      ? "Your key stays on this device. Selected project notes and files are sent to OpenAI with your message."
      : "Interactive preview · Install KELO to use AI and voice.");

    return h("section", { class: "view chat-view" },
      chatList(),
      h("div", { class: "conversation" },
        head, h("div", { id: "live-rail" }, rail(state.liveActions, true)), controls, chips, list, composer, foot));
  }

  function shown() {
    K.voice.markButtons();
    scrollToEnd();
    if (!state.pending) {
      const c = $("composer");
      if (c) c.focus();
    }
  }

  function scrollToEnd() {
    const list = $("messages");
    if (list) list.scrollTop = list.scrollHeight;
  }

  function rerender() {
    if (state.view === "chat") K.render();
  }

  // --------------------------------------------------------- conversations
  function newConversation() {
    if (state.pending) {
      K.toast("Stop or finish the current reply before starting another conversation.");
      return;
    }
    state.draft = "";
    state.attachments = [];
    createChat();
    K.save();
    K.layout("chat");
  }

  function openChat(el) {
    if (state.pending) {
      K.toast("Stop or finish the current reply before switching conversations.");
      return;
    }
    state.active = el.dataset.id;
    K.save();
    K.layout("chat");
  }

  // Opens the view with text in the composer, creating a conversation when
  // none is open.
  function prompt(text, mode) {
    if (mode) state.mode = mode;
    if (!activeChat()) createChat();
    K.save();
    K.layout("chat");
    if (state.pending) return;
    state.draft = text;
    const c = $("composer");
    if (c) {
      c.value = text;
      c.focus();
    }
  }

  // ------------------------------------------------------------------- send
  function setLive(content, asFormatted) {
    const bubble = $("live-bubble");
    if (!bubble) return;
    bubble.replaceChildren(asFormatted ? formatted(content) : h("div", { class: "live-text" }, content));
    scrollToEnd();
  }

  function updateRail(ev) {
    if (!ev || typeof ev.id !== "string" || typeof ev.tool !== "string") return;
    const at = state.liveActions.findIndex((a) => a.id === ev.id);
    if (at >= 0) state.liveActions[at] = ev;
    else state.liveActions.push(ev);
    const holder = $("live-rail");
    if (holder) holder.replaceChildren(rail(state.liveActions, true) || "");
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

  async function readReply(chat, context, signal) {
    let answer = "";
    let complete = false;
    const res = await fetch("/api/chat/stream", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-KELO-SESSION": K.token },
      body: JSON.stringify({
        messages: chat.messages.map((m) => ({ role: m.role, content: m.content })),
        mode: state.mode,
        context,
      }),
      signal,
    });
    if (!res.ok) {
      let text = "";
      try {
        const data = await res.json();
        if (data && typeof data.error === "string") text = data.error;
      } catch (_) { /* no JSON body */ }
      throw new Error(text || "Could not start the reply.");
    }
    const handle = (ev) => {
      const text = typeof ev.text === "string" ? ev.text : "";
      switch (ev.type) {
        case "reset":
          answer = "";
          state.streamText = "";
          setLive("Working…");
          break;
        case "action":
          updateRail(ev.event);
          break;
        case "delta":
          answer += text;
          state.streamText = answer;
          setLive(answer);
          break;
        case "status":
          if (!answer) setLive(text);
          break;
        case "answer":
          answer = text;
          state.streamText = answer;
          setLive(answer, true);
          break;
        case "done":
          complete = true;
          break;
        case "error":
          throw new Error(text);
        default:
          break;
      }
    };
    const decoder = C.createLineDecoder(handle);
    const reader = res.body.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        decoder.push(value);
      }
      decoder.end();
    } catch (err) {
      reader.cancel().catch(() => {});
      err.partial = answer;
      throw err;
    }
    if (!complete) {
      const err = new Error("The connection ended early. Your partial reply has been saved.");
      err.partial = answer;
      throw err;
    }
    return answer;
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
    const chat = activeChat() || createChat();
    chat.messages.push({ role: "user", content: text });
    if (chat.title === NEW_TITLE) chat.title = C.titleFrom(text);
    if (state.attachments.length) chat.referenceFiles = copies(state.attachments);
    const context = C.buildContext(chosenProject(), shownFiles(chat), state.selection);

    state.liveActions = [];
    navigation = null;
    refreshes = Promise.resolve();
    state.pending = true;
    state.streamText = "";
    state.draft = "";
    K.save();
    K.layout("chat");
    await K.flushWorkspace();

    const controller = new AbortController();
    abort = controller;
    let answer = "";
    let failure = "";
    try {
      answer = await readReply(chat, context, controller.signal);
    } catch (err) {
      answer = typeof err.partial === "string" ? err.partial : "";
      failure = controller.signal.aborted ? "Stopped by you." : err.message || "Request failed";
    }
    await refreshes;
    const actions = state.liveActions.map((a) => Object.assign({}, a));
    if (!answer && actions.length) answer = "KELO action results are shown below.";
    if (answer) {
      const message = { role: "assistant", content: answer };
      if (actions.length) message.actions = actions;
      if (failure) message.error = failure;
      chat.messages.push(message);
    } else if (failure) {
      K.toast(failure);
    }
    state.pending = false;
    state.streamText = "";
    abort = null;
    state.attachments = [];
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
    if (!failure && answer && state.prefs.speakReplies) K.voice.speak(answer);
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
    const list = state.attachments.length ? state.attachments.slice() : copies(chat && chat.referenceFiles);
    list.splice(Number(el.dataset.index), 1);
    state.attachments = list;
    if (chat) chat.referenceFiles = copies(list);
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

  async function copyMessage(el) {
    const chat = activeChat();
    const m = chat && chat.messages[Number(el.dataset.index)];
    if (!m) return;
    try {
      await navigator.clipboard.writeText(m.content);
      K.toast("Copied.");
    } catch (_) {
      K.toast("Copy is unavailable. Select the text and use Ctrl+C.");
    }
  }

  // ------------------------------------------------------------ wiring
  K.views.chat = {
    render,
    shown,
    leave() {
      const c = $("composer");
      if (c) state.draft = c.value;
      K.voice.stopMicrophone(false);
    },
  };

  Object.assign(K.actions, {
    "new-chat": newConversation,
    "open-chat": openChat,
    starter(el) {
      const s = STARTERS[Number(el.dataset.index)];
      if (s) prompt(s[2], s[1]);
    },
    "stop-reply"() {
      if (abort) abort.abort();
    },
    attach() {
      const input = $("attach-input");
      if (input) input.click();
    },
    "remove-attachment": removeAttachment,
    "export-chat": exportChat,
    "copy-message": copyMessage,
    "speak-message"(el) {
      const chat = activeChat();
      const m = chat && chat.messages[Number(el.dataset.index)];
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

  K.chat = { MODES, newConversation, prompt, activeChat, formatted, download };
})();
