// Answers arrive as Markdown. The lexer of `marked` cuts them into tokens, and
// these rules turn the tokens into a tree of plain element records
//   {tag, attrs, children}   children: such records or text
// that the page builds with its element builder. Nothing here makes markup:
// raw HTML in an answer stays text, and only web links to a named host
// without credentials become links; any other link shows as written.
import { lexer } from "./vendor/marked.js";

// Every tag and attribute the rules may produce; the page builds nothing else.
const TAGS = new Set([
  "p", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote", "hr", "pre", "code", "table", "thead", "tbody",
  "tr", "th", "td", "strong", "em", "del", "a", "br", "div", "span", "button",
]);
const ATTRIBUTES = new Set([
  "href", "target", "rel", "title", "start", "class", "tabindex", "role", "aria-label", "type", "data-action",
]);
const LEXER_OPTIONS = { gfm: true, breaks: true };
const LANGUAGE = /^[A-Za-z0-9_.+#-]{1,24}$/;
const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'", nbsp: "\u00a0" };

function safeLink(address) {
  let url;
  try {
    url = new URL(String(address));
  } catch (_) {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (!url.hostname || url.username || url.password) return null;
  return url.href;
}

function el(tag, attrs, children) {
  return { tag, attrs: attrs || {}, children: children || [] };
}

// Named character references the lexer leaves in text.
function decode(text) {
  return String(text).replace(/&(amp|lt|gt|quot|apos|nbsp);/g, (_, name) => ENTITIES[name]);
}

function raw(token) {
  return String(token.raw !== undefined ? token.raw : token.text || "");
}

// ---------------------------------------------------------------- inline
function inline(tokens) {
  const out = [];
  for (const t of tokens || []) {
    const node = inlineToken(t);
    if (Array.isArray(node)) out.push(...node);
    else if (node !== null && node !== "") out.push(node);
  }
  return out;
}

function inlineToken(t) {
  switch (t.type) {
    case "text":
      return t.tokens ? inline(t.tokens) : decode(t.text);
    case "escape":
      return String(t.text);
    case "strong":
    case "em":
    case "del":
      return el(t.type, null, inline(t.tokens));
    case "codespan":
      return el("code", null, [String(t.text)]);
    case "br":
      return el("br");
    case "link": {
      const href = safeLink(t.href);
      if (!href) return raw(t);
      const label = inline(t.tokens);
      const attrs = { href, target: "_blank", rel: "noopener noreferrer" };
      if (t.title) attrs.title = String(t.title);
      return el("a", attrs, label.length ? label : [href]);
    }
    case "image": {
      // Pictures are never fetched: a web address shows as a link to it.
      const href = safeLink(t.href);
      if (!href) return raw(t);
      return el("a", { href, target: "_blank", rel: "noopener noreferrer" }, [t.text ? decode(t.text) : href]);
    }
    case "checkbox":
      return t.checked ? "☑ " : "☐ ";
    case "html":
    default:
      return raw(t);
  }
}

// ----------------------------------------------------------------- blocks
function blocks(tokens) {
  const out = [];
  for (const t of tokens || []) {
    const node = block(t);
    if (node) out.push(node);
  }
  return out;
}

function codeBlock(t) {
  const first = String(t.lang || "").trim().split(/\s+/)[0];
  const lang = LANGUAGE.test(first) ? first : "";
  return el("div", { class: "code-block" }, [
    el("div", { class: "code-head" }, [
      el("span", { class: "code-lang" }, [lang || "code"]),
      el("button", { type: "button", class: "copy-code", "data-action": "copy-code" }, ["Copy"]),
    ]),
    // A wide block scrolls sideways, so it takes the keyboard focus too.
    el("pre", { tabindex: "0" }, [el("code", null, [String(t.text)])]),
  ]);
}

function cell(tag, c) {
  const align = c.align === "left" || c.align === "center" || c.align === "right" ? c.align : "";
  return el(tag, align ? { class: "align-" + align } : null, inline(c.tokens));
}

function table(t) {
  return el("div", { class: "table-wrap", tabindex: "0", role: "region", "aria-label": "Table" }, [
    el("table", null, [
      el("thead", null, [el("tr", null, t.header.map((c) => cell("th", c)))]),
      el("tbody", null, t.rows.map((row) => el("tr", null, row.map((c) => cell("td", c))))),
    ]),
  ]);
}

function list(t) {
  const attrs = {};
  if (t.ordered && Number.isInteger(t.start) && t.start !== 1) attrs.start = String(t.start);
  return el(t.ordered ? "ol" : "ul", attrs, t.items.map((item) => {
    const children = [];
    for (const part of item.tokens || []) {
      // A tight item holds its text directly, a loose one in paragraphs.
      if (part.type === "text") children.push(...(part.tokens ? inline(part.tokens) : [decode(part.text)]));
      else if (part.type === "checkbox") children.push(part.checked ? "☑ " : "☐ ");
      else {
        const node = block(part);
        if (node) children.push(node);
      }
    }
    return el("li", null, children);
  }));
}

function block(t) {
  switch (t.type) {
    case "space":
    case "def":
      return null;
    case "paragraph":
      return el("p", null, inline(t.tokens));
    case "text":
      return el("p", null, t.tokens ? inline(t.tokens) : [decode(t.text)]);
    case "heading":
      return el("h" + Math.min(6, Math.max(1, Number(t.depth) || 1) + 2), null, inline(t.tokens));
    case "code":
      return codeBlock(t);
    case "blockquote":
      return el("blockquote", null, blocks(t.tokens));
    case "list":
      return list(t);
    case "table":
      return table(t);
    case "hr":
      return el("hr");
    case "html":
    default:
      return el("p", { class: "raw" }, [raw(t).replace(/\n+$/, "")]);
  }
}

// The tree of an answer. Should the lexer ever fail, the text stays whole.
function tree(text) {
  const source = String(text || "");
  try {
    return blocks(lexer(source, LEXER_OPTIONS));
  } catch (_) {
    return [el("p", { class: "raw" }, [source])];
  }
}

export { TAGS, ATTRIBUTES, safeLink, tree };
