#pragma once
// Routes chosen by method and path. "{name}" matches one non-empty path
// segment; a GET route also answers HEAD; a path whose routes do not include
// the method is answered 405 with the allowed methods in Allow.

#include <functional>
#include <string>
#include <vector>

#include "support/http_types.h"

namespace kelo::http {

using Handler = std::function<void(Request&, Reply&)>;

class Router {
 public:
  // "/" as a GET pattern takes every path that no other route takes.
  void add(std::string method, std::string pattern, Handler handler);
  void dispatch(Request& request, Reply& reply) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool matches(const Route& r, const std::vector<std::string>& segments,
                      std::map<std::string, std::string, std::less<>>* params);
  std::vector<Route> routes_;
};

}  // namespace kelo::http
