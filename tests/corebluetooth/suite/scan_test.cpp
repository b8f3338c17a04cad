// Scanning over CoreBluetooth: what a sighting tells, identifiers, looking peripherals up.

#include "support.hpp"

#include <set>

namespace cbtest {
namespace {

using Kind = ble::Failure::Kind;
using EventKind = ble::CentralEvent::Kind;

// One discovery case: the device to add to the world and the properties the backend must report
// for it once the device is sighted.
struct Sighting {
    const char* what;
    cbstandin::DeviceSpec spec;
    ble::PeripheralProperties expected;
};

// Three cases: the plain gimbal, a device whose advertised name differs from its cached name, and
// a device with no name, no signal strength and mixed service UUID forms.
std::vector<Sighting> sightings() {
    std::vector<Sighting> list;
    list.push_back({"gimbal advertising FFF0 and its name",
                    gimbal_spec(),
                    {"Zarvo-SC", "Zarvo-SC", -52, {kFff0}}});

    cbstandin::DeviceSpec renamed;
    renamed.identifier = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    renamed.gap_name = "Old name the system cached";
    renamed.local_name = "Zarvo-SC 2";
    renamed.rssi = -90;
    list.push_back({"advertised name differs from the cached one, no service advertised",
                    renamed,
                    {"Zarvo-SC 2", "Old name the system cached", -90, {}}});

    cbstandin::DeviceSpec quiet;
    quiet.identifier = "ffffffff-0000-4000-8000-000000000001";
    quiet.gap_name = std::nullopt;
    quiet.local_name = std::nullopt;
    quiet.rssi = std::nullopt;  // the framework's 127
    quiet.advertised = {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "180D"};
    // Overflow services are expected after the advertised ones in the reported list, so this entry
    // comes last as kFff0.
    quiet.overflow = {"0000FFF0-0000-1000-8000-00805F9B34FB"};
    // The expected services are full lowercase UUIDs. The 128-bit one is only lowercased. The
    // 16-bit "180D" is expanded onto the base UUID, giving "0000180d-0000-1000-8000-00805f9b34fb".
    list.push_back({"no name, no signal strength, 128-bit and overflow services",
                    quiet,
                    {std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     {"6e400001-b5a3-f393-e0a9-e50e24dcca9e",
                      "0000180d-0000-1000-8000-00805f9b34fb", kFff0}}});
    return list;
}

// Accepts only the 8-4-4-4-12 form: 36 characters, hyphens at indexes 8, 13, 18 and 23, and
// lowercase hex everywhere else. "0A1B..." fails on the uppercase 'A', and a 35-character string
// fails the size check.
bool is_lowercase_uuid(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string lowercase(std::string s) {
    // The char is cast to unsigned char first, because passing a negative char value to
    // std::tolower is undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

using Scan = World;

TEST_F(Scan, ReportsEveryPeripheralWithWhatItsAdvertisementsTell) {
    const auto cases = sightings();
    // Every device is in the world before the scan starts, so each must be discovered during this
    // one scan.
    for (const auto& c : cases) cbstandin::add_device(c.spec);
    run([&]() -> asio::awaitable<void> {
        ble::ManagerPtr manager;
        auto adapter = co_await open_adapter(manager);
        CO_ASSERT(adapter);
        auto events = co_await adapter->events();
        CO_ASSERT(events.has_value());
        CO_ASSERT((co_await adapter->start_scan()).has_value());

        std::set<std::string> seen;
        // The set ignores repeated discoveries of the same id, so the loop ends only when as many
        // distinct ids as cases have been seen. If an event fails to arrive within its default
        // limit, the CO_ASSERT ends the body.
        while (seen.size() < cases.size()) {
            auto e = co_await event(**events, EventKind::DeviceDiscovered);
            CO_ASSERT(e.has_value());
            EXPECT_TRUE(is_lowercase_uuid(e->id)) << e->id;
            seen.insert(e->id);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Specs may give identifiers in upper case. The backend reports them and finds them in
            // lowercase, so the expected id is lowercased first.
            const auto id = lowercase(c.spec.identifier);
            EXPECT_TRUE(seen.count(id));
            auto peripheral = co_await adapter->peripheral(id);
            CO_ASSERT(peripheral.has_value());
            EXPECT_EQ((*peripheral)->id(), id);
            auto properties = co_await (*peripheral)->properties();
            CO_ASSERT(properties.has_value());
            // The outer check is that the call succeeded, and the inner one is that properties are
            // known for this peripheral.
            CO_ASSERT(properties->has_value());
            const auto& p = **properties;
            EXPECT_EQ(p.local_name, c.expected.local_name);
            EXPECT_EQ(p.advertisement_name, c.expected.advertisement_name);
            EXPECT_EQ(p.rssi, c.expected.rssi);
            EXPECT_EQ(p.services, c.expected.services);
        }
        CO_ASSERT((co_await adapter->stop_scan()).has_value());
    });
}

// Without the duplicates option the framework reports each device once a scan: a name that comes
// in a later advertisement (or scan response) and fresh signal strengths would never arrive.
TEST_F(Scan, ALaterAdvertisementIsAnUpdate) {
    auto spec = gimbal_spec();
    // With both names removed, the first sighting carries no name, and the name can only arrive
    // later in an update.
    spec.local_name = std::nullopt;
    spec.gap_name = std::nullopt;
    auto device = cbstandin::add_device(spec);
    run([&]() -> asio::awaitable<void> {
        ble::ManagerPtr manager;
        auto adapter = co_await open_adapter(manager);
        CO_ASSERT(adapter);
        auto events = co_await adapter->events();
        CO_ASSERT(events.has_value());
        CO_ASSERT((co_await adapter->start_scan()).has_value());
        auto first = co_await event(**events, EventKind::DeviceDiscovered, kGimbalKey);
        CO_ASSERT(first.has_value());
        auto peripheral = co_await adapter->peripheral(kGimbalKey);
        CO_ASSERT(peripheral.has_value());
        auto before = co_await (*peripheral)->properties();
        CO_ASSERT(before.has_value() && before->has_value());
        EXPECT_EQ((*before)->local_name, std::nullopt);

        EXPECT_EQ(cbstandin::scans_with_duplicates(), 1);

        // Re-advertises with a name only. The other fields of the update are left empty, so the
        // checks below show they are kept from the first sighting.
        device->advertise("Zarvo-SC");
        auto update = co_await event(**events, EventKind::DeviceUpdated, kGimbalKey);
        CO_ASSERT(update.has_value());
        auto after = co_await (*peripheral)->properties();
        CO_ASSERT(after.has_value() && after->has_value());
        EXPECT_EQ((*after)->local_name, "Zarvo-SC");
        // What the update did not carry is kept.
        EXPECT_EQ((*after)->rssi, -52);
        EXPECT_EQ((*after)->services, std::vector<std::string>{kFff0});

        // The same advertisement again tells nothing new: the backend does not repeat it.
        device->advertise();
        EXPECT_FALSE((co_await event(**events, EventKind::DeviceUpdated, kGimbalKey, 300ms)));
        // A fresh signal strength is there to read.
        device->advertise(std::nullopt, -71);
        bool fresh = false;
        // Polls the properties up to 200 times, 10 ms apart, so about 2 s, rather than waiting for
        // an update event.
        for (int i = 0; i < 200 && !fresh; ++i) {
            auto now = co_await (*peripheral)->properties();
            fresh = now && *now && (*now)->rssi == -71;
            if (!fresh) co_await sleep(10ms);
        }
        EXPECT_TRUE(fresh);
    });
}

struct Drop {
    const char* what;
    cbstandin::State state;
    std::vector<ble::AdapterState> events;  // the state changes reported
};

class ScanEndedByTheFramework : public World, public ::testing::WithParamInterface<Drop> {};

// The framework ends a scan when the adapter leaves the powered-on state and says nothing of it:
// the backend reports the adapter off to the scan, whatever the new state is, and does not
// resume the scan when the adapter is back.
TEST_P(ScanEndedByTheFramework, IsReportedAsTheAdapterGoingOff) {
    const auto c = GetParam();
    cbstandin::add_device(gimbal_spec());
    run([&]() -> asio::awaitable<void> {
        ble::ManagerPtr manager;
        auto adapter = co_await open_adapter(manager);
        CO_ASSERT(adapter);
        auto events = co_await adapter->events();
        CO_ASSERT(events.has_value());
        CO_ASSERT((co_await adapter->start_scan()).has_value());
        CO_ASSERT((co_await event(**events, EventKind::DeviceDiscovered)).has_value());

        // The adapter drops and is restored at once. The events must show the drop, then the final
        // PoweredOn.
        cbstandin::set_state(c.state);
        cbstandin::set_state(cbstandin::State::PoweredOn);
        std::vector<ble::AdapterState> seen;
        // Reads one more event than the case lists, for the closing PoweredOn. For Resetting that
        // is three: PoweredOff, Undetermined, PoweredOn.
        for (std::size_t i = 0; i < c.events.size() + 1; ++i) {
            auto e = co_await event(**events, EventKind::StateChanged);
            CO_ASSERT(e.has_value());
            seen.push_back(e->state);
        }
        auto expected = c.events;
        expected.push_back(ble::AdapterState::PoweredOn);
        EXPECT_EQ(seen, expected);

        // No scan may be running after the adapter came back, because the backend does not resume
        // the scan on its own.
        EXPECT_EQ(cbstandin::scanning(), 0);
        // A device appearing now must not be discovered within 300 ms, which confirms the scan is
        // really over.
        cbstandin::add_device(gimbal_spec("55555555-5555-4555-8555-555555555555"));
        EXPECT_FALSE((co_await event(**events, EventKind::DeviceDiscovered, std::nullopt, 300ms)));
        EXPECT_TRUE((co_await adapter->stop_scan()).has_value());
        EXPECT_EQ(cbstandin::misuses(), 0);
    });
}

// Each case is named by its `what` field.
INSTANTIATE_TEST_SUITE_P(
    Framework, ScanEndedByTheFramework,
    ::testing::Values(
        Drop{"Resetting",
             cbstandin::State::Resetting,
             {ble::AdapterState::PoweredOff, ble::AdapterState::Undetermined}},
        Drop{
            "PermissionWithdrawn", cbstandin::State::Unauthorized, {ble::AdapterState::PoweredOff}},
        Drop{"PoweredOff", cbstandin::State::PoweredOff, {ble::AdapterState::PoweredOff}}),
    [](const ::testing::TestParamInfo<Drop>& info) { return std::string(info.param.what); });

TEST_F(Scan, PeripheralsAreListedInOrderAndFoundByIdentifierInAnyCase) {
    auto first = gimbal_spec("11111111-1111-4111-8111-111111111111");
    auto second = gimbal_spec("22222222-2222-4222-8222-222222222222");
    // Given in mixed case, this id is looked up below in lowercase. It does not advertise, so the
    // system knows it but no scan sights it.
    auto known = gimbal_spec("33333333-3333-4333-8333-33333333AAAA");
    known.advertising = false;  // paired earlier, not in range now
    known.gap_name = std::nullopt;
    cbstandin::add_device(first);
    run([&]() -> asio::awaitable<void> {
        ble::ManagerPtr manager;
        auto adapter = co_await open_adapter(manager);
        CO_ASSERT(adapter);
        auto events = co_await adapter->events();
        CO_ASSERT(events.has_value());
        CO_ASSERT((co_await adapter->start_scan()).has_value());
        // Only the first device is in the world at this point, so this discovery is the first
        // device.
        CO_ASSERT((co_await event(**events, EventKind::DeviceDiscovered)).has_value());
        // A device that comes into range while the scan runs.
        cbstandin::add_device(second);
        cbstandin::add_device(known);
        // The known device never advertises, so this second discovery can only be the second
        // device.
        CO_ASSERT((co_await event(**events, EventKind::DeviceDiscovered)).has_value());

        // The listing holds only sighted peripherals, in the order they were discovered. The known
        // device is left out even though a lookup finds it.
        auto listed = co_await adapter->peripherals();
        CO_ASSERT(listed.has_value());
        std::vector<std::string> ids;
        for (auto& p : *listed) ids.push_back(p->id());
        EXPECT_EQ(ids, (std::vector<std::string>{"11111111-1111-4111-8111-111111111111",
                                                 "22222222-2222-4222-8222-222222222222"}));

        auto upper = co_await adapter->peripheral("22222222-2222-4222-8222-222222222222");
        CO_ASSERT(upper.has_value());
        EXPECT_EQ((*upper)->id(), "22222222-2222-4222-8222-222222222222");

        // Known to the system from earlier: found, but without anything to tell.
        auto remembered = co_await adapter->peripheral("33333333-3333-4333-8333-33333333aaaa");
        CO_ASSERT(remembered.has_value());
        EXPECT_EQ((*remembered)->id(), "33333333-3333-4333-8333-33333333aaaa");
        auto properties = co_await (*remembered)->properties();
        CO_ASSERT(properties.has_value());
        // The call succeeds, but no properties are known, because the device was never sighted.
        EXPECT_FALSE(properties->has_value());

        // An unknown UUID, a malformed string and the empty string must all fail the same way,
        // with DeviceNotFound.
        for (const char* unknown : {"44444444-4444-4444-8444-444444444444", "not a uuid", ""}) {
            auto missing = co_await adapter->peripheral(unknown);
            CO_ASSERT(!missing.has_value());
            EXPECT_EQ(missing.error().kind, Kind::DeviceNotFound) << unknown;
        }
    });
}

TEST_F(Scan, StopsWhenAskedAndWhenTheAdapterGoesOff) {
    cbstandin::add_device(gimbal_spec());
    run([&]() -> asio::awaitable<void> {
        // A baseline rather than zero, since managers of earlier tests may still be letting go of
        // their scans.
        const int before = cbstandin::scanning();
        ble::ManagerPtr manager;
        auto adapter = co_await open_adapter(manager);
        CO_ASSERT(adapter);
        auto events = co_await adapter->events();
        CO_ASSERT(events.has_value());
        CO_ASSERT((co_await adapter->start_scan()).has_value());
        CO_ASSERT((co_await event(**events, EventKind::DeviceDiscovered)).has_value());
        // The scan this test started adds exactly one to the baseline.
        EXPECT_EQ(cbstandin::scanning(), before + 1);
        CO_ASSERT((co_await adapter->stop_scan()).has_value());
        EXPECT_EQ(cbstandin::scanning(), before);
        // Nothing new is reported once the scan stopped.
        cbstandin::add_device(gimbal_spec("55555555-5555-4555-8555-555555555555"));
        auto late = co_await event(**events, EventKind::DeviceDiscovered, std::nullopt, 300ms);
        EXPECT_FALSE(late.has_value());

        CO_ASSERT((co_await adapter->start_scan()).has_value());
        cbstandin::set_state(cbstandin::State::PoweredOff);
        auto off = co_await event(**events, EventKind::StateChanged);
        CO_ASSERT(off.has_value());
        EXPECT_EQ(off->state, ble::AdapterState::PoweredOff);
        EXPECT_EQ(cbstandin::scanning(), before);
        // Stopping afterwards, as a scan that saw the adapter go off does, is harmless.
        EXPECT_TRUE((co_await adapter->stop_scan()).has_value());
    });
}

}  // namespace
}  // namespace cbtest
