#pragma once
// The outgoing HTTP client (libcurl). One exchange per multi handle, driven
// by the caller's thread, so that the caller's context aborts it at once.
// Every exchange has a limit for the whole exchange (connecting, sending and
// reading the complete body, a streamed body included), a hard cap on the
// body bytes read, no redirects unless asked for, and no proxy for loopback
// targets.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.h"
#include "support/http_types.h"
#include "support/result.h"

namespace kelo::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A shorter limit for this exchange than the client's own (zero: the
  // client's limit).
  std::chrono::milliseconds timeout{0};
  // How many body bytes are read at most; reading more fails.
  size_t maxBodyBytes = 8 * 1024 * 1024;
  // Redirects followed (0: none; a redirect is returned as the response).
  int maxRedirects = 0;
  // When following redirects: only to https addresses.
  bool httpsRedirectsOnly = true;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string finalUrl;  // after redirects
};

class Exchange;

class Client {
 public:
  explicit Client(std::chrono::milliseconds exchangeLimit = std::chrono::seconds(180));
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends a request and reads the whole response body (up to maxBodyBytes).
  // A failure text tells what went wrong (for logs and wrapped messages).
  Result<ClientResponse> send(const Context& ctx, const ClientRequest& request);

  // Sends a request and returns once the response head has arrived; the body
  // is then read piece by piece from the exchange.
  Result<std::unique_ptr<Exchange>> open(const Context& ctx, const ClientRequest& request);

  std::chrono::milliseconds exchangeLimit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

// One response being read. Destroying it aborts the transfer.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  // The next piece of the body; empty once the body has ended. Fails when the
  // context ends, the exchange limit passes, the connection breaks or the
  // body grows past its cap.
  virtual Result<std::string> read() = 0;
  // The next line, ended by a line feed (not included); nothing once the body
  // has ended (a last line without a line feed is still returned). A line
  // longer than maxLine bytes fails.
  virtual Result<std::optional<std::string>> readLine(size_t maxLine) = 0;
};

}  // namespace kelo::http
