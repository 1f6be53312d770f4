#pragma once
// Routes chosen by method and path. "{name}" matches one non-empty path
// segment; a GET route also answers HEAD; a path whose routes do not include
// the method is answered 405 with the allowed methods in Allow.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/http_types.h"

namespace kelo::http {

using Handler = std::function<void(Request&, Reply&)>;

// What a route's handler may do beyond answering at once. A route that
// streams its reply or waits (on an outside service, a child process, a
// slot) has its client watched, and its request context is cancelled when
// the client hangs up. A quick route answers from memory or the data files
// and is not watched, which spares every request two wake-ups of the watcher.
enum class RouteKind { quick, waits };

class Router {
 public:
  // "/" as a GET pattern takes every path that no other route takes.
  void add(std::string method, std::string pattern, Handler handler, RouteKind kind = RouteKind::waits);
  void dispatch(Request& request, Reply& reply) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    RouteKind kind;
    bool literal;  // no "{name}" segment
  };
  static void run(const Route& r, Request& request, Reply& reply,
                  std::map<std::string, std::string, std::less<>> params);
  static bool matches(const Route& r, const std::vector<std::string>& segments,
                      std::map<std::string, std::string, std::less<>>* params);
  std::vector<Route> routes_;
};

}  // namespace kelo::http
