#pragma once
// The project's name for Boost.Asio: `asio::` everywhere stands for `boost::asio::`.
//
// The alias lives here once, not in every file: a file that includes a Boost.Asio header
// includes this one first, and a file that only sees Asio through another header of ours gets
// it with that header. One place also means one answer to "which Asio is this": should the
// library move again, this line and the include paths change, not the code. The alias is in
// the global namespace because the programs, the tests and the library's users all write
// `asio::`; a program that also uses standalone Asio cannot include it (nor would the two
// mix: the library's awaitables and executors are Boost's).
//
// Boost.Asio has no error_code or system_error of its own (standalone Asio's are the standard
// ones): they are boost::system's, spelled out where they are used.

namespace boost::asio {}
namespace asio = boost::asio;
