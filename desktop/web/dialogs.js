// The page's own question dialogs: a text to enter (one line or several) or a
// choice to confirm. One modal dialog at a time; the keyboard stays inside it,
// Escape cancels, Enter confirms (Ctrl+Enter in a field of several lines), and
// the focus goes back to the control that opened it.
import { Kelo as K } from "./app.js";

const { h, $ } = K;

const FOCUSABLE = "button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex]:not([tabindex='-1'])";

let pending = null;
let returnFocus = null;

const dialog = () => $("app-dialog");

function isOpen() {
  const d = dialog();
  return Boolean(d && d.open);
}

// Opens the dialog. options:
//   text       the question, shown as the dialog's heading
//   field      {value, multiline, maxLength, label} for a text to enter
//   confirm    the confirm button's label (default "OK")
//   danger     the confirm button warns
// Resolves with the entered text (or true) on confirm, null on cancel.
function open(options) {
  const d = dialog();
  if (!d) return Promise.resolve(null);
  if (pending) finish(null);
  returnFocus = document.activeElement;
  const field = options.field || null;
  let input = null;
  if (field) {
    input = field.multiline
      ? h("textarea", { id: "app-dialog-field", class: "text-input", rows: 12, maxlength: field.maxLength || null })
      : h("input", { id: "app-dialog-field", class: "text-input", type: "text", maxlength: field.maxLength || null, autocomplete: "off" });
    input.value = field.value || "";
    input.setAttribute("aria-labelledby", "app-dialog-text");
  }
  const form = h("form", { id: "app-dialog-form", class: "ask-form", method: "dialog" },
    h("h2", { id: "app-dialog-text", class: "ask-text" }, options.text),
    input,
    field && field.multiline ? h("p", { class: "help" }, "Ctrl+Enter to save · Esc to cancel") : null,
    h("div", { class: "ask-actions" },
      h("button", { type: "button", class: "button ghost", "data-action": "app-dialog-cancel" }, options.cancel || "Cancel"),
      h("button", { type: "submit", class: options.danger ? "button danger" : "button primary", id: "app-dialog-confirm" },
        options.confirm || "OK")));
  d.classList.toggle("wide", Boolean(field && field.multiline));
  d.replaceChildren(form);
  d.showModal();
  if (input) {
    input.focus();
    if (!field.multiline) input.select();
    else input.setSelectionRange(0, 0);
  } else {
    $("app-dialog-confirm").focus();
  }
  return new Promise((resolve) => {
    pending = { resolve, field: Boolean(field) };
  });
}

// Closes the dialog with its answer, then returns the focus.
function finish(answer) {
  const d = dialog();
  const p = pending;
  pending = null;
  if (d && d.open) d.close();
  const back = returnFocus;
  returnFocus = null;
  if (back && typeof back.focus === "function" && document.contains(back)) back.focus({ preventScroll: true });
  if (p) p.resolve(answer);
}

function confirmAnswer() {
  if (!pending) return;
  const input = $("app-dialog-field");
  finish(pending.field ? (input ? input.value : "") : true);
}

function onKey(e) {
  if (!isOpen()) return;
  if (e.key === "Tab") {
    // Focus wraps around inside the dialog.
    const items = Array.from(dialog().querySelectorAll(FOCUSABLE));
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  } else if (e.key === "Enter" && !e.isComposing) {
    const multiline = e.target.tagName === "TEXTAREA";
    if (multiline && !(e.ctrlKey || e.metaKey)) return;
    // A focused button answers Enter itself.
    if (e.target.tagName === "BUTTON") return;
    e.preventDefault();
    confirmAnswer();
  }
}

function setUp() {
  const d = dialog();
  if (!d) return;
  // Escape cancels. (Closing is always ours: the "close" event comes
  // later, possibly after the next question has opened.)
  d.addEventListener("cancel", (e) => {
    e.preventDefault();
    finish(null);
  });
  d.addEventListener("keydown", onKey);
}

K.on("submit", (e) => {
  if (e.target.id !== "app-dialog-form") return;
  e.preventDefault();
  confirmAnswer();
});
Object.assign(K.actions, {
  "app-dialog-cancel"() {
    finish(null);
  },
});

K.dialogs = {
  isOpen,
  // Asks for a text; resolves with it, or null when cancelled.
  ask(text, value, options) {
    const o = Object.assign({}, options);
    o.text = text;
    o.field = Object.assign({ value }, o.field);
    return open(o);
  },
  // Asks to confirm; resolves true or false.
  confirm(text, options) {
    return open(Object.assign({ text }, options)).then((answer) => answer === true);
  },
};
document.addEventListener("DOMContentLoaded", setUp);
