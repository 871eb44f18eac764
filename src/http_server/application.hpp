#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quennet::http_server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What one HTTP worker runs. Each worker owns its own application and calls it only from the
// worker's thread, so an application needs no locks of its own.
class Application {
 public:
  virtual ~Application() = default;
  virtual boost::asio::awaitable<Response> handle(Request& request) = 0;
};

// Called once per worker, on that worker's thread, with the worker's single-threaded executor.
using AppFactory = std::function<std::unique_ptr<Application>(boost::asio::any_io_executor worker_executor)>;

}  // namespace quennet::http_server
