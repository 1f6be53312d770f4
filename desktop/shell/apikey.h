#pragma once
// The OpenAI key: cleaning a pasted key, keeping it protected on disk
// (kKeyFileName), and the address of the OpenAI API.

#include <string>
#include <string_view>

#include "kelo/shared_values.h"
#include "support/result.h"

namespace kelo {

struct App;

// The prefix OpenAI gives its secret keys.
inline constexpr std::string_view kSecretKeyPrefix = "sk-";
// The setting that points the program at another OpenAI API address (a fake
// in tests); plain http only for loopback hosts.
inline constexpr const char* kOpenAIBaseSetting = "KELO_OPENAI_BASE_URL";
inline constexpr const char* kOpenAIDefaultBase = "https://api.openai.com/v1";

// Cleans a pasted key: surrounding white space, zero-width characters,
// "Bearer ", "export ", "OPENAI_API_KEY=" and quotes. An empty result without
// an error means no key was given; an error's text is the user's message.
Result<std::string> normalizeAPIKey(std::string_view pasted);

// The user's message for an OpenAI reply with this HTTP status.
std::string providerError(int status);

// The OpenAI API address followed by path (such as "/models"), or why the
// setting cannot be used.
Result<std::string> openAIURL(std::string_view path);

// The protection layer for the key file (and any other secret of this user):
// failures read "Linux credential encryption failed: ...".
Result<std::string> credentialCrypt(std::string_view bytes, bool protect);

std::string keyFile(const App& app);

// The key in use, read under the read side of App::mu; empty when none.
std::string currentAPIKey(App& app);

// Protects the key and writes it atomically, owner-only.
Status saveKey(const App& app, std::string_view key);
Result<std::string> loadKey(const App& app);
// Removing a key file that does not exist succeeds.
Status deleteKey(const App& app);

// Loads the stored key into the record at start; a missing or unreadable key
// file leaves the program without one.
void loadStoredKey(App& app);

}  // namespace kelo
