// Rules of the conversation view that need no page: answer formatting, the
// reader of the reply stream, attachments, project context and export.
(function (root, factory) {
  if (typeof module === "object" && module.exports) module.exports = factory(require("./workspace-rules.js"));
  else root.KeloChat = factory(root.KeloWorkspace);
})(typeof self !== "undefined" ? self : this, function (W) {
  "use strict";

  const MAX_FILES = 8;
  const MAX_FILE_BYTES = 120000;
  const MAX_TOTAL_CHARS = 30000;
  const MAX_CONTEXT_CHARS = 380000;
  const MAX_TITLE = 45;

  // ------------------------------------------------------------ formatting
  // Model output becomes a list of blocks that the page turns into elements:
  //   {code: text}
  //   {lines: [{heading: bool, parts: [{text, bold} | {text, bold, href}]}]}
  // Only http(s) links to a named host without credentials become links.

  function safeLink(address) {
    let url;
    try {
      url = new URL(address);
    } catch (_) {
      return null;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    if (!url.hostname || url.username || url.password) return null;
    return url.href;
  }

  const LINK = /\[([^\]\n]*)\]\(([^\s()]+)\)/g;
  const LANGUAGE_LINE = /^[A-Za-z0-9_.+#-]*\n/;

  function splitLinks(line) {
    const pieces = [];
    let last = 0;
    for (const m of line.matchAll(LINK)) {
      const href = safeLink(m[2]);
      if (!href) continue;
      if (m.index > last) pieces.push({ text: line.slice(last, m.index) });
      pieces.push({ text: m[1] || m[2], href });
      last = m.index + m[0].length;
    }
    if (last < line.length) pieces.push({ text: line.slice(last) });
    return pieces;
  }

  // Marks text between pairs of "**" on one line as bold; an unpaired marker
  // stays as it is.
  function applyBold(pieces) {
    let markers = 0;
    for (const p of pieces) if (!p.href) markers += p.text.split("**").length - 1;
    let usable = markers - (markers % 2);
    let bold = false;
    const out = [];
    const push = (part) => {
      if (!part.text) return;
      const prev = out[out.length - 1];
      if (prev && !prev.href && !part.href && prev.bold === part.bold) prev.text += part.text;
      else out.push(part);
    };
    for (const p of pieces) {
      if (p.href) {
        push({ text: p.text, bold, href: p.href });
        continue;
      }
      const bits = p.text.split("**");
      bits.forEach((bit, i) => {
        if (i > 0) {
          if (usable > 0) {
            usable -= 1;
            bold = !bold;
          } else {
            push({ text: "**", bold });
          }
        }
        push({ text: bit, bold });
      });
    }
    return out;
  }

  function formatProse(text) {
    return text.split("\n").map((raw) => {
      const heading = /^#{1,4} /.test(raw);
      const line = heading ? raw.replace(/^#{1,4} /, "") : raw;
      return { heading, parts: applyBold(splitLinks(line)) };
    });
  }

  function formatMessage(text) {
    const pieces = String(text || "").split("```");
    const blocks = [];
    pieces.forEach((piece, i) => {
      if (i % 2 === 1) {
        blocks.push({ code: piece.replace(LANGUAGE_LINE, "").replace(/\n$/, "") });
      } else if (piece) {
        const lines = formatProse(piece.replace(/^\n+|\n+$/g, ""));
        if (lines.length && !(lines.length === 1 && lines[0].parts.length === 0)) blocks.push({ lines });
      }
    });
    return blocks;
  }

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

  return {
    MAX_FILES, MAX_FILE_BYTES,
    safeLink, formatMessage, createLineDecoder, isPrivateName, addAttachments, attachMessage,
    buildContext, titleFrom, exportName, exportMarkdown,
  };
});
