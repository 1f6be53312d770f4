// Building the studio page's elements and its messages: every element is
// made with h(), so outside text (platform errors, titles, model text) only
// ever reaches the page as text.

/** An element with attributes, properties, listeners and children (text or nodes). */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") el.className = value;
    else if (key === "text") el.textContent = value;
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key in el && typeof value !== "string") el[key] = value;
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export const $ = (id) => document.getElementById(id);

/** A web address from outside, or "" when it is anything but http(s). */
export function webAddress(value) {
  try {
    const url = new URL(String(value));
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : "";
  } catch (_) {
    return "";
  }
}

export function clear(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

/** Shows a message in a message line; an empty text hides it. */
export function say(el, text, kind = "") {
  el.textContent = text || "";
  el.hidden = !text;
  el.classList.toggle("error", kind === "error");
  el.classList.toggle("good", kind === "good");
}

let toastTimer = 0;
export function toast(text) {
  const el = $("toast");
  el.textContent = text;
  el.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove("show"), 5000);
}

export function notice(text, kind = "") {
  say($("notice"), text, kind);
}

/** Runs a request with its button disabled until it ends. */
export async function busy(button, work) {
  if (button.disabled) return undefined;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute("aria-busy");
  }
}

export const errorText = (err) => (err instanceof Error ? err.message : String(err));

/** Asks a question in the page's own dialog; resolves true when confirmed. */
export function ask(text, confirmLabel = "Confirm") {
  const dialog = $("ask-dialog");
  $("ask-text").textContent = text;
  $("ask-confirm").textContent = confirmLabel;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    $("ask-cancel").focus();
  });
}

/** A sheet dialog's head with its heading and a close button. */
export function sheetHead(dialog, headingId, title, overline) {
  return h("div", { class: "dialog-head" },
    h("div", {},
      overline ? h("p", { class: "overline", text: overline }) : null,
      h("h2", { id: headingId, text: title })),
    h("button", { type: "button", class: "icon-button", "aria-label": "Close", text: "×", onclick: () => dialog.close() }));
}

const PLATFORM_NAMES = { youtube: "YouTube", instagram: "Instagram", facebook: "Facebook", tiktok: "TikTok" };
export const platformName = (key) => PLATFORM_NAMES[key] || String(key || "");
