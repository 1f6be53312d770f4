// The reply stream of the local service: the request that starts a reply,
// its newline-delimited events read as they arrive, and what a stream that
// broke off stands for.
import { Kelo as K } from "./app.js";
import * as C from "./chat-rules.js";

const ENDED_EARLY = "The connection ended early. Your partial reply has been saved.";

// What a broken stream stands for: when KELO itself no longer answers, that
// it stopped; otherwise that the connection ended early.
async function brokenStream() {
  try {
    await fetch("/api/status", { cache: "no-store" });
  } catch (_) {
    return K.stoppedError();
  }
  return new Error(ENDED_EARLY);
}

// Streams a reply and gives back its whole text. `on` hears the stream as it
// goes: reset() when the reply starts over, answer(text) with the text so
// far, status(text) while no text has come, and action(event) for each
// action the assistant takes. A failed or cut-off stream throws an error
// whose `partial` holds the text that came.
export async function readReply(request, signal, on) {
  let answer = "";
  let complete = false;
  const res = await K.reach("/api/chat/stream", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-KELO-SESSION": K.token },
    body: JSON.stringify(request),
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
        on.reset();
        break;
      case "action":
        on.action(ev.event);
        break;
      case "delta":
        answer += text;
        on.answer(answer);
        break;
      case "status":
        if (!answer) on.status(text);
        break;
      case "answer":
        // The final text comes trimmed; the space a continued reply starts
        // with is taken from the streamed pieces.
        answer = /^\s*/.exec(answer)[0] + text.replace(/^\s+/, "");
        on.answer(answer);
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
    const cause = !signal.aborted && err instanceof TypeError ? await brokenStream() : err;
    cause.partial = answer;
    throw cause;
  }
  if (!complete) {
    const err = new Error(ENDED_EARLY);
    err.partial = answer;
    throw err;
  }
  return answer;
}
