// The OpenAI key's whole life: cleaning a pasted key, keeping it protected on
// disk, loading it at start, and the routes that set it, remove it, list the
// models it can use and test the connection.

#include "shell/apikey.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "platform/paths.h"
#include "platform/texts.h"
#include "shell/app.h"
#include "shell/handlers.h"
#include "shell/reply.h"
#include "support/files.h"
#include "support/log.h"
#include "support/secret_box.h"
#include "support/url.h"
#include "support/utf8.h"

namespace kelo {

namespace {

constexpr size_t kMinKeyBytes = 20;
constexpr size_t kMaxKeyBytes = 8192;
constexpr size_t kModelListLimit = 2 * 1024 * 1024;
constexpr auto kTestLimit = std::chrono::seconds(12);

constexpr const char* kMaskedKey =
    "This is a shortened or hidden key. Copy the complete secret key from OpenAI when it is created; the "
    "masked key in the key list cannot connect KELO.";

std::string incompleteKeyMessage() {
  return "Paste the complete OpenAI secret key, starting with " + std::string(kSecretKeyPrefix) +
         ". Use the secret value from OpenAI\u2019s API keys page, rather than its name, ID or a shortened preview.";
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string withoutZeroWidth(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::decodeOne(s, i);
    if (d.cp != 0x200B && d.cp != 0x200C && d.cp != 0x200D && d.cp != 0x2060 && d.cp != 0xFEFF) {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// One round of unwrapping; returns the text as it leaves the round.
std::string unwrapOnce(std::string text) {
  if (text.size() > 7 && startsWithIgnoreCase(text, "Bearer "))
    text = utf8::trimSpace(std::string_view(text).substr(7));
  if (text.size() >= 7 && startsWith(text, "export ")) text.erase(0, 7);
  if (text.size() >= 15 && startsWith(text, "OPENAI_API_KEY=")) {
    text = utf8::trimSpace(std::string_view(text).substr(15));
  }
  static constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"\"", "\""}, {"'", "'"}, {"`", "`"}, {"\u201C", "\u201D"}, {"\u2018", "\u2019"},
  };
  for (const auto& [open, close] : kQuotes) {
    const std::string_view t = text;
    if (t.size() >= open.size() + close.size() && startsWith(t, open) && t.substr(t.size() - close.size()) == close) {
      text = utf8::trimSpace(t.substr(open.size(), t.size() - open.size() - close.size()));
      break;
    }
  }
  return text;
}

bool hasWhiteSpaceOrNul(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::decodeOne(s, i);
    if (d.cp == 0 || utf8::isSpace(d.cp)) return true;
    i += d.size;
  }
  return false;
}

// The body of POST /api/settings.
struct ConnectionInput {
  std::string key;
  std::string model;
  bool persist = false;
};

bool decodeConnection(const Json& value, ConnectionInput& out) {
  return JsonReader(value).read("key", out.key).read("model", out.model).read("persist", out.persist).ok();
}

// The request to OpenAI with the key, bound to the page's request.
Result<http::ClientRequest> openAIRequest(std::string_view path, const std::string& key) {
  auto url = openAIURL(path);
  if (!url) {
    logLine(url.errorText());
    return url.error();
  }
  http::ClientRequest r;
  r.url = std::move(*url);
  r.headers.set("Authorization", "Bearer " + key);
  return r;
}

// Decodes {"data": [{"id": text}, ...]}; unknown members are ignored.
std::optional<std::vector<std::string>> decodeModelIds(std::string_view body) {
  const auto value = parseJson(body);
  if (!value || !value->is_object()) return std::nullopt;
  Json data;
  if (!JsonReader(*value).raw("data", data)) return std::nullopt;
  std::vector<std::string> ids;
  if (data.is_null()) return ids;
  if (!data.is_array()) return std::nullopt;
  for (const auto& entry : data) {
    if (!entry.is_object()) return std::nullopt;
    std::string id;
    if (!JsonReader(entry).read("id", id)) return std::nullopt;
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

Result<std::string> normalizeAPIKey(std::string_view pasted) {
  std::string text = utf8::trimSpace(pasted);
  if (text.empty()) return std::string();
  // Only whole characters are removed below, so that no new character can
  // form from the bytes around a removed one: a cleaned key stays as it is
  // when cleaned again.
  if (!utf8::valid(text)) return Error{incompleteKeyMessage()};
  text = utf8::trimSpace(withoutZeroWidth(text));
  for (int round = 0; round < 4; ++round) {
    std::string next = unwrapOnce(text);
    if (next == text) break;
    text = std::move(next);
  }
  if (text.find("...") != std::string::npos || text.find("\u2026") != std::string::npos ||
      text.find('*') != std::string::npos || text.find("\u2022") != std::string::npos) {
    return Error{kMaskedKey};
  }
  if (!startsWith(text, kSecretKeyPrefix) || text.size() < kMinKeyBytes || text.size() > kMaxKeyBytes ||
      hasWhiteSpaceOrNul(text)) {
    return Error{incompleteKeyMessage()};
  }
  return text;
}

std::string providerError(int status) {
  switch (status) {
    case 401:
      return "OpenAI rejected the API key. Check Settings and use a valid key.";
    case 403:
      return "OpenAI access denied. Check this API project's permissions.";
    case 404:
      return "This model is unavailable to your API project. Select another model in Settings.";
    case 429:
      return "OpenAI rate or billing limit reached. Check API billing and try again later.";
    default:
      return "OpenAI request failed (HTTP " + std::to_string(status) + "). Try again later.";
  }
}

Result<std::string> openAIURL(std::string_view path) {
  auto base = serviceBaseFromEnv(kOpenAIBaseSetting, kOpenAIDefaultBase);
  if (!base) return Error{std::string(kOpenAIBaseSetting) + ": " + base.errorText()};
  return *base + std::string(path);
}

Result<std::string> credentialCrypt(std::string_view bytes, bool protect) {
  const std::string dataHome = platform::dataHome();
  if (dataHome.empty()) return Error{std::string(platform::texts::kCredentialFailure) + "this user has no home folder"};
  const std::string keyFile = secret_box::masterKeyFile(dataHome);
  auto out = protect ? secret_box::protect(keyFile, bytes) : secret_box::unprotect(keyFile, bytes);
  if (!out) return Error{platform::texts::kCredentialFailure + out.errorText()};
  return out;
}

std::string keyFile(const App& app) { return files::join(app.dataDir, kKeyFileName); }

Status saveKey(const App& app, std::string_view key) {
  auto blob = credentialCrypt(key, true);
  if (!blob) return blob.error();
  // Creates a missing data folder owner-only; a failed write leaves the
  // stored key as it was.
  return files::atomicWrite(keyFile(app), *blob, 0600);
}

Result<std::string> loadKey(const App& app) {
  const auto file = files::read(keyFile(app));
  if (!file.ok()) return Error{file.missing() ? "There is no saved key." : file.error};
  return credentialCrypt(file.data, false);
}

Status deleteKey(const App& app) {
  const std::string path = keyFile(app);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error{files::sysError("remove " + path, errno)};
  return {};
}

void loadStoredKey(App& app) {
  // A missing or unreadable key file leaves the program without a key,
  // silently: the user sees that no key is connected.
  auto key = loadKey(app);
  if (!key) return;
  std::unique_lock lock(app.mu);
  app.apiKey = std::move(*key);
}

void setConnection(App& app, Request& request, Reply& reply) {
  ConnectionInput in;
  if (!parseBody(reply, request, in, decodeConnection)) return;
  auto key = normalizeAPIKey(in.key);
  if (!key) {
    writeError(reply, 400, key.errorText(), Json{{"code", "key_format"}});
    return;
  }
  const std::string model = utf8::trimSpace(in.model);
  if (!model.empty() && !validTextModel(model)) {
    writeError(reply, 400, "Choose a valid OpenAI text model.");
    return;
  }

  std::unique_lock lock(app.mu);
  Preferences next = app.prefs;
  if (!model.empty()) next.model = model;
  if (in.persist && !key->empty()) {
    if (Status s = saveKey(app, *key); !s) {
      writeError(reply, 500, platform::texts::kCouldNotEncryptKey);
      return;
    }
  }
  if (!files::atomicJSON(files::join(app.dataDir, "preferences.json"), next.toJson())) {
    writeError(reply, 500, "Could not save preferences.");
    return;
  }
  if (!key->empty()) {
    app.apiKey = std::move(*key);
    app.verified = false;
  }
  if (!model.empty() && model != app.model) {
    app.model = model;
    app.verified = false;
  }
  app.prefs = std::move(next);
  writeJSON(reply, 200, Json{{"saved", true}, {"openai", !app.apiKey.empty()}});
}

void removeKey(App& app, Request&, Reply& reply) {
  std::unique_lock lock(app.mu);
  if (Status s = deleteKey(app); !s) {
    writeError(reply, 500, platform::texts::kCouldNotRemoveKey);
    return;
  }
  app.apiKey.clear();
  app.verified = false;
  writeJSON(reply, 200, Json{{"removed", true}});
}

std::string currentAPIKey(App& app) {
  std::shared_lock lock(app.mu);
  return app.apiKey;
}

void listModels(App& app, Request& request, Reply& reply) {
  const std::string key = currentAPIKey(app);
  if (key.empty()) {
    writeError(reply, 400, "Save an OpenAI key first.");
    return;
  }
  auto req = openAIRequest("/models", key);
  if (!req) {
    writeError(reply, 502, "Could not load available models.");
    return;
  }
  req->maxBodyBytes = kModelListLimit;
  auto exchange = app.client.open(request.context(), *req);
  if (!exchange) {
    writeError(reply, 502, "Could not load available models.");
    return;
  }
  http::Exchange& x = **exchange;
  if (x.status() != 200) {
    writeError(reply, 502, providerError(x.status()));
    return;
  }
  // A body past the limit fails the read, exactly as a body cut at the
  // limit would fail to decode.
  std::string body;
  for (;;) {
    auto piece = x.read();
    if (!piece) {
      writeError(reply, 502, "Could not read model catalog.");
      return;
    }
    if (piece->empty()) break;
    body += *piece;
  }
  auto ids = decodeModelIds(body);
  if (!ids) {
    writeError(reply, 502, "Could not read model catalog.");
    return;
  }
  std::vector<std::string> models;
  for (auto& id : *ids) {
    if (validTextModel(id)) models.push_back(std::move(id));
  }
  std::sort(models.begin(), models.end());
  writeJSON(reply, 200, Json{{"models", models}});
}

void openAITest(App& app, Request& request, Reply& reply) {
  std::string key, model;
  {
    std::shared_lock lock(app.mu);
    key = app.apiKey;
    model = app.model;
  }
  if (key.empty()) {
    writeError(reply, 400, "Save your OpenAI API key in Settings first.");
    return;
  }
  if (!validTextModel(model)) {
    writeError(reply, 400, "Choose a supported model");
    return;
  }
  constexpr const char* kUnreachable = "Could not reach OpenAI. Check internet access.";
  auto req = openAIRequest("/models/" + percentEncode(model), key);
  if (!req) {
    writeError(reply, 502, kUnreachable);
    return;
  }
  req->timeout = kTestLimit;
  int status = 0;
  {
    // Only the status matters: the body is never read, and the exchange
    // ends here.
    auto exchange = app.client.open(request.context(), *req);
    if (!exchange) {
      writeError(reply, 502, kUnreachable);
      return;
    }
    status = (*exchange)->status();
  }
  if (status != 200) {
    const char* message = "OpenAI did not accept this key or model access. Check your API key, project and billing.";
    if (status == 404) message = "Selected model not available to this API project.";
    if (status == 403) message = "OpenAI access denied (403). Check project permissions.";
    if (status == 401) message = "OpenAI rejected the API key (401). Create a new key in your OpenAI API project.";
    writeError(reply, 502, message);
    return;
  }
  {
    // A key or model changed while the test ran is not the one that passed.
    std::unique_lock lock(app.mu);
    if (app.apiKey == key && app.model == model) app.verified = true;
  }
  OrderedJson body = OrderedJson::object();
  body["verified"] = true;
  body["model"] = model;
  body["message"] =
      "Connected to OpenAI. You can now start a chat. This check doesn't verify remaining credit or billing limits.";
  writeJSON(reply, 200, body);
}

}  // namespace kelo
