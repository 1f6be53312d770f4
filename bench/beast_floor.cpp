// The floor of the service benchmark: the least a Boost.Beast server does to
// answer on loopback the way KELO's local service does. One thread per
// connection, blocking reads and writes, keep-alive, TCP_NODELAY, and the
// same fixed JSON body for every request.
//
//   beast_floor PORT BODY_FILE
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

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

void serve(tcp::socket socket, const std::string& body) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) break;
    http::response<http::string_body> reply{http::status::ok, request.version()};
    reply.set(http::field::content_type, "application/json; charset=utf-8");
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
  if (argc != 3) {
    std::fputs("usage: beast_floor PORT BODY_FILE\n", stderr);
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::thread(serve, std::move(socket), std::cref(body)).detach();
  }
}
