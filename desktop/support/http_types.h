#pragma once
// Requests and replies of the local HTTP service, independent of where they
// come from: a network connection or an in-process call.

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.h"

namespace kelo::http {

// Header fields; names compare without regard to letter case.
class Headers {
 public:
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  void reserve(size_t fields) { fields_.reserve(fields); }
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct BodyRead {
  enum class Kind { Ok, TooLarge, Failed };
  Kind kind = Kind::Ok;
  std::string data;
  std::string error;
  bool ok() const { return kind == Kind::Ok; }
};

// Where a request's body comes from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, refusing more than limit bytes.
  virtual BodyRead readAll(size_t limit) = 0;
};

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  BodyRead readAll(size_t limit) override;

 private:
  std::string data_;
};

// Watches a request's connection for its client hanging up, which cancels
// the request's context. Only requests that can stream or wait need it.
class HangupWatch {
 public:
  virtual ~HangupWatch() = default;
  virtual void start() = 0;
};

class Request {
 public:
  Request(std::string method, std::string target, Headers headers, Context ctx, std::unique_ptr<BodySource> body);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The path part of the target, still percent-encoded.
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  // One decoded query value, or "".
  std::string queryValue(std::string_view name) const;
  const Headers& headers() const { return headers_; }
  // The Host value, port included.
  std::string host() const { return headers_.get("Host"); }
  const Context& context() const { return ctx_; }

  // The limit that body() enforces; set by the request guard.
  void setBodyLimit(size_t limit) { bodyLimit_ = limit; }
  size_t bodyLimit() const { return bodyLimit_; }
  // Reads the body once; later calls give the same result.
  const BodyRead& body();
  bool bodyRead() const { return cached_.has_value(); }

  // A {name} segment of the matched route, percent-decoded.
  std::string param(std::string_view name) const;
  void setParams(std::map<std::string, std::string, std::less<>> params) { params_ = std::move(params); }

  // From now on, the context is cancelled as soon as the client hangs up.
  // The router asks for it for routes that stream or wait; a request that
  // did not come over a connection has nothing to watch.
  void watchHangup() {
    if (hangup_) hangup_->start();
  }
  // Set by the server for the time the handler runs.
  void setHangupWatch(HangupWatch* watch) { hangup_ = watch; }

 private:
  std::string method_, target_, path_, query_;
  Headers headers_;
  Context ctx_;
  std::unique_ptr<BodySource> source_;
  size_t bodyLimit_ = std::numeric_limits<size_t>::max();
  std::optional<BodyRead> cached_;
  std::map<std::string, std::string, std::less<>> params_;
  HangupWatch* hangup_ = nullptr;
};

// Writes one reply. Nothing reaches the client before flush() or the end of
// the handler; a reply that was never flushed goes out whole, with its length.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual Headers& headers() = 0;
  // Takes effect only before anything was sent.
  virtual void setStatus(int status) = 0;
  virtual int status() const = 0;
  // Appends body bytes; false once the client is gone.
  virtual bool write(std::string_view bytes) = 0;
  // Sends the status, headers and everything written so far; false once the
  // client is gone.
  virtual bool flush() = 0;
  virtual bool canFlush() const = 0;
  // Whether the status and headers have been sent.
  virtual bool started() const = 0;
};

// A reply kept in memory, for in-process calls of the program's own routes.
class MemoryReply final : public Reply {
 public:
  Headers& headers() override { return headers_; }
  void setStatus(int status) override {
    if (!started_) status_ = status;
  }
  int status() const override { return status_; }
  bool write(std::string_view bytes) override {
    body_.append(bytes);
    return true;
  }
  bool flush() override {
    started_ = true;
    return true;
  }
  bool canFlush() const override { return true; }
  bool started() const override { return started_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 200;
  bool started_ = false;
  std::string body_;
};

// Plain-text error: the status, "text/plain; charset=utf-8" and the message
// followed by a line break.
void plainError(Reply& reply, int status, std::string_view message);

}  // namespace kelo::http
