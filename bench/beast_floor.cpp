// The floor of the service benchmark: the least a Boost.Beast server does to
// answer on loopback the way KELO's local service does. One thread per
// connection, blocking reads and writes, keep-alive, TCP_NODELAY, and the
// same reply for every request: KELO's body, and its header fields when a
// file of them ("Name: value" lines) is given, so that the client reads the
// same bytes from both.
//
//   beast_floor PORT BODY_FILE [HEADERS_FILE]
//
// Built by bench/service.py into build/bench/ with the flags KELO is built with.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

void serve(tcp::socket socket, const std::string& body, const Fields& fields) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) break;
    http::response<http::string_body> reply{http::status::ok, request.version()};
    if (fields.empty()) reply.set(http::field::content_type, "application/json; charset=utf-8");
    for (const auto& [name, value] : fields) reply.insert(name, value);
    reply.keep_alive(request.keep_alive());
    reply.body() = body;
    reply.prepare_payload();
    http::write(socket, reply, ec);
    if (ec || !reply.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: beast_floor PORT BODY_FILE [HEADERS_FILE]\n", stderr);
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  Fields fields;
  if (argc == 4) {
    std::ifstream lines(argv[3]);
    for (std::string line; std::getline(lines, line);) {
      if (const auto colon = line.find(": "); colon != std::string::npos) {
        fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
    }
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::thread(serve, std::move(socket), std::cref(body), std::cref(fields)).detach();
  }
}
