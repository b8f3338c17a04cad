/*
 * Tests the scanning side of the link. Found records describe sightings, Selector decides which
 * record is wanted, and merge_found keeps one record per id. Bluetooth::open checks the adapter's
 * state, polling while it is undetermined. Bluetooth::scan lists known peripherals first, then
 * merges sightings from adapter events, reporting each new or changed record and asking stop_when
 * about every sighting. A deadline, the end of the events, power-off, cancel or a match ends the
 * scan, and each scan stops the adapter once. zarvo::scan is the command entry that opens the
 * adapter and scans in one call.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../core/src/link_scan.hpp"
#include "fake_ble.hpp"
#include "link_test_support.hpp"
#include "zarvo/link.hpp"

namespace {

using namespace std::chrono_literals;
using ble::AdapterState;
using zarvo::Found;
using zarvo::Selector;

// The same gimbal id as in the connection tests, in lower case.
const std::string kGimbalId = "00000000-0000-4000-8000-5a4152564f01";

// Found fields in order: id, name, RSSI, whether FFF0 is advertised.
Found found(std::string id, std::optional<std::string> name, std::optional<std::int16_t> rssi,
            bool fff0) {
    return Found{std::move(id), std::move(name), rssi, fff0};
}

// ---------------------------------------------------------------------------------------------
// Records and selection

TEST(Found, LooksLikeZarvoByServiceOrByNameFoldingOnlyAsciiLetters) {
    // A device looks like a Zarvo if it advertises FFF0, or if its name holds "zarvo" as one
    // unbroken run, with only ASCII letters folded. "Zar vo", "ZARVÖ", an empty name and no name
    // all fail without FFF0.
    struct Case {
        std::optional<std::string> name;
        bool fff0;
        bool expected;
    } cases[] = {
        {std::nullopt, true, true},
        {"Zarvo-SC", false, true},
        {"my ZARVO cam", false, true},
        {"zarvo", false, true},
        {"\xc3\x84rger zArVo \xc3\x9f", false, true},  // non-ASCII around the word
        {"ZARV\xc3\x96", false, false},                // Ö is not folded to o
        {"Zar vo", false, false},
        {"Speaker 1", false, false},
        {"", false, false},
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(found("x", c.name, std::nullopt, c.fff0).looks_like_zarvo(), c.expected)
            << (c.name ? *c.name : "(no name)") << " fff0 " << c.fff0;
    }
}

TEST(Found, LabelIsTheNameOrElseTheId) {
    EXPECT_EQ(found("id-1", "Zarvo-SC", -50, true).label(), "Zarvo-SC");
    // With no name the label is the id. An empty name is still a name, so the label is empty.
    EXPECT_EQ(found("id-1", std::nullopt, -50, true).label(), "id-1");
    EXPECT_EQ(found("id-1", "", -50, true).label(), "");
}

TEST(Selector, MatchesById_ByName_ByBothOrByLook) {
    const Found gimbal = found(kGimbalId, "My ZARVO gimbal", -60, false);
    const Found nameless_fff0 = found("aa:bb", std::nullopt, std::nullopt, true);
    const Found speaker = found("cc:dd", "Speaker", -70, false);
    const Found zarvo_no_fff0 = found("ee:ff", "Zarvo-SC", -70, false);
    // With an id, the whole id must equal the device's id, ignoring ASCII case. With a name too,
    // both must hold. A name alone must appear in the device's name after ASCII folding, and an
    // empty name matches every named device. With neither, the device must look like a Zarvo.
    struct Case {
        const char* what;
        Selector selector;
        const Found& device;
        bool expected;
    } cases[] = {
        {"id in upper case", {"00000000-0000-4000-8000-5A4152564F01", {}}, gimbal, true},
        {"id differs", {"00000000-0000-4000-8000-5a4152564f02", {}}, gimbal, false},
        {"id is a prefix", {"00000000-0000-4000-8000", {}}, gimbal, false},
        {"id alone ignores the look", {"cc:dd", {}}, speaker, true},
        {"id and name both hold", {kGimbalId, "zarvo"}, gimbal, true},
        {"right id, other name", {kGimbalId, "speaker"}, gimbal, false},
        {"right name, other id", {"cc:dd", "zarvo"}, gimbal, false},
        {"name folded", {{}, "zarvo"}, gimbal, true},
        {"name in the middle", {{}, "ZARVO GIM"}, gimbal, true},
        {"name absent on device", {{}, "zarvo"}, nameless_fff0, false},
        {"empty name matches a named device", {{}, ""}, speaker, true},
        {"empty name never matches a nameless one", {{}, ""}, nameless_fff0, false},
        {"no selector: FFF0 without a name", {}, nameless_fff0, true},
        {"no selector: named Zarvo without FFF0", {}, zarvo_no_fff0, true},
        {"no selector: a speaker", {}, speaker, false},
        {"non-ASCII is not folded", {{}, "\xc3\xa9"}, found("x", "\xc3\x89", 0, false), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.selector.matches(c.device), c.expected) << c.what;
}

TEST(Selector, TargetDescription) {
    // The id wins over the name whenever both are given.
    EXPECT_EQ((Selector{"AA:BB", "zarvo"}.target_description()), "device AA:BB");
    EXPECT_EQ((Selector{"AA:BB", {}}.target_description()), "device AA:BB");
    EXPECT_EQ((Selector{{}, "Zarvo 2"}.target_description()), "a device named like \"Zarvo 2\"");
    EXPECT_EQ(Selector{}.target_description(),
              "a Zarvo (a device advertising FFF0 or named Zarvo)");
}

// ---------------------------------------------------------------------------------------------
// Merging sightings

TEST(MergeFound, OneRecordPerIdReplacedOnlyWhenNameOrFff0Change) {
    // One sighting, and whether merge_found reports it as new or changed.
    struct Step {
        Found sighting;
        bool reported;
    };
    // merge_found keys records by exact id, so "a" and "A" are different records. A new id is
    // appended and reported. A repeat with the same name and FFF0 only takes the new RSSI, if it
    // has one, and is not reported. A repeat whose name or FFF0 differ replaces the whole record
    // in its original place and is reported.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Found> list;
    } cases[] = {
        {"only the signal changes",
         {{found("a", "Zarvo", -60, true), true}, {found("a", "Zarvo", -55, true), false}},
         {found("a", "Zarvo", -55, true)}},
        {"a sighting without signal keeps the old one",
         {{found("a", "Zarvo", -60, true), true}, {found("a", "Zarvo", std::nullopt, true), false}},
         {found("a", "Zarvo", -60, true)}},
        {"a name appears",
         {{found("a", std::nullopt, -60, true), true}, {found("a", "Zarvo", -61, true), true}},
         {found("a", "Zarvo", -61, true)}},
        {"a name disappears",
         {{found("a", "Zarvo", -60, true), true}, {found("a", std::nullopt, -61, true), true}},
         {found("a", std::nullopt, -61, true)}},
        {"an empty name differs from none",
         {{found("a", std::nullopt, -60, false), true}, {found("a", "", -60, false), true}},
         {found("a", "", -60, false)}},
        {"FFF0 changes; the replacement is the whole new record",
         {{found("a", "Zarvo", -60, false), true}, {found("a", "Zarvo", std::nullopt, true), true}},
         {found("a", "Zarvo", std::nullopt, true)}},
        {"ids compare exactly; first sighting order is kept on replacement",
         {{found("a", std::nullopt, -60, false), true},
          {found("b", "Speaker", -70, false), true},
          {found("A", std::nullopt, -60, false), true},
          {found("a", "Zarvo", -59, true), true}},
         {found("a", "Zarvo", -59, true), found("b", "Speaker", -70, false),
          found("A", std::nullopt, -60, false)}},
    };
    for (const auto& c : cases) {
        // A fresh list for each case.
        std::vector<Found> list;
        for (const auto& step : c.steps)
            EXPECT_EQ(zarvo::merge_found(list, step.sighting), step.reported) << c.what;
        EXPECT_EQ(list, c.list) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Opening the adapter

class LinkAdapter : public ::testing::Test {
  protected:
    // One manager listing one adapter. Opening and scanning use whatever the adapter's fields are
    // set to at the time.
    LinkAdapter() {
        adapter = std::make_shared<fake::Adapter>(runner.background());
        manager = std::make_shared<fake::Manager>();
        manager->adapters_listed = {adapter};
    }

    zarvo::Result<zarvo::Bluetooth> open() {
        // Opens the adapter to completion on the runner.
        return runner.run(zarvo::Bluetooth::open(manager, runner.background()));
    }

    link_test::Runner runner;
    std::shared_ptr<fake::Adapter> adapter;
    std::shared_ptr<fake::Manager> manager;
};

TEST_F(LinkAdapter, FailuresOfOpeningHaveTheirTexts) {
    // Each failure while opening has its own text: the manager's failure, an empty adapter list, a
    // powered-off state, or a state that cannot be read.
    struct Case {
        const char* what;
        std::function<void(fake::Manager&, fake::Adapter&)> setup;
        std::string display;
    } cases[] = {
        {"permission",
         [](auto& m, auto&) { m.failure = ble::Failure::of(ble::Failure::Kind::PermissionDenied); },
         "Bluetooth: permission denied: allow Bluetooth for this app (or the terminal running "
         "vizizaru) in System Settings > Privacy & Security > Bluetooth"},
        {"library failure",
         [](auto& m, auto&) {
             m.failure = ble::Failure::of(ble::Failure::Kind::Runtime, "bus gone");
         },
         "Bluetooth: Runtime Error: bus gone"},
        {"no adapter", [](auto& m, auto&) { m.adapters_listed.clear(); },
         "Bluetooth: no Bluetooth adapter"},
        {"powered off", [](auto&, auto& a) { a.states = {AdapterState::PoweredOff}; },
         "Bluetooth: Bluetooth is off"},
        {"state unreadable",
         [](auto&, auto& a) { a.states = {ble::fail(ble::Failure::Kind::NotSupported, "state")}; },
         "Bluetooth: The operation is not supported: state"},
    };
    // A new manager and adapter for each case, so one case's setup cannot leak into the next.
    for (const auto& c : cases) {
        auto m = std::make_shared<fake::Manager>();
        auto a = std::make_shared<fake::Adapter>(runner.background());
        m->adapters_listed = {a};
        c.setup(*m, *a);
        auto opened = runner.run(zarvo::Bluetooth::open(m, runner.background()));
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().display(), c.display) << c.what;
    }
}

TEST_F(LinkAdapter, WaitsForPowerPollingEvery100ms) {
    // The states are read in order. Three Undetermined reads with 100 ms between reads, then
    // PoweredOn, make four reads and about 300 ms.
    adapter->states = {AdapterState::Undetermined, AdapterState::Undetermined,
                       AdapterState::Undetermined, AdapterState::PoweredOn};
    const auto start = std::chrono::steady_clock::now();
    auto opened = open();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->adapter(), adapter);
    EXPECT_EQ(adapter->state_reads(), 4);
    EXPECT_GE(took, 290ms);
}

TEST_F(LinkAdapter, StillUndeterminedAfterThreeSecondsIsNotReady) {
    // A one-entry list keeps giving Undetermined, and the test expects at least ten reads from it.
    adapter->states = {AdapterState::Undetermined};
    const auto start = std::chrono::steady_clock::now();
    auto opened = open();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(),
              "Bluetooth: Bluetooth isn't ready: check it's on and that this app (or the "
              "terminal running vizizaru) is allowed in System Settings > Privacy & Security > "
              "Bluetooth");
    // Open gives up once 3 s have passed. A read at once and then one every 100 ms makes about 31
    // reads, and 32 is the ceiling.
    EXPECT_GE(took, 3s);
    // The first read at once, then one every 100 ms (fewer on a slow machine).
    EXPECT_GE(adapter->state_reads(), 10);
    EXPECT_LE(adapter->state_reads(), 32);
}

// ---------------------------------------------------------------------------------------------
// Scanning

class LinkScan : public LinkAdapter {
  protected:
    // Adds a peripheral to the adapter. Its property snapshots are given in turn to successive
    // reads.
    std::shared_ptr<fake::Peripheral> device(
        const std::string& id, std::vector<std::optional<ble::PeripheralProperties>> snapshots) {
        auto p = std::make_shared<fake::Peripheral>(runner.background(), id);
        p->set_properties(std::move(snapshots));
        adapter->add(p);
        return p;
    }

    // Opens the adapter, then scans. Every reported sighting is collected in reported. By default
    // stop_when never stops the scan and the cancel is never fired.
    zarvo::Result<zarvo::ScanOutcome> scan(
        zarvo::Duration timeout, const zarvo::Cancel* cancel = nullptr,
        std::function<bool(const Found&)> stop_when = [](const Found&) { return false; }) {
        auto opened = open();
        if (!opened) return zarvo::fail(opened.error());
        auto bluetooth = std::move(*opened);
        return runner.run(bluetooth.scan(
            timeout, cancel ? *cancel : zarvo::Cancel{},
            [this](const Found& f) { reported.push_back(f); }, std::move(stop_when)));
    }

    std::vector<Found> reported;
};

// Every device advertises 0x180f. FFF0 is added in its full 128-bit upper-case form, so the scan
// must recognise the long form.
ble::PeripheralProperties props(std::optional<std::string> local, std::optional<std::string> adv,
                                std::optional<std::int16_t> rssi, bool fff0) {
    ble::PeripheralProperties p;
    p.local_name = std::move(local);
    p.advertisement_name = std::move(adv);
    p.rssi = rssi;
    p.services = {ble::uuid16(0x180f)};
    // Written in its long form, so that the short and long forms must be treated as the same
    // service.
    if (fff0) p.services.push_back("0000FFF0-0000-1000-8000-00805F9B34FB");
    return p;
}

TEST_F(LinkScan, NothingSeenEndsAtTheDeadlineWithAnEmptyList) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = scan(150ms);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // Nothing was seen: the outcome is an empty list with no match, and the adapter was started
    // and stopped once each.
    EXPECT_TRUE(outcome->devices.empty());
    EXPECT_EQ(outcome->matched, nullptr);
    EXPECT_EQ(adapter->starts(), 1);
    EXPECT_EQ(adapter->stops(), 1);
}

TEST_F(LinkScan, KnownPeripheralsFirstThenSightingsMergedAndReported) {
    // A known device with no local name takes its advertised name.
    auto known = device("k", {props(std::nullopt, "Known", -40, false)});
    // Sighted four times. First nameless, reported. Then named, reported, using the local name
    // over the advertised one. Then without RSSI, so -58 is kept and nothing is reported. Then
    // -57, which only changes the signal and is not reported.
    auto gimbal = device(kGimbalId, {props(std::nullopt, std::nullopt, -60, true),
                                     props("Zarvo-SC", "ignored", -58, true),
                                     props("Zarvo-SC", "ignored", std::nullopt, true),
                                     props("Zarvo-SC", "ignored", -57, true)});
    // A device whose properties are empty and one whose properties read fails are both still
    // listed, with no name, no RSSI and no FFF0.
    auto quiet = device("q", {std::nullopt});  // the library knows nothing about it
    auto broken = device("b", {});
    broken->fail_properties(true);
    adapter->known = {known};
    // An update for an id the adapter does not hold and a PoweredOn event add nothing.
    adapter->on_start = {fake::discovered(kGimbalId), fake::updated("unknown-id"),
                         fake::updated(kGimbalId),    fake::updated(kGimbalId),
                         fake::discovered("q"),       fake::powered(AdapterState::PoweredOn),
                         fake::updated(kGimbalId),    fake::discovered("b")};
    auto outcome = scan(300ms);
    ASSERT_TRUE(outcome) << outcome.error().display();
    const std::vector<Found> list = {
        found("k", "Known", -40, false),
        found(kGimbalId, "Zarvo-SC", -57, true),
        found("q", std::nullopt, std::nullopt, false),
        found("b", std::nullopt, std::nullopt, false),
    };
    EXPECT_EQ(outcome->devices, list);
    const std::vector<Found> expected_reports = {
        found("k", "Known", -40, false),
        found(kGimbalId, std::nullopt, -60, true),
        found(kGimbalId, "Zarvo-SC", -58, true),
        found("q", std::nullopt, std::nullopt, false),
        found("b", std::nullopt, std::nullopt, false),
    };
    EXPECT_EQ(reported, expected_reports);
    EXPECT_EQ(adapter->stops(), 1);
}

TEST_F(LinkScan, AMatchEndsTheScanAtOnceAndDropsTheRestOfTheQueue) {
    auto first = device("a", {props("Speaker", {}, -70, false)});
    auto gimbal = device(kGimbalId, {props("Zarvo-SC", {}, -60, true)});
    auto later = device("c", {props("Other", {}, -70, false)});
    // Known peripherals are asked in order, so "c" is never asked once the gimbal matches.
    adapter->known = {first, gimbal, later};
    std::vector<std::string> asked;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = scan(30s, nullptr, [&](const Found& f) {
        asked.push_back(f.id);
        return Selector{}.matches(f);
    });
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(outcome->matched, gimbal);
    EXPECT_EQ(asked, (std::vector<std::string>{"a", kGimbalId}));
    // Only the speaker and the gimbal made it into the list before the scan ended.
    EXPECT_EQ(outcome->devices.size(), 2u);
    EXPECT_EQ(adapter->stops(), 1);
}

TEST_F(LinkScan, StopWhenHearsEverySightingAlsoOnlySignalChanges) {
    device(kGimbalId, {props("Zarvo-SC", {}, -60, true), props("Zarvo-SC", {}, -61, true)});
    adapter->on_start = {fake::discovered(kGimbalId), fake::updated(kGimbalId)};
    int sightings = 0;
    auto outcome =
        scan(30s, nullptr, [&](const Found& f) { return ++sightings == 2 && f.rssi == -61; });
    ASSERT_TRUE(outcome);
    EXPECT_NE(outcome->matched, nullptr);
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(LinkScan, TheEndOfTheEventsEndsTheScanLikeTheDeadline) {
    device(kGimbalId, {props("Zarvo-SC", {}, -60, true)});
    adapter->on_start = {fake::discovered(kGimbalId)};
    // Ending the events ends the scan as the deadline would, long before 30 s. A failing stop is
    // tolerated, and stop is still counted once.
    adapter->end_events_on_start = true;
    adapter->stop_failure = ble::Failure::of(ble::Failure::Kind::Runtime, "tolerated");
    const auto start = std::chrono::steady_clock::now();
    auto outcome = scan(30s);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(outcome->devices.size(), 1u);
    EXPECT_EQ(outcome->matched, nullptr);
    EXPECT_EQ(adapter->stops(), 1);
}

TEST_F(LinkScan, PowerOffStopsTheScanWithItsError) {
    device(kGimbalId, {props("Zarvo-SC", {}, -60, true)});
    adapter->on_start = {fake::discovered(kGimbalId), fake::powered(AdapterState::PoweredOff),
                         fake::updated(kGimbalId)};
    auto outcome = scan(30s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "Bluetooth: Bluetooth turned off");
    EXPECT_EQ(reported.size(), 1u);  // lines written before stay written
    EXPECT_EQ(adapter->stops(), 1);
}

TEST_F(LinkScan, CancellationStopsTheScan) {
    zarvo::Cancel cancel;
    std::thread firer([cancel] {
        std::this_thread::sleep_for(100ms);
        // Fired from another thread 100 ms into a 30 s scan.
        cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = scan(30s, &cancel);
    firer.join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is(zarvo::Error::Kind::Cancelled));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(adapter->stops(), 1);
}

TEST_F(LinkScan, LibraryFailuresBeforeScanningAreErrorsLaterOnesAreTolerated) {
    {
        // Failing to get the event stream or to start scanning fails the scan with the library's
        // text.
        adapter->events_failure = ble::Failure::of(ble::Failure::Kind::Runtime, "no events");
        auto outcome = scan(50ms);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().display(), "Bluetooth: Runtime Error: no events");
        adapter->events_failure.reset();
    }
    {
        adapter->start_failure = ble::Failure::of(ble::Failure::Kind::NotSupported, "scanning");
        auto outcome = scan(50ms);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().display(), "Bluetooth: The operation is not supported: scanning");
        adapter->start_failure.reset();
    }
    {
        device(kGimbalId, {props("Zarvo-SC", {}, -60, true)});
        // List and lookup failures after the scan has started are tolerated. The discovered gimbal
        // cannot be looked up, so the list is empty rather than an error.
        adapter->list_failure = ble::Failure::of(ble::Failure::Kind::Runtime, "list");
        adapter->lookup_failure = ble::Failure::of(ble::Failure::Kind::Runtime, "lookup");
        adapter->on_start = {fake::discovered(kGimbalId)};
        auto outcome = scan(100ms);
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_TRUE(outcome->devices.empty());
    }
}

TEST_F(LinkScan, TheCommandEntryOpensScansAndReturnsTheList) {
    device(kGimbalId, {props("Zarvo-SC", {}, -60, true)});
    adapter->on_start = {fake::discovered(kGimbalId)};
    // The entry takes the timeout and on_change from options, and its list is exactly what
    // on_change reported.
    zarvo::ScanOptions options{.timeout = 100ms,
                               .on_change = [this](const Found& f) { reported.push_back(f); },
                               .probe = runner.background()};
    auto list = runner.run(zarvo::scan(manager, options));
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_EQ(*list, (std::vector<Found>{found(kGimbalId, "Zarvo-SC", -60, true)}));
    EXPECT_EQ(reported, *list);

    // With no adapter listed, the entry fails while opening, before any scan.
    manager->adapters_listed.clear();
    auto none = runner.run(zarvo::scan(manager, options));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Bluetooth: no Bluetooth adapter");
}

}  // namespace
