#include "support/http_client.h"

#include <curl/curl.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "support/url.h"

namespace kelo::http {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, done once before the first exchange and
// never undone: exchanges may still run on other threads at exit.
void initCurl() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A Location value made absolute against the address it came from; "" when
// it cannot be.
std::string resolve(const std::string& base, const std::string& location) {
  if (location.empty()) return {};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {};
  std::string result(out);
  curl_free(out);
  return result;
}

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " milliseconds";
}

class CurlExchange final : public Exchange {
 public:
  CurlExchange(const Context& ctx, const ClientRequest& request, std::chrono::milliseconds limit)
      : ctx_(ctx), req_(request) {
    limit_ = request.timeout.count() > 0 ? std::min(request.timeout, limit) : limit;
    deadline_ = Clock::now() + limit_;
    if (auto d = ctx.deadline(); d && *d < deadline_) deadline_ = *d;
  }

  ~CurlExchange() override {
    // The cancel callback uses the multi handle: end it first.
    sub_ = {};
    detach();
  }

  // Connects, sends the request and waits for the final response head,
  // following redirects as the request allows.
  Status start() {
    multi_.reset(curl_multi_init());
    if (!multi_) return Error{"Could not prepare a network request."};
    sub_ = ctx_.onDone([this] {
      canceled_ = true;
      curl_multi_wakeup(multi_.get());
    });
    for (;;) {
      if (Status st = begin(); !st) return st;
      if (Status st = drive([this] { return headDone_ || finished_; }); !st) return st;
      if (following_) {
        if (Status st = redirect(); !st) return st;
        continue;
      }
      if (!headDone_) return transferFailure();
      return Status::success();
    }
  }

  int status() const override { return static_cast<int>(status_); }
  const Headers& headers() const override { return headers_; }
  const std::string& url() const { return url_; }

  Result<std::string> read() override {
    if (!pending_.empty()) return std::exchange(pending_, std::string());
    if (!failure_.empty()) return Error{failure_};
    if (Status st = drive([this] { return !pending_.empty() || finished_; }); !st) return st.error();
    if (!pending_.empty()) return std::exchange(pending_, std::string());
    if (result_ != CURLE_OK || tooLarge_) return transferFailure().error();
    return std::string();
  }

  Result<std::optional<std::string>> readLine(size_t maxLine) override {
    for (;;) {
      if (const auto lf = lines_.find('\n', scanned_); lf != std::string::npos) {
        size_t end = lf;
        if (end > 0 && lines_[end - 1] == '\r') --end;
        if (end > maxLine) return lineTooLong(maxLine);
        std::string line = lines_.substr(0, end);
        lines_.erase(0, lf + 1);
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = lines_.size();
      if (lines_.size() > maxLine + 1) return lineTooLong(maxLine);
      auto piece = read();
      if (!piece) return piece.error();
      if (piece->empty()) {
        if (lines_.empty()) return std::optional<std::string>();
        if (lines_.size() > maxLine) return lineTooLong(maxLine);
        scanned_ = 0;
        return std::optional<std::string>(std::exchange(lines_, std::string()));
      }
      lines_ += *piece;
    }
  }

 private:
  Error lineTooLong(size_t maxLine) const {
    return Error{"A line of the answer from " + host_ + " is longer than " + std::to_string(maxLine) + " bytes."};
  }

  // Sets up one transfer of the current request.
  Status begin() {
    const auto u = parseUrl(req_.url);
    if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
      return Error{"The address of a network request is not a valid web address."};
    }
    host_ = u->host;
    url_ = req_.url;
    if (hasLineBreak(req_.method) || req_.method.empty()) return Error{"A network request has an invalid method."};

    easy_.reset(curl_easy_init());
    if (!easy_) return Error{"Could not prepare a network request."};
    CURL* e = easy_.get();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : req_.headers.all()) {
      if (hasLineBreak(name) || hasLineBreak(value) || name.empty()) {
        curl_slist_free_all(list);
        return Error{"A network request has an invalid header."};
      }
      // "Name;" is libcurl's way of sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // Bodies go out at once, never after a "100 Continue".
    list = curl_slist_append(list, "Expect:");
    headerList_.reset(list);

    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_.get());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "KELO");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // The usual OpenSSL setting for another set of trusted authorities.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // libcurl keeps its built-in trust store unless told; honour the
    // variable OpenSSL programs use to name another one.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    // A loopback service is never reached through a proxy.
    if (isLoopbackHost(u->host)) curl_easy_setopt(e, CURLOPT_PROXY, "");

    if (req_.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req_.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
      if (req_.method == "POST" || !req_.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.body.data());
      }
    }

    errorText_[0] = '\0';
    status_ = 0;
    headers_ = Headers();
    headDone_ = following_ = finished_ = tooLarge_ = false;
    result_ = CURLE_OK;
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
      easy_.reset();
      return Error{"Could not prepare a network request."};
    }
    attached_ = true;
    return Status::success();
  }

  void detach() {
    if (attached_ && multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
    easy_.reset();
  }

  // Moves the request to the redirect's target, if the policy allows it.
  Status redirect() {
    const std::string target = redirectTarget_;
    const long code = status_;
    detach();
    const auto from = parseUrl(req_.url);
    const auto to = parseUrl(target);
    if (!from || !to || to->host.empty()) return Error{"The server at " + host_ + " redirected to an invalid address."};
    const bool allowed =
        to->scheme == "https" || (to->scheme == "http" && (!req_.httpsRedirectsOnly || isLoopbackHost(to->host)));
    if (!allowed) return Error{"The server at " + host_ + " redirected to an address that is not allowed."};
    ++redirects_;
    // Credentials are meant for the server they were given to.
    if (from->scheme != to->scheme || from->authority() != to->authority()) {
      req_.headers.remove("Authorization");
      req_.headers.remove("Cookie");
    }
    if ((code == 303 && req_.method != "HEAD") || ((code == 301 || code == 302) && req_.method == "POST")) {
      req_.method = "GET";
      req_.body.clear();
      req_.headers.remove("Content-Type");
    }
    req_.url = target;
    redirectTarget_.clear();
    return Status::success();
  }

  // Runs the transfer on this thread until done() holds, the transfer ends,
  // the context ends or the exchange's time is up.
  template <class Done>
  Status drive(Done done) {
    for (;;) {
      if (done()) return Status::success();
      if (canceled_ || ctx_.done()) return fail(Error{ctx_.done() ? ctx_.err() : Context::kCanceled});
      if (Clock::now() >= deadline_) return fail(timeoutError());
      if (!easy_ || !attached_) return Status::success();
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
        return fail(Error{"The network request to " + host_ + " failed."});
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      if (done() || finished_) return Status::success();
      const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      const int wait = static_cast<int>(std::clamp<long long>(left_ms, 0, 1000));
      curl_multi_poll(multi_.get(), nullptr, 0, wait, nullptr);
    }
  }

  // Ends the transfer after a failure; later reads fail the same way.
  Status fail(Error e) {
    detach();
    finished_ = true;
    failure_ = e.text;
    return e;
  }

  Error timeoutError() const {
    if (ctx_.done()) return Error{ctx_.err()};
    return Error{"The network request to " + host_ + " took longer than " + seconds(limit_) + "."};
  }

  Status transferFailure() {
    if (!failure_.empty()) return Error{failure_};
    if (tooLarge_) {
      return fail(Error{"The answer from " + host_ + " is larger than the " + std::to_string(req_.maxBodyBytes) +
                        " bytes allowed."});
    }
    if (result_ == CURLE_OK) return fail(Error{"The server at " + host_ + " sent no answer."});
    std::string why = errorText_[0] ? std::string(errorText_) : curl_easy_strerror(result_);
    while (!why.empty() && (why.back() == '\n' || why.back() == '.')) why.pop_back();
    return fail(Error{"The network request to " + host_ + " failed: " + why + "."});
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto& x = *static_cast<CurlExchange*>(self);
    const std::string_view line(data, size * n);
    if (x.headDone_) return size * n;  // trailers
    if (line.rfind("HTTP/", 0) == 0) {
      x.headers_ = Headers();
      return size * n;
    }
    if (trimOws(line).empty()) {
      long code = 0;
      curl_easy_getinfo(x.easy_.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return size * n;  // an interim answer
      x.status_ = code;
      x.headDone_ = true;
      if (isRedirect(code) && x.redirects_ < x.req_.maxRedirects) {
        x.redirectTarget_ = resolve(x.url_, x.headers_.get("Location"));
        x.following_ = !x.redirectTarget_.empty();
      }
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      x.headers_.add(trimOws(line.substr(0, colon)), trimOws(line.substr(colon + 1)));
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto& x = *static_cast<CurlExchange*>(self);
    const size_t len = size * n;
    if (x.following_) return len;  // the body of a redirect that is followed
    if (x.bodyBytes_ + len > x.req_.maxBodyBytes) {
      x.tooLarge_ = true;
      return 0;  // aborts the transfer
    }
    x.bodyBytes_ += len;
    x.pending_.append(data, len);
    return len;
  }

  const Context ctx_;
  ClientRequest req_;
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  std::string host_, url_;

  std::unique_ptr<CURLM, MultiFree> multi_;
  std::unique_ptr<CURL, EasyFree> easy_;
  std::unique_ptr<curl_slist, ListFree> headerList_;
  bool attached_ = false;
  char errorText_[CURL_ERROR_SIZE] = {};

  long status_ = 0;
  Headers headers_;
  bool headDone_ = false;
  bool following_ = false;
  std::string redirectTarget_;
  int redirects_ = 0;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool tooLarge_ = false;
  std::string failure_;
  size_t bodyBytes_ = 0;
  std::string pending_;
  std::string lines_;
  size_t scanned_ = 0;

  std::atomic<bool> canceled_{false};
  // Last, so that it ends first: its callback touches the members above.
  Context::Subscription sub_;
};

}  // namespace

Client::Client(std::chrono::milliseconds exchangeLimit) : limit_(exchangeLimit) { initCurl(); }

Client::~Client() = default;

Result<std::unique_ptr<Exchange>> Client::open(const Context& ctx, const ClientRequest& request) {
  auto x = std::make_unique<CurlExchange>(ctx, request, limit_);
  if (Status st = x->start(); !st) return st.error();
  return std::unique_ptr<Exchange>(std::move(x));
}

Result<ClientResponse> Client::send(const Context& ctx, const ClientRequest& request) {
  auto x = std::make_unique<CurlExchange>(ctx, request, limit_);
  if (Status st = x->start(); !st) return st.error();
  ClientResponse out;
  out.status = x->status();
  out.headers = x->headers();
  out.finalUrl = x->url();
  for (;;) {
    auto piece = x->read();
    if (!piece) return piece.error();
    if (piece->empty()) break;
    out.body += *piece;
  }
  return out;
}

}  // namespace kelo::http
