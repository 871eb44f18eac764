#pragma once

// Writing an answer on a connection: its head as one block next to its body, sent at once as far
// as the socket takes it, the rest within the write time limit.

#include <array>
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include "http_server/application.hpp"
#include "http_server/detail/connection.hpp"

namespace quennet::http_server {

// An answer without a body, with only its status.
Response plain_status(boost::beast::http::status status);

// The answer's head and its body, for one gather write.
using AnswerBuffers = std::array<boost::asio::const_buffer, 2>;

// Writes the head of the answer at the start of `head` (reused from answer to answer: its size is
// buffer kept for the heads to come, not the head's) and returns the head and the body as they go out.
AnswerBuffers answer_buffers(std::string& head, const Response& response, unsigned version, bool keep_alive);

// Sends what the socket takes at once and drops it from `buffers`; `would_block` when some is left
// for send_rest().
boost::system::error_code send_at_once(Connection& connection, AnswerBuffers& buffers);

// Sends the rest once the socket takes it, within the write time limit.
boost::asio::awaitable<boost::system::error_code> send_rest(Connection& connection, AnswerBuffers buffers,
                                                            std::chrono::milliseconds limit);

}  // namespace quennet::http_server
