// ZARVO_SIM: what each setting sets, and the messages for the ones that are wrong.

#include <functional>

#include <gtest/gtest.h>

#include "zarvo_sim/settings.hpp"

namespace {

using ble::sim::AdapterMode;
using zarvo::sim::parse_settings;
using zarvo::sim::Settings;

// The four texts hold only blanks and commas, so empty items and the spaces around them are
// skipped, and each text must parse to a value equal to a default-constructed Settings.
TEST(SimSettings, NothingGivenIsTheDefaultWorld) {
    for (const char* text : {"", " ", ",", " , ,"}) {
        auto s = parse_settings(text);
        ASSERT_TRUE(s) << text;
        EXPECT_EQ(*s, Settings{}) << text;
    }
    // These defaults are what the world tests get from an empty text: the name seen in sightings,
    // twenty pushes a second, acknowledgements with code 0, a powered-on adapter, FFF0 advertised
    // and the gimbal present.
    const Settings d;
    EXPECT_EQ(d.name, "Zarvo-SC");
    EXPECT_EQ(d.push_hz, 20);
    EXPECT_EQ(d.ack_code, 0);
    EXPECT_EQ(d.adapter, AdapterMode::On);
    EXPECT_TRUE(d.fff0);
    EXPECT_TRUE(d.present);
}

// Each case starts from the defaults and its lambda changes only what the text should set, so a
// parser that also touched another field fails the whole-struct comparison.
TEST(SimSettings, EachSettingSetsItsPart) {
    struct Case {
        const char* text;
        std::function<void(Settings&)> expect;  // applied to the defaults
    };
    // The cases cover boundary values (ack 255, push-hz 0, the largest 64-bit seed), fractional
    // seconds, an empty name, and a name containing '=', which shows that only the first '='
    // splits key from value.
    const Case cases[] = {
        {"ack=3", [](Settings& s) { s.ack_code = 3; }},
        {"ack=255", [](Settings& s) { s.ack_code = 255; }},
        {"no-ack", [](Settings& s) { s.no_ack = true; }},
        {"ack-from=2", [](Settings& s) { s.ack_from = 2; }},
        {"late-ack", [](Settings& s) { s.late_ack = true; }},
        {"silent", [](Settings& s) { s.silent = true; }},
        {"push-hz=5", [](Settings& s) { s.push_hz = 5; }},
        {"push-hz=0", [](Settings& s) { s.push_hz = 0; }},
        {"push-hz=2.5", [](Settings& s) { s.push_hz = 2.5; }},
        {"push-delay=1.5", [](Settings& s) { s.push_delay = 1.5; }},
        {"chunk=7", [](Settings& s) { s.chunk = 7; }},
        {"garbage", [](Settings& s) { s.garbage = true; }},
        {"foreign-notify", [](Settings& s) { s.foreign_notify = true; }},
        {"disconnect-after=2", [](Settings& s) { s.disconnect_after = 2; }},
        {"drop-once=0.5", [](Settings& s) { s.drop_once = 0.5; }},
        {"appear-after=2.5", [](Settings& s) { s.appear_after = 2.5; }},
        {"power-off-after=0.5", [](Settings& s) { s.power_off_after = 0.5; }},
        {"adapter=on", [](Settings& s) { s.adapter = AdapterMode::On; }},
        {"adapter=off", [](Settings& s) { s.adapter = AdapterMode::Off; }},
        {"adapter=absent", [](Settings& s) { s.adapter = AdapterMode::Absent; }},
        {"adapter=unready", [](Settings& s) { s.adapter = AdapterMode::Unready; }},
        {"adapter=denied", [](Settings& s) { s.adapter = AdapterMode::Denied; }},
        {"adapter=hang", [](Settings& s) { s.adapter = AdapterMode::Hang; }},
        {"connect-fail", [](Settings& s) { s.connect_fail = true; }},
        {"no-gatt", [](Settings& s) { s.no_gatt = true; }},
        {"name=Studio gimbal", [](Settings& s) { s.name = "Studio gimbal"; }},
        {"name=", [](Settings& s) { s.name = ""; }},
        {"name=a=b", [](Settings& s) { s.name = "a=b"; }},
        {"no-name", [](Settings& s) { s.name.reset(); }},
        {"late-name", [](Settings& s) { s.late_name = true; }},
        {"no-fff0", [](Settings& s) { s.fff0 = false; }},
        {"absent", [](Settings& s) { s.present = false; }},
        {"devices=12", [](Settings& s) { s.devices = 12; }},
        {"rssi=-40", [](Settings& s) { s.rssi = -40; }},
        {"seed=18446744073709551615", [](Settings& s) { s.seed = 18446744073709551615ull; }},
        {"report=/tmp/frames.json", [](Settings& s) { s.report = "/tmp/frames.json"; }},
        // Several at once, spaces around items, later settings override earlier ones.
        {" ack=3 , chunk=5,ack=4 ",
         [](Settings& s) {
             // Items are applied in turn over the earlier ones, so "ack=3" then "ack=4" leaves 4,
             // and chunk=5 is untouched by either.
             s.ack_code = 4;
             s.chunk = 5;
         }},
        {"name=X,no-name", [](Settings& s) { s.name.reset(); }},
        {"no-name,name=X", [](Settings& s) { s.name = "X"; }},
    };
    // Each case builds fresh expected settings, so no case's changes leak into the next.
    for (const auto& c : cases) {
        Settings expected;
        c.expect(expected);
        auto s = parse_settings(c.text);
        // The streamed message is built only when the assertion fails, so s.error() is read only
        // after a failed parse and shows the parser's own text.
        ASSERT_TRUE(s) << c.text << ": " << s.error();
        EXPECT_EQ(*s, expected) << c.text;
    }
}

// Each case checks only that the message contains the given fragment, so a fragment can be the
// full prefix with the "ZARVO_SIM:" tag or just the quoted item; one bad item refuses the whole
// text, as "silent,acks=3" shows.
TEST(SimSettings, AWrongSettingIsRefusedByName) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Unknown keys, known keys with bad values, keys missing their value and flags given a value
    // each get their own wording; numbers are checked for trailing characters (3x), range (256,
    // -1, 0 tries, 100 devices), non-finite values (nan, inf) and the seed's 64-bit overflow.
    const Case cases[] = {
        {"frobnicate", "ZARVO_SIM: unknown setting \"frobnicate\" (the settings are ack=CODE,"},
        {"silent,acks=3", "ZARVO_SIM: unknown setting \"acks=3\""},
        {"ack=abc", "ZARVO_SIM: bad setting \"ack=abc\": ack takes a result code from 0 to 255"},
        {"ack=256", "bad setting \"ack=256\""},
        {"ack=-1", "bad setting \"ack=-1\""},
        {"ack=3x", "bad setting \"ack=3x\""},
        {"ack", "ZARVO_SIM: bad setting \"ack\": ack needs a result code from 0 to 255 (ack=…)"},
        {"ack-from=0", "bad setting \"ack-from=0\": ack-from takes a whole number of tries"},
        {"push-hz=fast", "bad setting \"push-hz=fast\""},
        {"push-hz=-1", "bad setting \"push-hz=-1\""},
        {"push-hz=nan", "bad setting \"push-hz=nan\""},
        {"push-delay=inf", "bad setting \"push-delay=inf\""},
        {"chunk=0", "bad setting \"chunk=0\": chunk takes a whole number of bytes from 1 to 4096"},
        {"chunk=1.5", "bad setting \"chunk=1.5\""},
        {"disconnect-after=-2",
         "bad setting \"disconnect-after=-2\": disconnect-after takes a number of seconds"},
        {"power-off-after=", "bad setting \"power-off-after=\""},
        {"adapter=sleepy",
         "bad setting \"adapter=sleepy\": adapter takes one of on, off, absent, unready, denied "
         "and hang"},
        {"adapter", "bad setting \"adapter\": adapter needs one of"},
        {"devices=100",
         "bad setting \"devices=100\": devices takes a whole number of devices from 0 to 99"},
        {"rssi=-200", "bad setting \"rssi=-200\""},
        {"seed=-1", "bad setting \"seed=-1\""},
        {"seed=18446744073709551616", "bad setting \"seed=18446744073709551616\""},
        {"report=", "bad setting \"report=\": report takes the path of a file"},
        {"silent=yes", "ZARVO_SIM: bad setting \"silent=yes\": silent takes no value"},
        {"no-ack=1", "bad setting \"no-ack=1\": no-ack takes no value"},
        {"name", "bad setting \"name\": name needs a name"},
    };
    // ASSERT_FALSE means parse_settings returned an error instead of Settings.
    for (const auto& c : cases) {
        auto s = parse_settings(c.text);
        ASSERT_FALSE(s) << c.text;
        // On a mismatch the full message and the wanted fragment are printed one under the other.
        EXPECT_NE(s.error().find(c.message), std::string::npos)
            << c.text << "\n  gave: " << s.error() << "\n  want: " << c.message;
    }
}

}  // namespace
