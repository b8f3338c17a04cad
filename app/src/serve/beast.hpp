#pragma once
// Boost.Beast, compiled once (beast_compiled.cpp) rather than in every file that uses it: the
// server's files include it through here, and nothing else in the program includes it.

#ifndef BOOST_BEAST_SEPARATE_COMPILATION
#define BOOST_BEAST_SEPARATE_COMPILATION
#endif

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ble/asio.hpp"

namespace vizizaru::serve {
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
}  // namespace vizizaru::serve
