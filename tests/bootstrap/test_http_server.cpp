/*
 * Runs a blocking HTTP/1.1 server on loopback, on its own thread, handling one connection at a
 * time. The constructor binds an ephemeral port, loads TLS material when given, and starts an
 * accept loop that passes each socket, or a TLS stream around it, to serve. serve records the
 * request head and looks up its route under the shared mutex, then wakes waiters and can hold the
 * answer on a future. It then writes the answer, or a streamed body that it counts. The destructor
 * sets stopping and connects to the server itself to unblock accept.
 */
#include "test_http_server.hpp"

#include <condition_variable>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace quennet::bootstrap::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// This state is shared by the test thread and the server thread. routes and requests are read and
// written only under mutex, and requests_changed is signalled after each request is recorded. tls
// is engaged only when certificates were passed in.
struct TestHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::map<std::string, TestResponse> routes;  // guarded by `mutex`
  std::vector<std::string> requests;           // guarded by `mutex`
  std::condition_variable requests_changed;
};

namespace {

// Written as a template so that one body serves both a plain tcp::socket and an ssl::stream over
// it.
template <class Stream>
void serve(Stream& stream, TestHttpServer::Impl& impl, std::atomic<std::uint64_t>& streamed_sent) {
  boost::system::error_code error;
  asio::streambuf buffer;
  // read_until can read past the blank line. The head is cut at the first "\r\n\r\n", and any body
  // bytes already buffered are ignored.
  asio::read_until(stream, buffer, "\r\n\r\n", error);
  if (error) return;
  std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  head = head.substr(0, head.find("\r\n\r\n"));
  // The path lies between the first two spaces, without its query. For example, "GET /a?b=1
  // HTTP/1.1" gives "/a?b=1", then "/a".
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  std::string path = head.substr(first_space + 1, second_space - first_space - 1);
  path = path.substr(0, path.find('?'));

  TestResponse response(404, "Not Found");
  {
    std::lock_guard lock(impl.mutex);
    impl.requests.push_back(head);
    auto found = impl.routes.find(path);
    // The route is copied under the lock, so a later route() call does not affect an answer
    // already chosen.
    if (found != impl.routes.end()) response = found->second;
  }
  impl.requests_changed.notify_all();
  // The wait happens after the request is recorded and outside the lock, so a test can watch the
  // request arrive and then release the answer. A default future is not valid, so no wait happens.
  if (response.release.valid()) response.release.wait();
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // A streamed answer has no Content-Length. With Connection: close, its body ends when the
  // connection ends.
  if (response.streamed_bytes == 0) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (response.streamed_bytes == 0) out += response.body;
  asio::write(stream, asio::buffer(out), error);
  if (error || response.streamed_bytes == 0) return;

  // The body is sent in 64 KiB chunks until the count is reached, stop is set, or a write fails
  // because the client hung up. For example, 100000 bytes go out as 65536 and then 34464. Bytes
  // from a failed partial write are still counted.
  const std::string chunk(64 * 1024, 'x');
  std::uint64_t left = response.streamed_bytes;
  while (left > 0 && !impl.stopping) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const std::size_t written = asio::write(stream, asio::buffer(chunk.data(), size), error);
    streamed_sent += written;
    if (error) return;
    left -= size;
  }
}

}  // namespace

// Port 0 lets the operating system choose the port, which is read back after bind. The thread
// captures a raw Impl pointer and a reference to the counter; both stay alive because the
// destructor joins the thread.
TestHttpServer::TestHttpServer(const TestCertificates* tls) : impl_(std::make_unique<Impl>()), tls_(tls != nullptr) {
  if (tls != nullptr) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->server_certificate_pem));
    impl_->tls->use_private_key(asio::buffer(tls->server_key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([impl = impl_.get(), &sent = streamed_sent_] {
    while (!impl->stopping) {
      boost::system::error_code error;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, error);
      // After stopping is set, the destructor's own connection lands here and returns without
      // being served.
      if (error || impl->stopping) return;
      if (impl->tls) {
        // The stream wraps the socket by reference, so the socket shutdown and close below also
        // end TLS connections. A failed handshake skips serve.
        asio::ssl::stream<tcp::socket&> stream(socket, *impl->tls);
        stream.handshake(asio::ssl::stream_base::server, error);
        if (!error) serve(stream, *impl, sent);
        stream.shutdown(error);
      } else {
        serve(socket, *impl, sent);
      }
      socket.shutdown(tcp::socket::shutdown_both, error);
      socket.close(error);
    }
  });
}

TestHttpServer::~TestHttpServer() {
  // stopping must be set before the poke connects, or the loop would serve the poke and block on
  // accept again. Connection errors are ignored.
  impl_->stopping = true;
  boost::system::error_code error;
  // Wakes the blocked accept with a connection of our own.
  tcp::socket poke(impl_->io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), error);
  impl_->thread.join();
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpServer::route(const std::string& path, TestResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(response);
}

std::vector<std::string> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace quennet::bootstrap::testing

namespace quennet::bootstrap::testing {

// The predicate is checked before any waiting, so this returns true at once if enough requests
// were already recorded. After the timeout, it returns the predicate's final result.
bool TestHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->requests_changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace quennet::bootstrap::testing
