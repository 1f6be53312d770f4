#include "assistant/citations.h"

#include <algorithm>
#include <map>

#include "support/url.h"
#include "support/utf8.h"

namespace kelo {
namespace {

// A URL as it may stand inside a Markdown link target.
std::string linkTarget(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == '(') {
      out += "%28";
    } else if (c == ')') {
      out += "%29";
    } else {
      out += c;
    }
  }
  return out;
}

bool decodeAnnotation(const Json& v, CitationAnnotation& a) {
  return JsonReader(v)
      .read("type", a.type)
      .read("url", a.url)
      .read("title", a.title)
      .read("start_index", a.start)
      .read("end_index", a.end)
      .ok();
}

bool decodePart(const Json& v, ContentPart& p) {
  Json annotations;
  if (!JsonReader(v)
           .read("type", p.type)
           .read("text", p.text)
           .read("refusal", p.refusal)
           .raw("annotations", annotations)) {
    return false;
  }
  // A citation that does not decode is left out; it never costs the answer.
  if (!annotations.is_array()) return true;
  for (const auto& a : annotations) {
    CitationAnnotation c;
    if (a.is_object() && decodeAnnotation(a, c)) p.annotations.push_back(std::move(c));
  }
  return true;
}

// One output text with its accepted citations replaced by numbered links;
// new sources are numbered on from those already met.
std::string citedText(const ContentPart& part, std::vector<Source>& sources, std::map<std::string, size_t>& numbers) {
  std::vector<std::optional<CitedSource>> accepted;
  accepted.reserve(part.annotations.size());
  for (const auto& a : part.annotations) {
    auto s = citationSource(a);
    if (s && !numbers.contains(s->url)) {
      sources.push_back({s->url, s->title});
      numbers.emplace(s->url, sources.size());
    }
    accepted.push_back(std::move(s));
  }
  std::vector<size_t> order(part.annotations.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return part.annotations[a].start > part.annotations[b].start; });

  std::u32string text = utf8::decode(part.text);
  auto limit = static_cast<int64_t>(text.size());
  for (size_t i : order) {
    const auto& a = part.annotations[i];
    const auto& s = accepted[i];
    if (!s || a.start < 0 || a.start >= a.end || a.end > limit || a.end > static_cast<int64_t>(text.size())) continue;
    const std::string marker = "[" + std::to_string(numbers.at(s->url)) + "](" + linkTarget(s->url) + ")";
    text.replace(static_cast<size_t>(a.start), static_cast<size_t>(a.end - a.start), utf8::decode(marker));
    limit = a.start;
  }
  return utf8::encode(text);
}

}  // namespace

std::optional<ResponseEnvelope> decodeEnvelope(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ResponseEnvelope env;
  Json output;
  if (!JsonReader(value).read("status", env.status).raw("output", output)) return std::nullopt;
  if (output.is_null()) return env;
  if (!output.is_array()) return std::nullopt;
  for (const auto& item : output) {
    if (item.is_null()) {
      env.output.emplace_back();
      continue;
    }
    Json content;
    if (!item.is_object() || !JsonReader(item).raw("content", content)) return std::nullopt;
    std::vector<ContentPart> parts;
    if (!content.is_null()) {
      if (!content.is_array()) return std::nullopt;
      for (const auto& p : content) {
        ContentPart part;
        if (!p.is_object() || !decodePart(p, part)) return std::nullopt;
        parts.push_back(std::move(part));
      }
    }
    env.output.push_back(std::move(parts));
  }
  return env;
}

std::optional<CitedSource> citationSource(const CitationAnnotation& a) {
  if (a.type != "url_citation" || a.url.size() > kMaxCitationURLBytes) return std::nullopt;
  // Control characters (a line break, say) never belong in an address, and
  // one would break the link and the Sources line it is written into.
  for (unsigned char c : a.url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto u = parseUrl(a.url);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty() || u->hasUserinfo) return std::nullopt;
  std::string title = utf8::trimSpace(a.title);
  if (title.empty()) title = u->host;
  // Cut back to a whole character, so a long title never ends in half of one.
  // A space is written as %20 so that the address stays one link target.
  std::string url;
  for (char c : u->str()) {
    if (c == ' ') {
      url += "%20";
    } else {
      url += c;
    }
  }
  return CitedSource{std::move(url), utf8::cutBytes(title, kMaxSourceTitleBytes)};
}

ResponseText responseContent(const ResponseEnvelope& envelope) {
  ResponseText out;
  std::map<std::string, size_t> numbers;
  std::string joined;
  bool first = true;
  for (const auto& item : envelope.output) {
    for (const auto& part : item) {
      std::string piece;
      if (part.type == "refusal") {
        piece = part.refusal;
      } else if (part.type == "output_text") {
        piece = citedText(part, out.sources, numbers);
      } else {
        continue;
      }
      if (!first) joined += '\n';
      joined += piece;
      first = false;
    }
  }
  out.text = utf8::trimSpace(joined);
  return out;
}

std::string withSources(const std::string& text, const std::vector<Source>& sources) {
  if (sources.empty()) return text;
  std::string out = text + "\n\nSources:\n";
  size_t n = 0;
  for (const auto& s : sources) {
    std::string title;
    for (char c : s.title) {
      switch (c) {
        case '[':
          title += '(';
          break;
        case ']':
          title += ')';
          break;
        case '\n':
        case '\r':
          title += ' ';
          break;
        default:
          title += c;
      }
    }
    out += std::to_string(++n) + ". [" + title + "](" + linkTarget(s.url) + ")\n";
  }
  return utf8::trimSpace(out);
}

}  // namespace kelo
