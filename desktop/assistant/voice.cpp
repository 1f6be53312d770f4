// Voice dictation: the page uploads a recording, which goes to the OpenAI
// transcription endpoint; the recognised text comes back for the user to edit.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "assistant/handlers.h"
#include "assistant/responses.h"
#include "shell/apikey.h"
#include "shell/app.h"
#include "shell/reply.h"
#include "support/log.h"
#include "support/multipart.h"
#include "support/utf8.h"

namespace kelo {

namespace {

constexpr size_t kMinRecordingBytes = 100;
constexpr size_t kMaxRecordingBytes = kVoiceBodyLimit;
constexpr size_t kMaxTranscriptReplyBytes = 100000;
constexpr auto kTranscriptionDeadline = std::chrono::seconds(90);
constexpr const char* kTranscriptionModel = "gpt-transcribe";

constexpr const char* kTooLong = "Record a shorter message (maximum 12 MB).";
constexpr const char* kSendFailed = "Voice transcription failed. Your typed message is still available.";
constexpr const char* kNoSpeech = "No speech detected. Try again.";

// The parts of the page's form, or nothing when the body is not one.
std::optional<std::vector<multipart::Part>> readForm(Request& request) {
  const auto& body = request.body();
  if (!body.ok()) return std::nullopt;
  auto boundary = multipart::formBoundary(request.headers().get("Content-Type"));
  if (!boundary) return std::nullopt;
  auto parts = multipart::parse(body.data, *boundary);
  if (!parts) return std::nullopt;
  return std::move(*parts);
}

// The upload for OpenAI: the recording, then the model, then the reply format.
multipart::Writer transcriptionForm(const multipart::Part& audio) {
  multipart::Writer form;
  const bool mp4 = audio.contentType.find("mp4") != std::string::npos;
  form.addFile("file", mp4 ? "recording.mp4" : "recording.webm", "application/octet-stream", audio.body);
  form.addField("model", kTranscriptionModel);
  form.addField("response_format", "json");
  return form;
}

// The reply body, read up to its first 100,000 bytes; nothing when reading fails.
std::optional<std::string> readReply(http::Exchange& x) {
  std::string body;
  while (body.size() < kMaxTranscriptReplyBytes) {
    auto piece = x.read();
    if (!piece) return std::nullopt;
    if (piece->empty()) break;
    body += *piece;
  }
  if (body.size() > kMaxTranscriptReplyBytes) body.resize(kMaxTranscriptReplyBytes);
  return body;
}

// The "text" member of the reply; "" when the reply is not a JSON object
// with a text there.
std::string transcriptText(std::string_view body) {
  auto value = parseJson(body);
  if (!value || !value->is_object()) return "";
  auto it = value->find("text");
  if (it == value->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

void transcribe(App& app, Request& request, Reply& reply) {
  const std::string key = currentAPIKey(app);
  if (key.empty()) {
    writeError(reply, 400, "Save your OpenAI key first.");
    return;
  }

  auto form = readForm(request);
  if (!form) {
    writeError(reply, 413, kTooLong);
    return;
  }
  const multipart::Part* audio = multipart::findFile(*form, "audio");
  if (!audio) {
    writeError(reply, 400, "No microphone recording received.");
    return;
  }
  if (audio->body.size() < kMinRecordingBytes || audio->body.size() > kMaxRecordingBytes) {
    writeError(reply, 400, "Recording is empty or too large.");
    return;
  }

  auto url = openAIURL("/audio/transcriptions");
  if (!url) {
    logLine(url.errorText());
    writeError(reply, 502, kSendFailed);
    return;
  }
  multipart::Writer upload = transcriptionForm(*audio);
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers.set("Content-Type", upload.contentType());
  req.headers.set("Authorization", "Bearer " + key);
  req.body = upload.finish();

  const Context ctx = request.context().withTimeout(kTranscriptionDeadline);
  // No free slot before the deadline, or the page left: there is no one to
  // answer.
  auto slot = acquireAI(app, ctx);
  if (!slot) return;

  auto exchange = app.client.open(ctx, req);
  if (!exchange) {
    writeError(reply, 502, kSendFailed);
    return;
  }
  http::Exchange& x = **exchange;
  if (x.status() != 200) {
    writeError(reply, 502, providerError(x.status()));
    return;
  }
  // A reply that breaks off is as unreadable as one that does not decode.
  auto body = readReply(x);
  std::string text = body ? transcriptText(*body) : "";
  if (utf8::trimSpace(text).empty()) {
    writeError(reply, 502, kNoSpeech);
    return;
  }
  writeJSON(reply, 200, Json{{"text", std::move(text)}});
}

}  // namespace kelo
