// Voice input and read-aloud: live dictation through the web view's speech
// recognition, recordings transcribed by the local service, and replies
// spoken sentence by sentence with the spoken word marked in the captions.
import { Kelo as K } from "./app.js";
import * as V from "./voice-rules.js";

const { state, h, $ } = K;

const LABELS = {
  dictate: "◉ Live dictation",
  record: "● Record",
  stop: "■ Stop microphone",
};
// The service answers nothing when no AI slot came free in time.
const BUSY = "KELO was busy with other AI work and could not transcribe your recording. Try again.";

const voice = {
  active: false,
  kind: "",
  recognition: null,
  recorder: null,
  stream: null,
  utterance: null,
  generation: 0,
  timer: null,
  prefix: "",
  // The recording in progress: whether its stop keeps it.
  session: null,
  // The microphone is being asked for.
  starting: false,
};

// ------------------------------------------------------------- overlay
function overlay() {
  const el = $("voice-overlay");
  if (!el.firstChild) {
    el.setAttribute("role", "region");
    el.setAttribute("aria-label", "Voice captions");
    el.append(
      h("div", { class: "voice-top" },
        h("span", { class: "voice-bars", "aria-hidden": "true" }, h("i"), h("i"), h("i"), h("i"), h("i")),
        h("span", { class: "voice-label", id: "voice-label" }),
        h("button", {
          type: "button", class: "icon-button voice-close", "data-action": "stop-voice",
          "aria-label": "Stop voice and close captions", title: "Stop voice and close captions",
        }, "×")),
      h("p", { class: "voice-caption", id: "voice-caption", "aria-live": "polite" }));
  }
  return el;
}

// The captions float just above the composer, never over it.
function place() {
  const el = $("voice-overlay");
  const form = $("composer-form");
  if (!el || el.hidden) return;
  el.style.bottom = form && form.offsetParent ? Math.max(46, window.innerHeight - form.getBoundingClientRect().top + 12) + "px" : "";
}

function show(label, caption, mode) {
  const el = overlay();
  el.hidden = false;
  place();
  el.dataset.mode = mode || "";
  $("voice-label").textContent = label;
  $("voice-caption").replaceChildren(caption || "");
}

function setLabel(label) {
  if ($("voice-label")) $("voice-label").textContent = label;
}

function hideOverlay() {
  const el = $("voice-overlay");
  el.hidden = true;
  el.dataset.mode = "";
}

// The microphone buttons of the composer read what they do now.
function markButtons() {
  for (const b of document.querySelectorAll('[data-action="dictate"], [data-action="record"]')) {
    b.textContent = voice.active ? LABELS.stop : LABELS[b.dataset.action];
    b.classList.toggle("listening", voice.active);
    b.setAttribute("aria-pressed", voice.active ? "true" : "false");
  }
}

function composer() {
  return $("composer");
}

function setComposer(text) {
  state.draft = text;
  const c = composer();
  if (c) c.value = text;
}

function fail(message, label) {
  show(label || "VOICE ERROR", message, "error");
  K.toast(message);
}

// ------------------------------------------------------------ stopping
// Ends microphone input. With `discard` nothing recorded is kept or sent.
function stopMicrophone(discard) {
  if (!voice.active) return;
  voice.active = false;
  if (voice.session) voice.session.discard = Boolean(discard);
  clearTimeout(voice.timer);
  voice.timer = null;
  if (voice.recognition) {
    const r = voice.recognition;
    if (discard) {
      voice.recognition = null;
      setComposer(voice.prefix);
    }
    try {
      if (discard) r.abort();
      else r.stop();
    } catch (_) { /* already ended */ }
  }
  if (voice.recorder && voice.recorder.state !== "inactive") {
    try {
      voice.recorder.stop();
    } catch (_) { /* already ended */ }
  } else {
    releaseStream();
  }
  const c = composer();
  if (c) c.readOnly = false;
  markButtons();
}

function releaseStream() {
  if (voice.stream) for (const t of voice.stream.getTracks()) t.stop();
  voice.stream = null;
}

function stopSpeaking() {
  voice.generation += 1;
  voice.utterance = null;
  if (window.speechSynthesis) window.speechSynthesis.cancel();
}

function stopAll() {
  stopMicrophone(true);
  stopSpeaking();
  hideOverlay();
}

// ------------------------------------------------------------ dictation
function dictate() {
  if (voice.active) {
    stopMicrophone(false);
    return;
  }
  if (!K.desktop) {
    K.toast("Install KELO to use microphone input.");
    return;
  }
  const Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
  if (!Recognition) {
    K.toast("Live dictation is unavailable in this browser. Use Record for OpenAI transcription.");
    return;
  }
  stopSpeaking();
  const c = composer();
  const prefix = c ? c.value : state.draft;
  voice.prefix = prefix;
  let recognition;
  try {
    recognition = new Recognition();
    recognition.continuous = true;
    recognition.interimResults = true;
    recognition.lang = V.speechLanguage(state.prefs);
  } catch (_) {
    K.toast("Microphone could not start. Try Record.");
    return;
  }
  const generation = voice.generation;
  recognition.onresult = (e) => {
    if (voice.recognition !== recognition) return;
    let final = "";
    let interim = "";
    for (let i = 0; i < e.results.length; i++) {
      const piece = e.results[i][0] ? e.results[i][0].transcript : "";
      if (e.results[i].isFinal) final += piece;
      else interim += piece;
    }
    setComposer(V.joinText(prefix, final, interim));
    $("voice-caption").textContent = V.joinText(final, interim);
  };
  recognition.onerror = (e) => {
    if (voice.recognition !== recognition) return;
    const denied = e.error === "not-allowed" || e.error === "service-not-allowed";
    K.toast(denied
      ? "Allow microphone access in the KELO window to dictate."
      : "Live dictation could not start. Use Record to transcribe with OpenAI.");
    stopMicrophone(true);
    setLabel("MICROPHONE STOPPED");
  };
  recognition.onend = () => {
    const c2 = composer();
    if (c2) c2.readOnly = false;
    if (voice.recognition === recognition) {
      voice.recognition = null;
      voice.active = false;
      markButtons();
      if (generation === voice.generation) setLabel("YOU · REVIEW BEFORE SENDING");
    }
  };
  try {
    recognition.start();
  } catch (_) {
    K.toast("Microphone could not start. Try Record.");
    return;
  }
  voice.recognition = recognition;
  voice.active = true;
  voice.kind = "dictate";
  if (c) c.readOnly = true;
  show("YOU · LIVE DICTATION", "Speak naturally. Your words appear here as you talk.", "listening");
  markButtons();
}

// ------------------------------------------------------------ recording
async function record() {
  if (voice.active) {
    stopMicrophone(false);
    return;
  }
  if (!K.desktop || !state.configured) {
    K.toast("Connect OpenAI in the installed app to transcribe a recording.");
    return;
  }
  if (typeof window.MediaRecorder !== "function" || !navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    K.toast("This browser cannot record audio. Type your message instead.");
    return;
  }
  if (voice.starting) return;
  stopSpeaking();
  let stream;
  voice.starting = true;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (_) {
    K.toast("Microphone access was denied or unavailable.");
    return;
  } finally {
    voice.starting = false;
  }
  const type = V.recordingType((t) => MediaRecorder.isTypeSupported(t));
  let recorder;
  try {
    recorder = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream);
  } catch (_) {
    for (const t of stream.getTracks()) t.stop();
    K.toast("Microphone could not start. Try Record.");
    return;
  }
  const chunks = [];
  let size = 0;
  let failed = false;
  voice.stream = stream;
  voice.recorder = recorder;
  voice.active = true;
  voice.kind = "record";
  const session = { discard: false };
  voice.session = session;
  recorder.ondataavailable = (e) => {
    if (!e.data || !e.data.size) return;
    chunks.push(e.data);
    size += e.data.size;
    if (size > V.MAX_RECORDING_BYTES && voice.recorder === recorder) stopMicrophone(false);
  };
  recorder.onerror = () => {
    failed = true;
    if (voice.recorder === recorder) stopMicrophone(true);
  };
  recorder.onstop = () => {
    if (voice.recorder === recorder) voice.recorder = null;
    if (voice.stream === stream) releaseStream();
    else for (const t of stream.getTracks()) t.stop();
    if (failed) {
      fail("Recording failed. Try again.");
      return;
    }
    if (voice.session === session) voice.session = null;
    if (session.discard) return;
    const blob = new Blob(chunks, { type: recorder.mimeType || type || "audio/webm" });
    if (blob.size < V.MIN_RECORDING_BYTES) {
      fail("Recording was empty. Try again.");
      return;
    }
    transcribe(blob);
  };
  try {
    recorder.start(V.CHUNK_MS);
  } catch (_) {
    voice.active = false;
    voice.recorder = null;
    releaseStream();
    K.toast("Microphone could not start. Try Record.");
    return;
  }
  voice.timer = setTimeout(() => {
    if (voice.recorder !== recorder) return;
    K.toast("Recording stopped at two minutes.");
    stopMicrophone(false);
  }, V.RECORDING_MS);
  show("YOU · RECORDING", "Recording your microphone. Press Stop to transcribe, then review before sending.", "listening");
  markButtons();
}

async function transcribe(blob) {
  show("YOU · TRANSCRIBING", "Turning your recording into text…", "working");
  const generation = voice.generation;
  try {
    const form = new FormData();
    form.append("audio", blob, V.recordingName(blob.type));
    const res = await fetch("/api/voice/transcribe", {
      method: "POST", headers: { "X-KELO-SESSION": K.token }, body: form,
    });
    const reply = await K.readReply(res);
    if (reply.ok && reply.data === undefined) throw new Error(BUSY);
    if (!reply.ok && reply.data && typeof reply.data === "object") {
      throw new Error((typeof reply.data.error === "string" && reply.data.error) || "Transcription failed.");
    }
    const error = K.replyError(reply);
    if (error) throw new Error(error);
    const text = V.transcriptOf(reply.data);
    if (!text.trim()) throw new Error("No speech detected. Try again.");
    // Appended to what the composer holds now, typing during the
    // recording included.
    const c = composer();
    setComposer(V.joinText(c ? c.value : state.draft, text));
    if (generation !== voice.generation) return;
    show("YOU · REVIEW BEFORE SENDING", text.trim(), "");
  } catch (err) {
    fail(err.message || "Transcription failed.");
  }
}

// ------------------------------------------------------------ read aloud
function voices() {
  return window.speechSynthesis ? window.speechSynthesis.getVoices() : [];
}

// Speaks a text. `options` may name another language or voice (the
// preferences form tries its choice before saving it).
function speak(text, options) {
  const synth = window.speechSynthesis;
  if (!synth || typeof window.SpeechSynthesisUtterance !== "function") {
    K.toast("Read aloud is unavailable in this browser.");
    return;
  }
  stopMicrophone(true);
  stopSpeaking();
  const generation = voice.generation;
  const spoken = V.spokenText(text);
  if (!spoken) return;
  const language = (options && options.language) || V.speechLanguage(state.prefs);
  const preferred = options && typeof options.voice === "string" ? options.voice : state.prefs.voice;
  const chosen = V.chooseVoice(voices(), preferred, language);
  const parts = V.sentences(spoken);
  let index = 0;
  const next = () => {
    if (generation !== voice.generation) return;
    if (index >= parts.length) {
      setLabel("KELO · FINISHED SPEAKING");
      $("voice-overlay").dataset.mode = "";
      $("voice-caption").textContent = parts[parts.length - 1].trim();
      voice.utterance = null;
      return;
    }
    const sentence = parts[index++];
    const shown = sentence.trim();
    show("KELO · SYNTHESIZED VOICE", shown, "speaking");
    const u = new SpeechSynthesisUtterance(sentence);
    u.rate = 1;
    u.lang = language;
    if (chosen) u.voice = chosen;
    u.onboundary = (e) => {
      if (generation !== voice.generation || e.name === "sentence") return;
      const offset = sentence.length - sentence.trimStart().length;
      const [start, end] = V.wordRange(shown, e.charIndex - offset, e.charLength);
      if (end <= start) return;
      $("voice-caption").replaceChildren(shown.slice(0, start), h("mark", null, shown.slice(start, end)), shown.slice(end));
    };
    u.onend = next;
    u.onerror = (e) => {
      if (generation !== voice.generation || e.error === "interrupted" || e.error === "canceled") return;
      K.toast("Voice playback stopped. Your text is still in the conversation.");
      setLabel("VOICE STOPPED");
    };
    voice.utterance = u;
    synth.speak(u);
  };
  next();
}

window.addEventListener("resize", place);

// While the microphone is in use, either microphone button stops it.
Object.assign(K.actions, { dictate, record, "stop-voice": stopAll });
K.voice = {
  stopMicrophone, stopSpeaking, speak, voices, markButtons,
  active: () => voice.active,
};
