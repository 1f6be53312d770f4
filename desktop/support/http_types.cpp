#include "support/http_types.h"

#include "support/url.h"

namespace kelo::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) return true;
  }
  return false;
}

BodyRead StringBody::readAll(size_t limit) {
  BodyRead r;
  if (data_.size() > limit) {
    r.kind = BodyRead::Kind::TooLarge;
    r.error = "request body too large";
    return r;
  }
  r.data = std::move(data_);
  data_.clear();
  return r;
}

Request::Request(std::string method, std::string target, Headers headers, Context ctx, std::unique_ptr<BodySource> body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      ctx_(std::move(ctx)),
      source_(std::move(body)) {
  std::string_view t = target_;
  if (const auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  if (const auto q = t.find('?'); q != std::string_view::npos) {
    query_ = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  path_ = std::string(t);
}

std::string Request::queryValue(std::string_view name) const {
  std::string_view q = query_;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == name) {
      std::string v = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
      for (char& c : v) {
        if (c == '+') c = ' ';
      }
      return percentDecode(v);
    }
  }
  return {};
}

const BodyRead& Request::body() {
  if (!cached_) {
    if (source_) {
      cached_ = source_->readAll(bodyLimit_);
    } else {
      cached_ = BodyRead{};
    }
  }
  return *cached_;
}

std::string Request::param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void plainError(Reply& reply, int status, std::string_view message) {
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.setStatus(status);
  std::string body(message);
  body.push_back('\n');
  reply.write(body);
}

}  // namespace kelo::http
