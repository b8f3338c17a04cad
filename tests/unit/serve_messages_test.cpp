/*
 * Checks parse_message, which turns one JSON text from a client into a Message variant (auth,
 * line, vel, stop, take, release, subscribe or ping) or into an error that carries the message's
 * id whenever that id could be read.
 */
#include <string>

#include <gtest/gtest.h>

#include "serve/messages.hpp"

namespace {

using nlohmann::json;
using vizizaru::serve::Message;
namespace message = vizizaru::serve::message;

// Parses the text and expects kind T. On any failure it records a test failure and returns a
// default T, so the caller's own checks still run instead of the test stopping.
template <class T>
T parsed_as(const std::string& text) {
    auto got = vizizaru::serve::parse_message(text);
    EXPECT_TRUE(got) << text << ": " << (got ? "" : got.error().error);
    if (!got || !std::holds_alternative<T>(*got)) {
        ADD_FAILURE() << text << " is not the expected kind";
        return T{};
    }
    return std::get<T>(*got);
}

TEST(Messages, EveryKindIsRead) {
    EXPECT_EQ(parsed_as<message::Auth>(R"({"auth":"abc"})").token, "abc");
    auto line = parsed_as<message::Line>(R"({"line":"move --pan 30 --seconds 2","id":7})");
    EXPECT_EQ(line.text, "move --pan 30 --seconds 2");
    // The id is kept as JSON, either a number or a string, and is null when it is absent.
    EXPECT_EQ(line.id, json(7));
    EXPECT_EQ(parsed_as<message::Line>(R"({"line":"attitude","id":"a"})").id, json("a"));
    EXPECT_TRUE(parsed_as<message::Line>(R"({"line":"attitude"})").id.is_null());
    auto vel = parsed_as<message::Vel>(R"({"op":"vel","pan":20,"tilt":-5.5,"seq":12})");
    // An axis that is not sent stays empty instead of becoming zero.
    EXPECT_EQ(vel.rates, (zarvo::Axes{20.0, -5.5, {}}));
    EXPECT_EQ(vel.seq, 12u);
    // Beyond the gimbal's range is the server's to clamp, not an error.
    EXPECT_EQ(parsed_as<message::Vel>(R"({"op":"vel","pan":1e6,"seq":1})").rates.pan, 1e6);
    // These kinds carry nothing to check; the calls only fail the test if the text is not read as
    // that kind.
    parsed_as<message::Stop>(R"({"op":"stop"})");
    parsed_as<message::Take>(R"({"op":"take"})");
    parsed_as<message::Release>(R"({"op":"release"})");
    EXPECT_EQ(parsed_as<message::Subscribe>(R"({"op":"subscribe","attitude":20})").attitude, 20);
    EXPECT_EQ(parsed_as<message::Ping>(R"({"op":"ping","t":1234.5})").t, json(1234.5));
}

TEST(Messages, WhatCannotBeReadIsAnErrorWithTheIdWhenItCouldBeRead) {
    struct Case {
        std::string text;
        const char* error;
        json id = nullptr;
    };
    // The error carries the id only when the message has one of a valid type; a bad id itself, and
    // messages without an id, give null. One byte past 16384, even of spaces, is too long. seq
    // must be present, non-negative and whole, and subscribe needs an attitude from 0 to 50.
    const Case cases[] = {
        {"not json", "the message is not JSON"},
        {std::string(16 * 1024 + 1, ' '), "the message is longer than 16384 bytes"},
        {"\"\xff\"", "the message is not UTF-8 text"},
        {"[1,2]", "a message is a JSON object"},
        {R"({"id":[1]})", "'id' must be a number or a string"},
        {R"({"id":3})", R"(a message has "auth", "line" or "op")", 3},
        {R"({"op":"fly","id":4})", "unknown op 'fly'", 4},
        {R"({"op":7})", "'op' must be a string"},
        {R"({"auth":5})", "'auth' must be the token as a string"},
        {R"({"line":["a"],"id":"x"})", "'line' must be a string", "x"},
        {R"({"line":"move\nquit","id":9})", "'line' must be one line", 9},
        {R"({"op":"vel","pan":"fast","seq":1})", "'pan' must be a number"},
        {R"({"op":"vel","pan":10})", "'seq' must be a whole number counting up"},
        {R"({"op":"vel","pan":10,"seq":-1})", "'seq' must be a whole number counting up"},
        {R"({"op":"vel","pan":10,"seq":1.5})", "'seq' must be a whole number counting up"},
        {R"({"op":"subscribe"})", "'attitude' is events per second, 0 to 50"},
        {R"({"op":"subscribe","attitude":51})", "'attitude' is events per second, 0 to 50"},
        {R"({"op":"subscribe","attitude":-1})", "'attitude' is events per second, 0 to 50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto got = vizizaru::serve::parse_message(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().error, c.error);
        EXPECT_EQ(got.error().id, c.id);
    }
}

}  // namespace
