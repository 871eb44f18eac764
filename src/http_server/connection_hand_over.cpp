// The passing of a connection from the worker that accepted it to the worker that serves it.

#include "http_server/detail/http_server_impl.hpp"

#include <unistd.h>

#include <utility>

#include <boost/asio/post.hpp>

namespace quennet::http_server {

namespace {

// A connection's descriptor between the worker that accepted it and the worker that serves it.
// Whatever becomes of the hand-over (the other worker draining, its context gone), the descriptor
// is closed and the other worker's count put right unless a socket took it over.
class HandedConnection {
 public:
  HandedConnection(Worker& target, int descriptor) : target_(&target), descriptor_(descriptor) {}
  HandedConnection(HandedConnection&& other) noexcept
      : target_(other.target_), descriptor_(std::exchange(other.descriptor_, -1)) {}
  HandedConnection& operator=(HandedConnection&&) = delete;
  ~HandedConnection() {
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    target_->give_back_place();
  }
  int descriptor() const { return descriptor_; }
  void taken() { descriptor_ = -1; }

 private:
  Worker* target_;
  int descriptor_;
};

}  // namespace

void HttpServer::Impl::hand_over(Worker& target, tcp::socket socket, bool replacing) {
  boost::system::error_code error;
  const auto protocol = socket.local_endpoint(error).protocol();
  const int descriptor = error ? -1 : socket.release(error);
  if (error || descriptor < 0) {
    // A connection already gone: nothing to serve, nothing to count.
    target.give_back_place();
    return;
  }
  asio::post(target.context,
             [this, &target, protocol, replacing, connection = HandedConnection(target, descriptor)]() mutable {
               if (target.stopping) return;
               boost::system::error_code error;
               tcp::socket socket(target.context);
               socket.assign(protocol, connection.descriptor(), error);
               if (error) return;
               connection.taken();
               admit(target, std::move(socket), replacing);
             });
}

}  // namespace quennet::http_server
