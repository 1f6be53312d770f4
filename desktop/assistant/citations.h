#pragma once
// Turning a finished response into the text the user sees: web citations as
// numbered links and a numbered "Sources:" list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace kelo {

// A citation inside an output text; positions count code points.
struct CitationAnnotation {
  std::string type;
  std::string url;
  std::string title;
  int64_t start = 0;
  int64_t end = 0;
};

struct ContentPart {
  std::string type;  // "output_text", "refusal" or another (ignored)
  std::string text;
  std::string refusal;
  std::vector<CitationAnnotation> annotations;
};

// The members of a response that answers read.
struct ResponseEnvelope {
  std::string status;
  std::vector<std::vector<ContentPart>> output;  // each output item's content
};

// Nothing when a member has the wrong type.
std::optional<ResponseEnvelope> decodeEnvelope(const Json& value);

struct Source {
  std::string url;
  std::string title;
};

struct CitedSource {
  std::string url;    // in its standard form
  std::string title;  // trimmed, the host when empty, at most 500 bytes
};

inline constexpr size_t kMaxCitationURLBytes = 8192;
inline constexpr size_t kMaxSourceTitleBytes = 500;

// An http or https citation with a host and no user information; nothing for
// anything else.
std::optional<CitedSource> citationSource(const CitationAnnotation& a);

struct ResponseText {
  std::string text;
  std::vector<Source> sources;
};

// The answer and refusal texts of a response, joined by line feeds, with
// accepted citations replaced by numbered links.
ResponseText responseContent(const ResponseEnvelope& envelope);

// The text with a blank line and the numbered "Sources:" list appended.
std::string withSources(const std::string& text, const std::vector<Source>& sources);

}  // namespace kelo
