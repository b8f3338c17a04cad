// The CoreBluetooth central manager behind the macOS backend.
//
// One Objective-C++ source for two builds: Apple clang with ARC against the framework, and
// clang without ARC on the GNU runtime against the project's stand-in (tests). Rules that keep
// it building on both:
// - every Objective-C object is held through Strong<T> (or a framework collection), whose
//   retain and release exist only without ARC; no retain/release/autorelease elsewhere;
// - instance variables are declared in the @interface; no properties of our own, no
//   auto-synthesis, no __weak, no subscripting, no boxed literals, no blocks (work reaches the
//   queue through dispatch_async_f with a C++ function object);
// - no try/catch here (the GNU runtime's personality would not catch C++ exceptions); the
//   awaiting side lives in central.cpp;
// - Objective-C objects are touched only on the manager's queue.

#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "radio.hpp"

namespace ble::corebluetooth {
class RadioImpl;
}

#if __has_feature(objc_arc)
#define ZARVO_ARC 1
#else
#define ZARVO_ARC 0
#endif

namespace {

// An owning reference to an Objective-C object: ARC's strong reference where ARC is on, an
// explicit retain and release where it is not.
template <class T>
class Strong {
  public:
    Strong() = default;
    // Takes over the reference that alloc/init, new or copy gave.
    static Strong adopt(T* owned) {
        Strong s;
        s.p_ = owned;
        return s;
    }
    static Strong share(T* object) {
        Strong s;
        s.p_ = object;
#if !ZARVO_ARC
        [s.p_ retain];
#endif
        return s;
    }
    Strong(const Strong& other) : p_(other.p_) {
#if !ZARVO_ARC
        [p_ retain];
#endif
    }
    Strong(Strong&& other) noexcept : p_(other.p_) {
        other.p_ = nil;
    }
    Strong& operator=(Strong other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Strong() {
#if !ZARVO_ARC
        [p_ release];
#endif
    }
    T* get() const {
        return p_;
    }
    explicit operator bool() const {
        return p_ != nil;
    }

  private:
    T* p_ = nil;
};

}  // namespace

// Receives the framework's callbacks on the manager's queue and hands them to the radio.
@interface ZarvoRadioDelegate : NSObject <CBCentralManagerDelegate, CBPeripheralDelegate> {
    ble::corebluetooth::RadioImpl* _radio;  // cleared before the radio goes away
}
- (instancetype)initWithRadio:(ble::corebluetooth::RadioImpl*)radio;
- (void)detach;
@end

namespace ble::corebluetooth {
namespace {

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string text_of(NSString* text) {
    if (text == nil) return {};
    const char* utf8 = [text UTF8String];
    return utf8 ? std::string(utf8) : std::string();
}

NSString* ns_string(const std::string& text) {
    return [NSString stringWithUTF8String:text.c_str()];
}

std::string uuid_of(CBUUID* uuid) {
    return full_uuid(text_of([uuid UUIDString]));
}

std::string id_of(CBPeripheral* peripheral) {
    return lowercase(text_of([[peripheral identifier] UUIDString]));
}

RadioState radio_state(CBManagerState state) {
    switch (state) {
        case CBManagerStateResetting:
            return RadioState::Resetting;
        case CBManagerStateUnsupported:
            return RadioState::Unsupported;
        case CBManagerStateUnauthorized:
            return RadioState::Unauthorized;
        case CBManagerStatePoweredOff:
            return RadioState::PoweredOff;
        case CBManagerStatePoweredOn:
            return RadioState::PoweredOn;
        default:
            return RadioState::Unknown;
    }
}

// What an operation fails with while the adapter cannot be used.
std::optional<Failure> unusable(RadioState state) {
    switch (state) {
        case RadioState::PoweredOn:
            return std::nullopt;
        case RadioState::Unauthorized:
            return Failure::of(Failure::Kind::PermissionDenied);
        case RadioState::Unsupported:
            return Failure::of(Failure::Kind::NoAdapter);
        case RadioState::PoweredOff:
            return Failure::of(Failure::Kind::Runtime, "the Bluetooth adapter is off");
        default:
            return Failure::of(Failure::Kind::Runtime, "the Bluetooth adapter is not ready");
    }
}

Failure failure_of(NSError* error, Failure otherwise) {
    if (error == nil) return otherwise;
    const std::string text = text_of([error localizedDescription]);
    if ([[error domain] isEqualToString:CBErrorDomain]) {
        switch ([error code]) {
            case CBErrorNotConnected:
            case CBErrorPeripheralDisconnected:
            case CBErrorConnectionTimeout:
                return Failure::of(Failure::Kind::NotConnected);
            case CBErrorUnknownDevice:
                return Failure::of(Failure::Kind::DeviceNotFound);
            case CBErrorOperationNotSupported:
                return Failure::of(Failure::Kind::NotSupported, text);
            default:
                break;
        }
    }
    return Failure::of(Failure::Kind::Other, text);
}

Failure not_connected() {
    return Failure::of(Failure::Kind::NotConnected);
}

// A request the framework failed: once the link is gone, whatever code it gave (a timeout, an
// unknown error) means the link is gone.
Failure request_failure(CBPeripheral* peripheral, NSError* error) {
    if ([peripheral state] != CBPeripheralStateConnected) return not_connected();
    return failure_of(error, not_connected());
}

// Below powered off (unknown, resetting, unsupported, unauthorized) the framework invalidates
// every peripheral object it handed out.
bool invalidates_peripherals(RadioState state) {
    return state != RadioState::PoweredOff && state != RadioState::PoweredOn;
}

template <class T>
std::function<void(const Failure&)> refusal(Answer<T> answer) {
    return [answer](const Failure& failure) { answer(unexpected<Failure>(failure)); };
}

template <class T>
void answer_all(std::vector<Answer<T>>& answers, const expected<T, Failure>& result) {
    auto taken = std::move(answers);
    answers.clear();
    for (auto& a : taken) a(result);
}

void run_work(void* context) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    @autoreleasepool {
        (*work)();
    }
}

void post(dispatch_queue_t queue, std::function<void()> work) {
    dispatch_async_f(queue, new std::function<void()>(std::move(work)), &run_work);
}

void post_after(dispatch_queue_t queue, std::int64_t nanoseconds, std::function<void()> work) {
    dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, nanoseconds), queue,
                     new std::function<void()>(std::move(work)), &run_work);
}

using Clock = std::chrono::steady_clock;

// How long queued writes wait before the framework is asked again whether it takes more, in
// case its "ready to send" callback does not come.
constexpr std::int64_t kWriteRetryNanoseconds = 20'000'000;
// How long a write waits for room in the framework's queue: a link that takes nothing for this
// long is stuck, and the caller hears so rather than waiting for ever.
constexpr std::chrono::milliseconds kWriteWaitLimit{2000};
// With duplicates allowed the framework reports every advertisement, many a second: a sighting
// whose signal strength alone changed is reported at most this often.
constexpr std::chrono::milliseconds kSignalReportPeriod{1000};

}  // namespace

class RadioImpl final : public Radio, public std::enable_shared_from_this<RadioImpl> {
  public:
    explicit RadioImpl(std::weak_ptr<RadioListener> listener)
        : queue_(dispatch_queue_create("vizizaru.corebluetooth", DISPATCH_QUEUE_SERIAL)),
          listener_(std::move(listener)) {
        post(queue_, [this] {
            delegate_ =
                Strong<ZarvoRadioDelegate>::adopt([[ZarvoRadioDelegate alloc] initWithRadio:this]);
            manager_ = Strong<CBCentralManager>::adopt([[CBCentralManager alloc]
                initWithDelegate:delegate_.get()
                           queue:queue_
                         options:nil]);
        });
    }

    ~RadioImpl() override {
#if !ZARVO_ARC
        dispatch_release(queue_);
#endif
    }

    // Lets go of the manager on its queue, after every call already given to it.
    void retire() {
        post(queue_, [this] {
            const auto closed = Failure::of(Failure::Kind::Runtime, "the Bluetooth manager closed");
            for (auto& entry : known_) {
                Known& k = entry.second;
                if (k.link != Link::Idle && state_ == RadioState::PoweredOn)
                    [manager_.get() cancelPeripheralConnection:k.peripheral.get()];
                end_link(k, closed);
                answer_all<void>(k.disconnecting, {});
                [k.peripheral.get() setDelegate:nil];
            }
            if (state_ == RadioState::PoweredOn) [manager_.get() stopScan];
            [manager_.get() setDelegate:nil];
            [delegate_.get() detach];
            answer_all<RadioState>(first_state_, unexpected<Failure>(closed));
            auto deferred = std::move(deferred_);
            for (auto& d : deferred) d.refuse(closed);
            delete this;
        });
    }

    // --- Radio

    void first_state(Answer<RadioState> answer) override {
        post(queue_, [this, answer] {
            if (definite())
                answer(state_);
            else
                first_state_.push_back(answer);
        });
    }

    void state(Answer<RadioState> answer) override {
        post(queue_, [this, answer] { answer(state_); });
    }

    void start_scan(Answer<void> answer) override {
        post(queue_, [this, answer] {
            when_definite(
                [this, answer] {
                    if (auto failure = unusable(state_))
                        return answer(unexpected<Failure>(*failure));
                    // No service filter: the gimbal is also recognised by its name. Every
                    // advertisement, not only each device's first: a name that comes in a later
                    // advertisement or scan response, and fresh signal strengths, arrive too.
                    NSDictionary* options = [NSDictionary
                        dictionaryWithObject:[NSNumber numberWithBool:YES]
                                      forKey:CBCentralManagerScanOptionAllowDuplicatesKey];
                    [manager_.get() scanForPeripheralsWithServices:nil options:options];
                    scanning_ = true;
                    ++scan_;
                    answer({});
                },
                refusal(answer));
        });
    }

    void stop_scan(Answer<void> answer) override {
        post(queue_, [this, answer] {
            if (scanning_ && state_ == RadioState::PoweredOn) [manager_.get() stopScan];
            scanning_ = false;
            answer({});
        });
    }

    void known(Answer<std::vector<std::string>> answer) override {
        post(queue_, [this, answer] { answer(order_); });
    }

    void find(const std::string& ident, Answer<std::string> answer) override {
        post(queue_, [this, ident, answer] {
            when_definite(
                [this, ident, answer] {
                    Known* k = resolve(ident);
                    if (!k)
                        return answer(
                            unexpected<Failure>(Failure::of(Failure::Kind::DeviceNotFound)));
                    answer(id_of(k->peripheral.get()));
                },
                refusal(answer));
        });
    }

    void advert(const std::string& ident, Answer<std::optional<Advert>> answer) override {
        post(queue_, [this, ident, answer] {
            Known* k = resolve(ident);
            if (!k) return answer(unexpected<Failure>(Failure::of(Failure::Kind::DeviceNotFound)));
            if (NSString* name = [k->peripheral.get() name]) k->advert.name = text_of(name);
            if (!k->sighted && !k->advert.name) return answer(std::optional<Advert>());
            answer(std::optional<Advert>(k->advert));
        });
    }

    void connect(const std::string& ident, Answer<void> answer) override {
        post(queue_, [this, ident, answer] {
            when_definite(
                [this, ident, answer] {
                    if (auto failure = unusable(state_))
                        return answer(unexpected<Failure>(*failure));
                    Known* k = resolve(ident);
                    if (!k)
                        return answer(
                            unexpected<Failure>(Failure::of(Failure::Kind::DeviceNotFound)));
                    if (k->link == Link::Connected) return answer({});
                    k->connecting.push_back(answer);
                    if (k->link == Link::Connecting) return;
                    k->link = Link::Connecting;
                    // A link we closed ourselves is reconnected once the framework says it
                    // closed (it takes no connection for the peripheral until then).
                    if (!k->closing)
                        [manager_.get() connectPeripheral:k->peripheral.get() options:nil];
                },
                refusal(answer));
        });
    }

    void give_up_connect(const std::string& ident) override {
        post(queue_, [this, ident] {
            Known* k = lookup(ident);
            if (!k || k->link != Link::Connecting) return;
            if (!k->closing) [manager_.get() cancelPeripheralConnection:k->peripheral.get()];
            end_link(*k, not_connected());
        });
    }

    void discover(const std::string& ident, Answer<void> answer) override {
        post(queue_, [this, ident, answer] {
            Known* k = lookup(ident);
            if (!k || k->link != Link::Connected)
                return answer(unexpected<Failure>(not_connected()));
            k->discovering.push_back(answer);
            if (k->discovering.size() > 1) return;  // joins the discovery under way
            k->outstanding = 1;
            [k->peripheral.get() discoverServices:nil];
        });
    }

    void attributes(const std::string& ident, Answer<std::vector<Attribute>> answer) override {
        post(queue_, [this, ident, answer] {
            Known* k = lookup(ident);
            if (!k) return answer(unexpected<Failure>(Failure::of(Failure::Kind::DeviceNotFound)));
            std::vector<Attribute> list;
            for (CBService* service in [k->peripheral.get() services])
                for (CBCharacteristic* c in [service characteristics]) {
                    Attribute a{uuid_of([c UUID]),
                                uuid_of([service UUID]),
                                // the property octet; the framework's higher bits are its own
                                static_cast<std::uint32_t>([c properties] & 0xff),
                                {}};
                    for (CBDescriptor* d in [c descriptors])
                        a.descriptors.push_back(uuid_of([d UUID]));
                    list.push_back(std::move(a));
                }
            answer(std::move(list));
        });
    }

    void subscribe(const std::string& ident, const Attribute& characteristic,
                   Answer<void> answer) override {
        post(queue_, [this, ident, characteristic, answer] {
            Known* k = lookup(ident);
            if (!k || k->link != Link::Connected)
                return answer(unexpected<Failure>(not_connected()));
            CBCharacteristic* c = find_characteristic(*k, characteristic);
            if (!c)
                return answer(
                    unexpected<Failure>(Failure::of(Failure::Kind::NoSuchCharacteristic)));
            if ([c isNotifying]) return answer({});
            auto& waiting = k->subscribing[(__bridge const void*)c];
            waiting.push_back(answer);
            if (waiting.size() == 1) [k->peripheral.get() setNotifyValue:YES forCharacteristic:c];
        });
    }

    void write_without_response(const std::string& ident, const Attribute& characteristic,
                                std::vector<std::uint8_t> bytes, Answer<void> answer) override {
        post(queue_, [this, ident, characteristic, bytes, answer] {
            Known* k = lookup(ident);
            if (!k || k->link != Link::Connected)
                return answer(unexpected<Failure>(not_connected()));
            CBCharacteristic* c = find_characteristic(*k, characteristic);
            if (!c)
                return answer(
                    unexpected<Failure>(Failure::of(Failure::Kind::NoSuchCharacteristic)));
            // The framework drops, without a word, a write the characteristic does not take and
            // one longer than the link carries: say so instead.
            if (!([c properties] & CBCharacteristicPropertyWriteWithoutResponse))
                return answer(unexpected<Failure>(Failure::of(
                    Failure::Kind::NotSupported,
                    "write without response to characteristic " + characteristic.uuid)));
            const std::size_t longest = [k->peripheral.get()
                maximumWriteValueLengthForType:CBCharacteristicWriteWithoutResponse];
            if (bytes.size() > longest)
                return answer(unexpected<Failure>(Failure::of(
                    Failure::Kind::NotSupported, "a write of " + std::to_string(bytes.size()) +
                                                     " bytes (the link carries at most " +
                                                     std::to_string(longest) + ")")));
            k->writes.push_back(Known::Write{
                Strong<CBCharacteristic>::share(c),
                Strong<NSData>::share([NSData dataWithBytes:bytes.data() length:bytes.size()]),
                answer, Clock::now(), false});
            send_writes(*k);
            // Still queued: the framework had no room for it (or for the writes before it).
            if (!k->writes.empty()) k->writes.back().waited = true;
        });
    }

    void disconnect(const std::string& ident, Answer<void> answer) override {
        post(queue_, [this, ident, answer] {
            Known* k = lookup(ident);
            if (!k) return answer({});  // never known, or forgotten with its link
            switch (k->link) {
                case Link::Idle:
                    return answer({});
                case Link::Connecting:
                    // A pending connection may never hear back: end it here and now.
                    if (!k->closing)
                        [manager_.get() cancelPeripheralConnection:k->peripheral.get()];
                    end_link(*k, not_connected());
                    return answer({});
                case Link::Connected:
                    k->disconnecting.push_back(answer);
                    if (k->disconnecting.size() == 1)
                        [manager_.get() cancelPeripheralConnection:k->peripheral.get()];
                    return;
            }
        });
    }

    // --- The framework's callbacks, on the queue

    void did_update_state(CBManagerState framework_state) {
        state_ = radio_state(framework_state);
        if (state_ != RadioState::PoweredOn) {
            // The framework ends every link with the adapter and reports only the new state.
            for (auto& entry : known_) {
                const std::string& key = entry.first;
                Known& k = entry.second;
                const bool was_connected = k.link == Link::Connected;
                end_link(k, not_connected());
                k.closing = false;
                answer_all<void>(k.disconnecting, {});
                if (was_connected) tell([&](RadioListener& l) { l.disconnected(key); });
            }
            // So does it end the scan, without a word: say that it ended.
            if (scanning_) {
                scanning_ = false;
                tell([&](RadioListener& l) { l.scan_ended(state_); });
            }
        }
        if (invalidates_peripherals(state_)) {
            // The framework's peripheral objects are invalid now: forget them, and look them up
            // again by identifier when asked for.
            for (auto& entry : known_) [entry.second.peripheral.get() setDelegate:nil];
            known_.clear();
            order_.clear();
        }
        tell([&](RadioListener& l) { l.state_changed(state_); });
        if (!definite()) return;
        answer_all<RadioState>(first_state_, state_);
        auto deferred = std::move(deferred_);
        deferred_.clear();
        for (auto& d : deferred) d.run();
    }

    void did_discover(CBPeripheral* peripheral, NSDictionary* data, NSNumber* rssi) {
        const std::string key = id_of(peripheral);
        Known& k = adopt(peripheral);
        const bool first = !k.sighted;
        k.sighted = true;
        const Advert before = k.advert;
        if (NSString* name = [data objectForKey:CBAdvertisementDataLocalNameKey])
            k.advert.local_name = text_of(name);
        if (NSString* name = [peripheral name]) k.advert.name = text_of(name);
        NSArray* listed = [data objectForKey:CBAdvertisementDataServiceUUIDsKey];
        NSArray* overflow = [data objectForKey:CBAdvertisementDataOverflowServiceUUIDsKey];
        if (listed || overflow) {
            k.advert.services.clear();
            for (CBUUID* uuid in listed) k.advert.services.push_back(uuid_of(uuid));
            for (CBUUID* uuid in overflow) k.advert.services.push_back(uuid_of(uuid));
        }
        // 127 is the framework's "not available".
        const int strength = [rssi intValue];
        if (rssi && strength != 127)
            k.advert.rssi = static_cast<std::int16_t>(std::clamp(strength, -32768, 32767));
        // Duplicates come many a second: report a device once per scan, then again when what it
        // tells changed (its signal strength alone now and then).
        const auto now = Clock::now();
        const bool changed = k.advert.local_name != before.local_name ||
                             k.advert.name != before.name || k.advert.services != before.services;
        const bool fresher =
            k.advert.rssi != before.rssi && now - k.reported_at >= kSignalReportPeriod;
        if (k.scan == scan_ && !changed && !fresher) return;
        k.scan = scan_;
        k.reported_at = now;
        tell([&](RadioListener& l) { l.sighted(key, first); });
    }

    void did_update_name(CBPeripheral* peripheral) {
        Known* k = lookup(id_of(peripheral));
        if (!k) return;
        if (NSString* name = [peripheral name]) k->advert.name = text_of(name);
        tell([&](RadioListener& l) { l.sighted(id_of(peripheral), false); });
    }

    void did_connect(CBPeripheral* peripheral) {
        Known* k = lookup(id_of(peripheral));
        if (!k) return;
        if (k->link == Link::Idle) {
            // Given up on while the framework was still connecting.
            [manager_.get() cancelPeripheralConnection:peripheral];
            return;
        }
        if (k->link == Link::Connected) return;
        k->link = Link::Connected;
        tell([&](RadioListener& l) { l.connected(id_of(peripheral)); });
        answer_all<void>(k->connecting, {});
    }

    void did_fail_to_connect(CBPeripheral* peripheral, NSError* error) {
        Known* k = lookup(id_of(peripheral));
        if (!k || k->link != Link::Connecting) return;
        end_link(*k, failure_of(error, Failure::of(Failure::Kind::Other, "connection failed")));
        answer_all<void>(k->disconnecting, {});
    }

    void did_disconnect(CBPeripheral* peripheral, NSError* error) {
        (void)error;  // a timeout, the peer leaving, "unknown": the link is gone all the same
        Known* k = lookup(id_of(peripheral));
        if (!k) return;
        if (k->closing) {
            // The link we closed ourselves: a connection asked for meanwhile can start now.
            k->closing = false;
            if (k->link == Link::Connecting)
                [manager_.get() connectPeripheral:peripheral options:nil];
            return;
        }
        // A late report about an attempt or link that has been replaced since (an attempt we
        // cancelled, answered after the next one started) leaves the current one alone.
        const CBPeripheralState now = [peripheral state];
        if (now == CBPeripheralStateConnecting || now == CBPeripheralStateConnected) return;
        const bool was_connected = k->link == Link::Connected;
        end_link(*k, not_connected());
        answer_all<void>(k->disconnecting, {});
        if (was_connected) tell([&](RadioListener& l) { l.disconnected(id_of(peripheral)); });
    }

    void did_modify_services(CBPeripheral* peripheral) {
        Known* k = lookup(id_of(peripheral));
        if (!k || k->link != Link::Connected) return;
        // The characteristics the link was set up with are stale: end it as a lost link, so the
        // caller connects and discovers again rather than writing into nothing.
        [manager_.get() cancelPeripheralConnection:peripheral];
        end_link(*k, not_connected());
        k->closing = true;
        answer_all<void>(k->disconnecting, {});
        tell([&](RadioListener& l) { l.disconnected(id_of(peripheral)); });
    }

    void did_discover_services(CBPeripheral* peripheral, NSError* error) {
        Known* k = lookup(id_of(peripheral));
        if (!k || k->discovering.empty()) return;
        if (error)
            return finish_discovery(*k, unexpected<Failure>(request_failure(peripheral, error)));
        for (CBService* service in [peripheral services]) {
            ++k->outstanding;
            [peripheral discoverCharacteristics:nil forService:service];
        }
        discovered_one(*k);
    }

    void did_discover_characteristics(CBPeripheral* peripheral, CBService* service,
                                      NSError* error) {
        Known* k = lookup(id_of(peripheral));
        if (!k || k->discovering.empty()) return;
        if (error)
            return finish_discovery(*k, unexpected<Failure>(request_failure(peripheral, error)));
        for (CBCharacteristic* c in [service characteristics]) {
            ++k->outstanding;
            [peripheral discoverDescriptorsForCharacteristic:c];
        }
        discovered_one(*k);
    }

    void did_discover_descriptors(CBPeripheral* peripheral) {
        // A characteristic whose descriptors could not be read is listed without them.
        Known* k = lookup(id_of(peripheral));
        if (!k || k->discovering.empty()) return;
        discovered_one(*k);
    }

    void did_update_notification_state(CBPeripheral* peripheral, CBCharacteristic* c,
                                       NSError* error) {
        Known* k = lookup(id_of(peripheral));
        if (!k) return;
        auto found = k->subscribing.find((__bridge const void*)c);
        if (found == k->subscribing.end()) return;
        auto waiting = std::move(found->second);
        k->subscribing.erase(found);
        if (error)
            answer_all<void>(waiting, unexpected<Failure>(request_failure(peripheral, error)));
        else
            answer_all<void>(waiting, {});
    }

    void did_update_value(CBPeripheral* peripheral, CBCharacteristic* c, NSError* error) {
        if (error) return;
        NSData* data = [c value];
        const auto* bytes = static_cast<const std::uint8_t*>([data bytes]);
        std::vector<std::uint8_t> value(bytes, bytes + [data length]);
        const auto key = id_of(peripheral);
        const auto uuid = uuid_of([c UUID]);
        tell([&](RadioListener& l) { l.value(key, uuid, std::move(value)); });
    }

    void ready_to_send(CBPeripheral* peripheral) {
        if (Known* k = lookup(id_of(peripheral))) send_writes(*k);
    }

  private:
    enum class Link { Idle, Connecting, Connected };

    struct Known {
        Strong<CBPeripheral> peripheral;
        Advert advert;
        bool sighted = false;
        std::uint64_t scan = 0;  // the last scan that reported it
        Clock::time_point reported_at{};
        Link link = Link::Idle;
        bool closing = false;  // we closed the link; the framework has not said it closed yet
        std::vector<Answer<void>> connecting;
        std::vector<Answer<void>> disconnecting;
        std::vector<Answer<void>> discovering;
        int outstanding = 0;  // discovery answers still to come
        std::map<const void*, std::vector<Answer<void>>> subscribing;  // by characteristic
        struct Write {
            Strong<CBCharacteristic> characteristic;
            Strong<NSData> bytes;
            Answer<void> answer;
            Clock::time_point queued;
            bool waited = false;  // the framework had no room when it came
        };
        std::deque<Write> writes;  // in order, until the framework takes them
        bool retry_due = false;
    };

    struct Deferred {
        std::function<void()> run;
        std::function<void(const Failure&)> refuse;
    };

    // Runs a command once the framework has given a definite state: until then the manager
    // takes none (it only logs the misuse).
    void when_definite(std::function<void()> command, std::function<void(const Failure&)> refuse) {
        if (definite()) return command();
        deferred_.push_back(Deferred{std::move(command), std::move(refuse)});
    }

    // "Unknown" says that a state is coming, nothing about the adapter.
    bool definite() const {
        return state_ != RadioState::Unknown;
    }

    Known* lookup(const std::string& ident) {
        auto found = known_.find(lowercase(ident));
        return found == known_.end() ? nullptr : &found->second;
    }

    // The peripheral with this identifier: the object we hold, else (never seen, or its object
    // invalidated by the framework) the one the framework gives for the identifier now.
    Known* resolve(const std::string& ident) {
        if (Known* k = lookup(ident)) return k;
        if (state_ != RadioState::PoweredOn || !manager_) return nullptr;
        auto uuid = Strong<NSUUID>::adopt([[NSUUID alloc] initWithUUIDString:ns_string(ident)]);
        if (!uuid) return nullptr;
        NSArray* found = [manager_.get()
            retrievePeripheralsWithIdentifiers:[NSArray arrayWithObject:uuid.get()]];
        if ([found count] == 0) return nullptr;
        return &adopt([found objectAtIndex:0]);
    }

    Known& adopt(CBPeripheral* peripheral) {
        const auto key = id_of(peripheral);
        auto found = known_.find(key);
        if (found == known_.end()) {
            found = known_.emplace(key, Known{}).first;
            found->second.peripheral = Strong<CBPeripheral>::share(peripheral);
            [peripheral setDelegate:delegate_.get()];
            order_.push_back(key);
        }
        return found->second;
    }

    CBCharacteristic* find_characteristic(Known& k, const Attribute& wanted) {
        const auto service_uuid = full_uuid(wanted.service_uuid);
        const auto uuid = full_uuid(wanted.uuid);
        for (CBService* service in [k.peripheral.get() services]) {
            if (uuid_of([service UUID]) != service_uuid) continue;
            for (CBCharacteristic* c in [service characteristics])
                if (uuid_of([c UUID]) == uuid) return c;
        }
        return nil;
    }

    // Hands queued writes to the framework, in order, while it has room for them: one handed
    // over while it has none would be dropped without a word.
    void send_writes(Known& k) {
        CBPeripheral* p = k.peripheral.get();
        const auto now = Clock::now();
        while (!k.writes.empty() && k.link == Link::Connected) {
            if (![p canSendWriteWithoutResponse]) {
                if (now - k.writes.front().queued < kWriteWaitLimit) break;
                auto stuck = std::move(k.writes.front());
                k.writes.pop_front();
                stuck.answer(unexpected<Failure>(Failure::timed_out(kWriteWaitLimit)));
                continue;
            }
            auto write = std::move(k.writes.front());
            k.writes.pop_front();
            [p writeValue:write.bytes.get()
                forCharacteristic:write.characteristic.get()
                             type:CBCharacteristicWriteWithoutResponse];
            if (write.waited) {
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - write.queued);
                tell([&](RadioListener& l) {
                    l.trace("tx waited " + std::to_string(waited.count()) +
                            " ms for room in the link's write queue");
                });
            }
            write.answer({});
        }
        if (k.writes.empty() || k.retry_due) return;
        k.retry_due = true;
        // Not shared_from_this(): the last owner may already be gone (retire() is on its way).
        std::weak_ptr<RadioImpl> weak = weak_from_this();
        const auto key = id_of(p);
        post_after(queue_, kWriteRetryNanoseconds, [weak, key] {
            auto self = weak.lock();
            if (!self) return;
            if (Known* k = self->lookup(key)) {
                k->retry_due = false;
                self->send_writes(*k);
            }
        });
    }

    void discovered_one(Known& k) {
        if (--k.outstanding == 0) finish_discovery(k, {});
    }

    void finish_discovery(Known& k, const expected<void, Failure>& result) {
        k.outstanding = 0;
        answer_all<void>(k.discovering, result);
    }

    // The link is gone (or never came): every call waiting on it fails.
    void end_link(Known& k, const Failure& why) {
        k.link = Link::Idle;
        answer_all<void>(k.connecting, unexpected<Failure>(why));
        finish_discovery(k, unexpected<Failure>(not_connected()));
        auto subscribing = std::move(k.subscribing);
        k.subscribing.clear();
        for (auto& [c, waiting] : subscribing)
            answer_all<void>(waiting, unexpected<Failure>(not_connected()));
        auto writes = std::move(k.writes);
        k.writes.clear();
        for (auto& w : writes) w.answer(unexpected<Failure>(not_connected()));
    }

    template <class F>
    void tell(F&& f) {
        if (auto listener = listener_.lock()) f(*listener);
    }

    dispatch_queue_t queue_;
    std::weak_ptr<RadioListener> listener_;
    Strong<ZarvoRadioDelegate> delegate_;
    Strong<CBCentralManager> manager_;
    RadioState state_ = RadioState::Unknown;
    std::vector<Answer<RadioState>> first_state_;
    std::vector<Deferred> deferred_;  // commands waiting for a definite state
    bool scanning_ = false;
    std::uint64_t scan_ = 0;  // scans started so far
    std::map<std::string, Known> known_;
    std::vector<std::string> order_;
};

std::shared_ptr<Radio> open_radio(std::weak_ptr<RadioListener> listener) {
    return std::shared_ptr<RadioImpl>(new RadioImpl(std::move(listener)),
                                      [](RadioImpl* radio) { radio->retire(); });
}

std::string full_uuid(const std::string& text) {
    const auto lower = lowercase(text);
    if (lower.size() == 4) return "0000" + lower + "-0000-1000-8000-00805f9b34fb";
    if (lower.size() == 8) return lower + "-0000-1000-8000-00805f9b34fb";
    return lower;
}

}  // namespace ble::corebluetooth

@implementation ZarvoRadioDelegate

- (instancetype)initWithRadio:(ble::corebluetooth::RadioImpl*)radio {
    if ((self = [super init])) _radio = radio;
    return self;
}

- (void)detach {
    _radio = nullptr;
}

- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
    if (_radio) _radio->did_update_state([central state]);
}

- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI {
    (void)central;
    if (_radio) _radio->did_discover(peripheral, advertisementData, RSSI);
}

- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
    (void)central;
    if (_radio) _radio->did_connect(peripheral);
}

- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error {
    (void)central;
    if (_radio) _radio->did_fail_to_connect(peripheral, error);
}

- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error {
    (void)central;
    if (_radio) _radio->did_disconnect(peripheral, error);
}

- (void)peripheralDidUpdateName:(CBPeripheral*)peripheral {
    if (_radio) _radio->did_update_name(peripheral);
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
    if (_radio) _radio->did_discover_services(peripheral, error);
}

- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error {
    if (_radio) _radio->did_discover_characteristics(peripheral, service, error);
}

- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverDescriptorsForCharacteristic:(CBCharacteristic*)characteristic
                                      error:(NSError*)error {
    (void)characteristic;
    (void)error;
    if (_radio) _radio->did_discover_descriptors(peripheral);
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
    if (_radio) _radio->did_update_notification_state(peripheral, characteristic, error);
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error {
    if (_radio) _radio->did_update_value(peripheral, characteristic, error);
}

- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral {
    if (_radio) _radio->ready_to_send(peripheral);
}

- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidatedServices {
    (void)invalidatedServices;
    if (_radio) _radio->did_modify_services(peripheral);
}

@end
