// Quick-open search over what the page already holds: projects, conversations,
// AI tasks and their results. Nothing here calls the server.

const SNIPPET_LEAD = 45;
const SNIPPET_LENGTH = 150;

function clean(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/\s+/g, " ").trim();
}

// Answers and notes may hold Markdown links, such as the numbered sources
// of an answer: they read as their label. Bold and heading markers go too.
const LINK = /!?\[([^\]\n]*)\]\((?:[^()\s]|\([^()\s]*\))+(?:\s+"[^"\n]*")?\)/g;
const AUTOLINK = /<(https?:\/\/[^>\s]+)>/g;

function readable(value) {
  return clean(value).replace(LINK, "$1").replace(AUTOLINK, "$1").replace(/\*\*/g, "")
    .replace(/(^| )#{1,6} /g, "$1");
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

function entry(kind, id, title, body, status) {
  const t = clean(title) || "Untitled";
  const b = readable(body);
  const e = { kind, id: clean(id), title: t, body: b, search: (t + " " + b).toLocaleLowerCase() };
  if (kind === "Result") e.status = clean(status);
  return e;
}

function indexWorkspace(workspace) {
  const ws = workspace || {};
  const entries = [];
  for (const p of list(ws.projects)) {
    if (p && typeof p === "object") entries.push(entry("Project", p.id, p.name, p.note));
  }
  for (const c of list(ws.chats)) {
    if (!c || typeof c !== "object") continue;
    const text = list(c.messages).map((m) => clean(m && m.content)).join("\n");
    entries.push(entry("Conversation", c.id, c.title, text));
  }
  for (const t of list(ws.tasks)) {
    if (t && typeof t === "object") entries.push(entry("AI task", t.id, t.name, clean(t.prompt) + "\n" + clean(t.context)));
  }
  for (const r of list(ws.runs)) {
    if (r && typeof r === "object") entries.push(entry("Result", r.id, r.name, r.result ? r.result : r.error, r.status));
  }
  return entries;
}

function titleScore(title, term) {
  if (title === term) return 8;
  if (title.startsWith(term)) return 5;
  if (title.includes(term)) return 3;
  return 1;
}

function snippet(body, firstTerm) {
  let start = 0;
  if (firstTerm) {
    const at = body.toLocaleLowerCase().indexOf(firstTerm);
    if (at >= 0) start = Math.max(0, at - SNIPPET_LEAD);
  }
  const cut = body.slice(start, start + SNIPPET_LENGTH);
  return (start > 0 ? "…" : "") + cut + (start + SNIPPET_LENGTH < body.length ? "…" : "");
}

function find(entries, query, limit = 24) {
  const q = clean(query).toLocaleLowerCase();
  const terms = q ? q.split(" ") : [];
  const found = [];
  list(entries).forEach((e, index) => {
    if (!terms.every((t) => e.search.includes(t))) return;
    const title = e.title.toLocaleLowerCase();
    const score = terms.reduce((sum, t) => sum + titleScore(title, t), 0);
    found.push(Object.assign({}, e, { score, index, snippet: snippet(e.body, terms[0]) }));
  });
  found.sort((a, b) => b.score - a.score || a.index - b.index);
  return found.slice(0, limit);
}

export { indexWorkspace, find, clean, readable };
