// The adapter over CoreBluetooth: the manager's states as the interface's three states, the
// permission prompt and its refusal.

#include "support.hpp"

#include "radio.hpp"

namespace cbtest {
namespace {

using cbstandin::State;
using Kind = ble::Failure::Kind;

struct StateCase {
    State framework;
    std::optional<ble::AdapterState> state;  // none: the read fails
    std::optional<Kind> failure;
    std::size_t adapters;  // listed by the manager
};

// The name table is indexed by the State's integer value, so its order must follow the
// enumerators' order. For example, a case built from PoweredOff takes index 4 and is named
// "PoweredOff". Unknown has a name here but no case below.
std::string state_case_name(const ::testing::TestParamInfo<StateCase>& info) {
    static const char* const names[] = {"Unknown",      "Resetting",  "Unsupported",
                                        "Unauthorized", "PoweredOff", "PoweredOn"};
    return names[static_cast<int>(info.param.framework)];
}

class AdapterStates : public World, public ::testing::WithParamInterface<StateCase> {};

// The state is set before the manager exists, so the manager's first answer is c.framework. The
// test then checks either the refused listing, or the number of adapters followed by the first
// adapter's state.
TEST_P(AdapterStates, MapToTheInterfaceStates) {
    const auto c = GetParam();
    cbstandin::set_state(c.framework);
    run([&]() -> asio::awaitable<void> {
        auto manager = ble::corebluetooth::make_manager();
        auto adapters = co_await manager->adapters();
        // An unauthorized manager refuses the whole listing, with the PermissionDenied kind and
        // that exact message, so no adapter or state read is reached.
        if (c.framework == State::Unauthorized) {
            CO_ASSERT(!adapters.has_value());
            EXPECT_EQ(adapters.error().kind, Kind::PermissionDenied);
            EXPECT_EQ(adapters.error().message(), "Permission denied");
            co_return;
        }
        CO_ASSERT(adapters.has_value());
        CO_ASSERT_EQ(adapters->size(), c.adapters);
        // Unsupported lists no adapter, so there is no state to read.
        if (c.adapters == 0) co_return;
        auto state = co_await adapters->front()->state();
        if (c.state) {
            // The non-fatal check comes first so that a failed read still prints its error
            // message. The CO_ASSERT after it then stops the coroutine before *state is
            // dereferenced.
            EXPECT_TRUE(state.has_value()) << state.error().message();
            CO_ASSERT(state.has_value());
            EXPECT_EQ(*state, *c.state);
        } else {
            CO_ASSERT(!state.has_value());
            EXPECT_EQ(state.error().kind, *c.failure);
        }
    });
}

// Resetting lists the adapter but its state reads as Undetermined. Unsupported lists nothing.
// Unauthorized fails the listing. Unknown is left out because a manager waits past it for a
// definite state, which the tests below check.
INSTANTIATE_TEST_SUITE_P(
    Framework, AdapterStates,
    ::testing::Values(StateCase{State::Resetting, ble::AdapterState::Undetermined, {}, 1},
                      StateCase{State::Unsupported, {}, {}, 0},
                      StateCase{State::Unauthorized, {}, Kind::PermissionDenied, 0},
                      StateCase{State::PoweredOff, ble::AdapterState::PoweredOff, {}, 1},
                      StateCase{State::PoweredOn, ble::AdapterState::PoweredOn, {}, 1}),
    state_case_name);

using Adapter = World;

// One event stream is opened, and each framework state is then set in turn. Each step's
// StateChanged event must carry the mapped interface state before the next state is set.
TEST_F(Adapter, StateChangesReachTheEventStreamAndTheStateRead) {
    run([&]() -> asio::awaitable<void> {
        ble::ManagerPtr manager;
        auto adapter = co_await open_adapter(manager);
        CO_ASSERT(adapter);
        auto events = co_await adapter->events();
        CO_ASSERT(events.has_value());

        struct Step {
            State framework;
            ble::AdapterState event;
        };
        // Resetting maps to Undetermined. Unauthorized reaches the event stream as PoweredOff,
        // while the state read and scanning below report PermissionDenied instead.
        for (auto step : {Step{State::PoweredOff, ble::AdapterState::PoweredOff},
                          Step{State::Resetting, ble::AdapterState::Undetermined},
                          Step{State::PoweredOn, ble::AdapterState::PoweredOn},
                          Step{State::Unauthorized, ble::AdapterState::PoweredOff}}) {
            cbstandin::set_state(step.framework);
            auto e = co_await event(**events, ble::CentralEvent::Kind::StateChanged);
            CO_ASSERT(e.has_value());
            EXPECT_EQ(e->state, step.event);
        }
        // The permission withdrawn: reading the state says so.
        auto state = co_await adapter->state();
        CO_ASSERT(!state.has_value());
        EXPECT_EQ(state.error().kind, Kind::PermissionDenied);
        auto scan = co_await adapter->start_scan();
        CO_ASSERT(!scan.has_value());
        EXPECT_EQ(scan.error().kind, Kind::PermissionDenied);
    });
}

// A new manager hears "unknown" first: an update is coming, not an answer. The listing, the
// state and every command wait for the definite state; a command given before it would only be
// logged by the framework as a misuse (here: a peripheral known from earlier is not found).
TEST_F(Adapter, CommandsWaitForADefiniteState) {
    // The known device does not advertise, so the lookup by kGimbalKey below finds it as a
    // peripheral seen earlier, not through a scan. The first state arrives 300ms late, so the
    // listing, the state read and the lookup all have to wait for it.
    auto known = gimbal_spec();
    known.advertising = false;
    cbstandin::add_device(known);
    cbstandin::set_first_state_delay(300ms);
    run([&]() -> asio::awaitable<void> {
        auto manager = ble::corebluetooth::make_manager();
        auto adapters = co_await manager->adapters();
        CO_ASSERT(adapters.has_value());
        CO_ASSERT_EQ(adapters->size(), 1u);
        auto& adapter = *adapters->front();
        auto state = co_await adapter.state();
        CO_ASSERT(state.has_value());
        EXPECT_EQ(*state, ble::AdapterState::PoweredOn);
        auto peripheral = co_await adapter.peripheral(kGimbalKey);
        // If the lookup had gone to the framework during "unknown", it would have counted as a
        // misuse and the peripheral would not be found.
        EXPECT_TRUE(peripheral.has_value());

        // Unknown again later (the system's Bluetooth service restarting): a connection asked
        // for meanwhile starts once the adapter is back.
        CO_ASSERT(peripheral.has_value());
        auto events = co_await adapter.events();
        CO_ASSERT(events.has_value());
        cbstandin::set_state(State::Unknown);
        CO_ASSERT((co_await event(**events, ble::CentralEvent::Kind::StateChanged)).has_value());
        // The state is restored to PoweredOn 200ms after the connection is requested, so connect()
        // must still be waiting at that point.
        auto back = [&]() -> asio::awaitable<void> {
            co_await sleep(200ms);
            cbstandin::set_state(State::PoweredOn);
        };
        using namespace asio::experimental::awaitable_operators;
        // The && operator runs the connect and back() concurrently and yields the connect's
        // result. A misuse count of 0 shows that nothing reached the framework while the state was
        // unknown.
        auto connected = co_await ((*peripheral)->connect() && back());
        EXPECT_TRUE(connected.has_value()) << connected.error().message();
        EXPECT_EQ(cbstandin::misuses(), 0);
    });
}

TEST_F(Adapter, AStateThatStaysUnknownIsNoAnswer) {
    cbstandin::set_state(State::Unknown);
    run([&]() -> asio::awaitable<void> {
        auto manager = ble::corebluetooth::make_manager();
        // Callers bound the wait ("Bluetooth didn't answer").
        auto waiting = co_await within(manager->adapters(), 300ms);
        EXPECT_FALSE(waiting.has_value());
        cbstandin::set_state(State::PoweredOff);
        // There are two levels of result: the outer optional says the listing answered within
        // 5000ms, and the inner one says the listing succeeded.
        auto adapters = co_await within(manager->adapters(), 5000ms);
        CO_ASSERT(adapters.has_value());
        CO_ASSERT(adapters->has_value());
        CO_ASSERT_EQ((*adapters)->size(), 1u);
        auto state = co_await (*adapters)->front()->state();
        CO_ASSERT(state.has_value());
        EXPECT_EQ(*state, ble::AdapterState::PoweredOff);
    });
}

// While the prompt is open the listing neither fails nor answers. Once the user grants permission,
// the manager lists one adapter, and it reads as PoweredOn.
TEST_F(Adapter, ListingWaitsForTheAnswerToThePermissionPrompt) {
    cbstandin::open_permission_prompt();
    run([&]() -> asio::awaitable<void> {
        auto manager = ble::corebluetooth::make_manager();
        // The user has not answered: the listing keeps waiting (callers bound it).
        auto waiting = co_await within(manager->adapters(), 300ms);
        EXPECT_FALSE(waiting.has_value());

        cbstandin::answer_permission_prompt(true);
        auto adapters = co_await within(manager->adapters(), 5000ms);
        CO_ASSERT(adapters.has_value());
        CO_ASSERT(adapters->has_value());
        CO_ASSERT_EQ((*adapters)->size(), 1u);
        auto state = co_await (*adapters)->front()->state();
        CO_ASSERT(state.has_value());
        EXPECT_EQ(*state, ble::AdapterState::PoweredOn);
    });
}

TEST_F(Adapter, ARefusedPromptIsPermissionDenied) {
    cbstandin::open_permission_prompt();
    run([&]() -> asio::awaitable<void> {
        auto manager = ble::corebluetooth::make_manager();
        auto waiting = co_await within(manager->adapters(), 100ms);
        EXPECT_FALSE(waiting.has_value());
        cbstandin::answer_permission_prompt(false);
        // A refusal is a definite answer, so this listing needs no time bound and fails with
        // PermissionDenied.
        auto adapters = co_await manager->adapters();
        CO_ASSERT(!adapters.has_value());
        EXPECT_EQ(adapters.error().kind, Kind::PermissionDenied);
    });
}

TEST_F(Adapter, ScanningNeedsThePoweredOnAdapter) {
    cbstandin::set_state(State::PoweredOff);
    run([&]() -> asio::awaitable<void> {
        ble::ManagerPtr manager;
        auto adapter = co_await open_adapter(manager);
        CO_ASSERT(adapter);
        // A powered-off adapter refuses a scan with Runtime, not PermissionDenied. A scanning()
        // count of 0 shows that no scan was started with the framework.
        auto scan = co_await adapter->start_scan();
        CO_ASSERT(!scan.has_value());
        EXPECT_EQ(scan.error().kind, Kind::Runtime);
        EXPECT_EQ(cbstandin::scanning(), 0);
        // Stopping a scan that cannot run is harmless.
        EXPECT_TRUE((co_await adapter->stop_scan()).has_value());
    });
}

// Short forms are put into the Bluetooth base UUID: "FFF0" becomes
// "0000fff0-0000-1000-8000-00805f9b34fb", and "12345678" fills all of the first group. A full
// 128-bit form is only lowercased.
TEST(FrameworkUuids, AreGivenInTheFullLowercaseForm) {
    using ble::corebluetooth::full_uuid;
    EXPECT_EQ(full_uuid("FFF0"), "0000fff0-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(full_uuid("0000FFF0"), "0000fff0-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(full_uuid("12345678"), "12345678-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(full_uuid("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"),
              "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
}

}  // namespace
}  // namespace cbtest
