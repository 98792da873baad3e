#pragma once
// The frame codec of the local protocol: a 4-byte big-endian body length, then one compact JSON
// text of 1 to 1,048,576 bytes. No state, no time limit: the caller bounds each call by racing
// it, and abandoning a call leaves the stream where it stopped (the caller then ends the
// connection).
//
// Templates over any Asio stream, so that the connection task can use the whole socket or one
// half of it, and tests any stream that behaves like one.

#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "ai/error.hpp"
#include "local/protocol.hpp"

namespace orvel::local {

namespace frame_detail {

// Reads until `b` is full. End of stream or a read of no bytes is Io.
template <class Stream>
boost::asio::awaitable<Result<void>> read_exactly(Stream& stream, boost::asio::mutable_buffer b) {
    while (b.size() != 0) {
        auto [ec, n] =
            co_await stream.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return fail(AiError::from(ec));
        if (n == 0)
            co_return fail(AiError::from(boost::system::error_code(boost::asio::error::eof)));
        b += n;
    }
    co_return Result<void>{};
}

// Writes until every byte of `b` is accepted. A write that accepts no bytes is Io.
template <class Stream>
boost::asio::awaitable<Result<void>> write_exactly(Stream& stream, boost::asio::const_buffer b) {
    while (b.size() != 0) {
        auto [ec, n] =
            co_await stream.async_write_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return fail(AiError::from(ec));
        if (n == 0) co_return fail(AiError::io("the connection accepted no bytes"));
        b += n;
    }
    co_return Result<void>{};
}

}  // namespace frame_detail

// Reads the one request frame of a connection: exactly 4 + length bytes are consumed, whatever
// follows stays in the stream. Io on end of stream or a transport error; Parse on a length of 0
// or above k_max_frame (checked before any allocation, no body byte read) and on a body that is
// not one strict Envelope. Safe to abandon at any wait.
template <class Stream>
boost::asio::awaitable<Result<Envelope>> read_frame(Stream& stream) {
    std::array<unsigned char, 4> prefix{};
    if (auto r = co_await frame_detail::read_exactly(stream, boost::asio::buffer(prefix)); !r) {
        co_return fail(std::move(r).error());
    }
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                 (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length == 0 || length > k_max_frame) co_return fail(AiError::parse());
    std::string body(length, '\0');
    if (auto r = co_await frame_detail::read_exactly(stream, boost::asio::buffer(body)); !r) {
        co_return fail(std::move(r).error());
    }
    co_return read_envelope(body);
}

// Writes one reply as a frame: the length, then the body, as two writes each continued until
// every byte is accepted. Parse (nothing written) when the body would exceed k_max_frame; Io on
// a transport error or a write that accepts nothing. The reply is only borrowed. Abandoning it
// may leave a partial frame on the connection.
template <class Stream>
boost::asio::awaitable<Result<void>> write_frame(Stream& stream, const Reply& reply) {
    std::string body;
    body.reserve(128);
    write_reply(body, reply);
    if (body.size() > k_max_frame) co_return fail(AiError::parse());
    const auto length = static_cast<std::uint32_t>(body.size());
    const std::array<unsigned char, 4> prefix{
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    if (auto r = co_await frame_detail::write_exactly(stream, boost::asio::buffer(prefix)); !r) {
        co_return r;
    }
    co_return co_await frame_detail::write_exactly(stream, boost::asio::buffer(body));
}

}  // namespace orvel::local
