// The rules of voice input and read-aloud: the text that is spoken and its
// sentences, the voice chosen, the word to highlight, the recording's format
// and the text a dictation or transcription leaves in the composer.

const CODE_NOTE = " [Code is shown in the conversation.] ";
// The service takes recordings of 100 bytes to 12 MiB; the page stops a
// recording once it passes 10 MiB.
const MIN_RECORDING_BYTES = 100;
const MAX_RECORDING_BYTES = 10 * 1024 * 1024;
const RECORDING_MS = 120000;
const CHUNK_MS = 1000;
const FORMATS = ["audio/webm;codecs=opus", "audio/mp4"];

// What is read aloud: code blocks become a short note, marks go.
function spokenText(text) {
  return String(text || "")
    .replace(/```[\s\S]*?```/g, CODE_NOTE)
    .replace(/[*#`]/g, "")
    .trim();
}

// Runs of text ending in ".", "!" or "?" (with the closing quotes or
// brackets right after them) and the spaces after them, and a last run
// without such an ending.
function sentences(text) {
  return String(text).match(/[^.!?]*[.!?]+["'”’)\]]*\s*|[^.!?]+$/g) || [];
}

// The voice named by the preference; else a local voice of the speech
// language; else a voice of the same language family.
function chooseVoice(voices, preferred, language) {
  const list = Array.from(voices || []);
  if (preferred) {
    const named = list.find((v) => v.voiceURI === preferred);
    if (named) return named;
  }
  const exact = list.find((v) => v.localService && v.lang === language);
  if (exact) return exact;
  const family = String(language).split("-")[0];
  return list.find((v) => typeof v.lang === "string" && v.lang.startsWith(family)) || null;
}

function speechLanguage(prefs) {
  return (prefs && typeof prefs.language === "string" && prefs.language) || "en-US";
}

// The word to mark from a boundary: from its start for its reported
// length, or up to the next white space.
function wordRange(sentence, charIndex, charLength) {
  const start = Math.max(0, Math.min(Number(charIndex) || 0, sentence.length));
  if (charLength > 0) return [start, Math.min(sentence.length, start + charLength)];
  const rest = sentence.slice(start).search(/\s/);
  return [start, rest < 0 ? sentence.length : start + rest];
}

// The recorder's format: the first the web view supports, else its own.
function recordingType(isTypeSupported) {
  return FORMATS.find((t) => isTypeSupported(t)) || "";
}

function recordingName(type) {
  return String(type).includes("mp4") ? "recording.mp4" : "recording.webm";
}

// Parts joined by single spaces, empty parts left out.
function joinText(...parts) {
  return parts.map((p) => String(p || "").trim()).filter(Boolean).join(" ");
}

function transcriptOf(reply) {
  if (!reply || typeof reply !== "object") return "";
  if (typeof reply.Text === "string") return reply.Text;
  return typeof reply.text === "string" ? reply.text : "";
}

export {
  MIN_RECORDING_BYTES, MAX_RECORDING_BYTES, RECORDING_MS, CHUNK_MS,
  spokenText, sentences, chooseVoice, speechLanguage, wordRange, recordingType, recordingName, joinText, transcriptOf,
};
