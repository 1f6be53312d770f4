#include "support/multipart.h"

#include <chrono>
#include <utility>

#include "support/http_types.h"
#include "support/random.h"

namespace kelo::multipart {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

struct HeaderValue {
  std::string type;  // lowered
  Params params;     // names lowered, in their order
};

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isBoundaryChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return u < 0x80 && std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::optional<std::string> readToken(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  if (i == start) return std::nullopt;
  return std::string(s.substr(start, i - start));
}

// A quoted string with backslash escapes; i is at the opening quote.
std::optional<std::string> readQuoted(std::string_view s, size_t& i) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
    }
    const auto u = static_cast<unsigned char>(s[i]);
    if ((u < 0x20 && s[i] != '\t') || u == 0x7f) return std::nullopt;
    out += s[i];
  }
  return std::nullopt;
}

// "type[/subtype] *( ; name=value )": a value is a token or a quoted string;
// a repeated parameter is refused.
std::optional<HeaderValue> parseHeaderValue(std::string_view s) {
  HeaderValue v;
  size_t i = 0;
  skipSpace(s, i);
  auto type = readToken(s, i);
  if (!type) return std::nullopt;
  if (i < s.size() && s[i] == '/') {
    ++i;
    auto sub = readToken(s, i);
    if (!sub) return std::nullopt;
    *type += "/" + *sub;
  }
  v.type = lower(*type);
  for (;;) {
    skipSpace(s, i);
    if (i == s.size()) return v;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skipSpace(s, i);
    if (i == s.size()) return v;  // a trailing ";"
    auto name = readToken(s, i);
    if (!name || i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    auto value = (i < s.size() && s[i] == '"') ? readQuoted(s, i) : readToken(s, i);
    if (!value) return std::nullopt;
    std::string key = lower(*name);
    for (const auto& [k, _] : v.params) {
      if (k == key) return std::nullopt;
    }
    v.params.emplace_back(std::move(key), std::move(*value));
  }
}

const std::string* param(const HeaderValue& v, std::string_view name) {
  for (const auto& [k, value] : v.params) {
    if (k == name) return &value;
  }
  return nullptr;
}

// Whether a delimiter ending just before pos is a whole delimiter line:
// followed by "--" (the closing one) or by optional padding and CRLF.
bool delimiterLineAt(std::string_view body, size_t pos) {
  if (body.substr(pos, 2) == "--") return true;
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  return body.substr(pos, 2) == "\r\n";
}

// The next delimiter line at or after from ("\r\n--boundary"), or npos. The
// same text followed by anything else is part content.
size_t findSeparator(std::string_view body, std::string_view separator, size_t from) {
  for (size_t at = body.find(separator, from); at != std::string_view::npos; at = body.find(separator, at + 1)) {
    if (delimiterLineAt(body, at + separator.size())) return at;
  }
  return std::string_view::npos;
}

Status readHeaders(std::string_view block, Part& part) {
  bool sawDisposition = false;
  size_t i = 0;
  while (i < block.size()) {
    const size_t end = block.find("\r\n", i);
    std::string_view line = block.substr(i, end - i);
    i = end + 2;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return Error{"malformed multipart header"};
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error{"malformed multipart header"};
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return Error{"malformed multipart header"};
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);

    if (http::equalsIgnoreCase(name, "Content-Disposition")) {
      if (sawDisposition) return Error{"repeated Content-Disposition"};
      sawDisposition = true;
      auto v = parseHeaderValue(value);
      if (!v || v->type != "form-data") return Error{"part is not form data"};
      const std::string* n = param(*v, "name");
      if (!n) return Error{"form part without a name"};
      part.name = *n;
      if (const std::string* f = param(*v, "filename")) part.filename = *f;
    } else if (http::equalsIgnoreCase(name, "Content-Type")) {
      part.contentType = std::string(value);
    } else if (http::equalsIgnoreCase(name, "Content-Transfer-Encoding")) {
      const std::string enc = lower(value);
      if (enc != "binary" && enc != "8bit" && enc != "7bit") return Error{"unsupported transfer encoding"};
    }
  }
  if (!sawDisposition) return Error{"form part without Content-Disposition"};
  return {};
}

}  // namespace

std::optional<std::string> formBoundary(std::string_view contentType) {
  auto v = parseHeaderValue(contentType);
  if (!v || v->type != "multipart/form-data") return std::nullopt;
  const std::string* b = param(*v, "boundary");
  if (!b || b->empty() || b->size() > 70 || b->back() == ' ') return std::nullopt;
  for (char c : *b) {
    if (!isBoundaryChar(c)) return std::nullopt;
  }
  return *b;
}

Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return Error{"no multipart boundary"};
  const std::string delimiter = "--" + std::string(boundary);
  const std::string separator = "\r\n" + delimiter;

  // The first delimiter opens the body or ends a preamble.
  size_t pos;
  if (body.starts_with(delimiter) && delimiterLineAt(body, delimiter.size())) {
    pos = delimiter.size();
  } else {
    const size_t at = findSeparator(body, separator, 0);
    if (at == std::string_view::npos) return Error{"no multipart delimiter"};
    pos = at + separator.size();
  }

  std::vector<Part> parts;
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter; the rest is epilogue
    pos = body.find("\r\n", pos) + 2;               // past the padding that delimiterLineAt allowed
    if (parts.size() == kMaxParts) return Error{"too many form parts"};

    // Every form part has headers, Content-Disposition at least.
    const size_t headersEnd = body.find("\r\n\r\n", pos);
    if (body.substr(pos, 2) == "\r\n" || headersEnd == std::string_view::npos ||
        headersEnd - pos > kMaxPartHeaderBytes) {
      return Error{"multipart headers missing or too large"};
    }
    Part part;
    if (Status s = readHeaders(body.substr(pos, headersEnd + 2 - pos), part); !s) return s.error();
    const size_t bodyStart = headersEnd + 4;

    const size_t end = findSeparator(body, separator, bodyStart);
    if (end == std::string_view::npos) return Error{"multipart body ends inside a part"};
    part.body = body.substr(bodyStart, end - bodyStart);
    parts.push_back(std::move(part));
    pos = end + separator.size();
  }
}

const Part* findFile(const std::vector<Part>& parts, std::string_view name) {
  for (const auto& p : parts) {
    if (p.filename && p.name == name) return &p;
  }
  return nullptr;
}

namespace {

// Quotes a parameter value the way browsers do: the quote and line breaks
// are percent-encoded, nothing else changes.
std::string quoteParam(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

std::string freshBoundary() {
  if (auto h = random::hex(30)) return *h;
  // The random source failed: still unique enough for one body.
  return "kelo-form-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

Writer::Writer() : boundary_(freshBoundary()) {}
Writer::Writer(std::string boundary) : boundary_(std::move(boundary)) {}

void Writer::beginPart() {
  out_ += "--";
  out_ += boundary_;
  out_ += "\r\n";
}

void Writer::addField(std::string_view name, std::string_view value) {
  beginPart();
  out_ += "Content-Disposition: form-data; name=" + quoteParam(name) + "\r\n\r\n";
  out_ += value;
  out_ += "\r\n";
}

void Writer::addFile(std::string_view name, std::string_view filename, std::string_view contentType,
                     std::string_view data) {
  beginPart();
  out_ += "Content-Disposition: form-data; name=" + quoteParam(name) + "; filename=" + quoteParam(filename) + "\r\n";
  out_ += "Content-Type: " + std::string(contentType) + "\r\n\r\n";
  out_.reserve(out_.size() + data.size() + boundary_.size() + 8);
  out_ += data;
  out_ += "\r\n";
}

std::string Writer::finish() {
  out_ += "--" + boundary_ + "--\r\n";
  return std::move(out_);
}

std::string Writer::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

}  // namespace kelo::multipart
