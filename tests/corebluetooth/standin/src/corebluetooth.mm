// The CoreBluetooth stand-in: central managers, peripherals and their attributes over the world
// of <cbstandin/world.hpp>.
//
// Threads: the world's data is behind one lock; a manager and the objects it hands out are
// touched only on that manager's queue, where every delegate callback runs; device behaviour
// (write handlers) runs on the radio queue. Objects handed out live for the whole process,
// which keeps this test double free of ownership questions.

#import <CoreBluetooth/CoreBluetooth.h>

#include <cbstandin/world.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

NSString* const CBErrorDomain = @"CBErrorDomain";
NSString* const CBATTErrorDomain = @"CBATTErrorDomain";
NSString* const CBAdvertisementDataLocalNameKey = @"kCBAdvDataLocalName";
NSString* const CBAdvertisementDataServiceUUIDsKey = @"kCBAdvDataServiceUUIDs";
NSString* const CBAdvertisementDataOverflowServiceUUIDsKey = @"kCBAdvDataOverflowServiceUUIDs";
NSString* const CBAdvertisementDataIsConnectable = @"kCBAdvDataIsConnectable";
NSString* const CBCentralManagerScanOptionAllowDuplicatesKey = @"kCBScanOptionAllowDuplicates";
NSString* const CBCentralManagerOptionShowPowerAlertKey = @"kCBInitOptionShowPowerAlert";

namespace cbstandin {
namespace {

class DeviceImpl;

struct ManagerRecord {
    dispatch_queue_t queue = nullptr;
    std::atomic<bool> scanning{false};
    std::atomic<bool> gets_state{false};               // a state has been sent to it
    std::map<std::string, CBPeripheral*> peripherals;  // by lowercase identifier
    NSArray* filter = nil;           // the services a scan asked for; nil: every device
    bool duplicates = false;         // the scan reports every advertisement
    std::set<std::string> reported;  // devices the scan has reported
};

struct PeripheralRecord {
    CBCentralManager* manager = nil;
    std::shared_ptr<DeviceImpl> device;
    int credits = 0;
    bool invalid = false;      // the manager's state fell below powered off
    bool discovering = false;  // a service discovery the device does not answer
};

struct WorldData {
    std::mutex lock;
    State state = State::PoweredOn;
    bool prompt_open = false;
    std::chrono::milliseconds first_state_delay{20};
    int misuses = 0;
    int duplicate_scans = 0;
    std::vector<std::shared_ptr<DeviceImpl>> devices;
    std::vector<CBCentralManager*> managers;
    dispatch_queue_t radio = dispatch_queue_create("cbstandin.radio", DISPATCH_QUEUE_SERIAL);
};

WorldData& world() {
    static WorldData* data = new WorldData;  // outlives every queue thread
    return *data;
}

void post(dispatch_queue_t queue, std::function<void()> work,
          std::chrono::nanoseconds delay = std::chrono::nanoseconds::zero()) {
    auto* item = new std::function<void()>(std::move(work));
    auto run = [](void* context) {
        std::unique_ptr<std::function<void()>> item(static_cast<std::function<void()>*>(context));
        (*item)();
    };
    if (delay.count() <= 0)
        dispatch_async_f(queue, item, run);
    else
        dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, delay.count()), queue, item, run);
}

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

NSString* ns(const std::string& text) {
    return [NSString stringWithUTF8String:text.c_str()];
}

NSError* error(NSString* domain, NSInteger code, const std::string& text) {
    NSDictionary* info = [NSDictionary dictionaryWithObject:ns(text)
                                                     forKey:NSLocalizedDescriptionKey];
    return [NSError errorWithDomain:domain code:code userInfo:info];
}

// A call the framework answers only with "API MISUSE" in the system log.
void misuse() {
    std::lock_guard<std::mutex> hold(world().lock);
    ++world().misuses;
}

}  // namespace
}  // namespace cbstandin

using cbstandin::ManagerRecord;
using cbstandin::PeripheralRecord;

// ---------------------------------------------------------------------------------------------
// UUIDs

namespace {

const unsigned char kBase[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

bool parse_hex(const std::string& text, std::vector<unsigned char>& out) {
    std::string digits;
    for (char c : text)
        if (c != '-') digits.push_back(c);
    if (digits.size() % 2) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(digits.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
            return false;
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

std::vector<unsigned char> expanded(NSData* data) {
    const auto* bytes = static_cast<const unsigned char*>([data bytes]);
    const std::size_t length = [data length];
    if (length == 16) return std::vector<unsigned char>(bytes, bytes + 16);
    std::vector<unsigned char> full(kBase, kBase + 16);
    std::copy(bytes, bytes + length, full.begin() + static_cast<long>(4 - length));
    return full;
}

}  // namespace

@implementation CBUUID
@synthesize data = _data;

+ (CBUUID*)UUIDWithString:(NSString*)text {
    std::vector<unsigned char> bytes;
    const std::string s = [text UTF8String];
    if (!(s.size() == 4 || s.size() == 8 ||
          (s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-')) ||
        !parse_hex(s, bytes))
        return nil;
    if (bytes.size() == 16 && std::equal(bytes.begin() + 4, bytes.end(), kBase + 4))
        bytes.erase(bytes.begin() + 4, bytes.end());
    if (bytes.size() == 4 && bytes[0] == 0 && bytes[1] == 0)
        bytes.erase(bytes.begin(), bytes.begin() + 2);
    CBUUID* uuid = [[[CBUUID alloc] init] autorelease];
    uuid->_data = [[NSData alloc] initWithBytes:bytes.data() length:bytes.size()];
    return uuid;
}

- (NSString*)UUIDString {
    const auto* b = static_cast<const unsigned char*>([_data bytes]);
    char text[40];
    if ([_data length] == 2)
        std::snprintf(text, sizeof text, "%02X%02X", b[0], b[1]);
    else if ([_data length] == 4)
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    else
        std::snprintf(text, sizeof text,
                      "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                      b[13], b[14], b[15]);
    return [NSString stringWithUTF8String:text];
}

- (BOOL)isEqual:(id)other {
    if (![other isKindOfClass:[CBUUID class]]) return NO;
    return expanded(_data) == expanded([(CBUUID*)other data]);
}

- (NSUInteger)hash {
    NSUInteger h = 0;
    for (unsigned char b : expanded(_data)) h = h * 31 + b;
    return h;
}

- (id)copyWithZone:(NSZone*)zone {
    (void)zone;
    return [self retain];
}

- (NSString*)description {
    return [self UUIDString];
}
@end

// ---------------------------------------------------------------------------------------------
// Attributes

@implementation CBAttribute
@synthesize UUID = _UUID;
@end

@implementation CBDescriptor
@synthesize characteristic = _characteristic;
@end

@implementation CBCharacteristic
@synthesize service = _service;
@synthesize properties = _properties;
@synthesize value = _value;
@synthesize descriptors = _descriptors;
@synthesize isNotifying = _isNotifying;
@end

@implementation CBService
@synthesize peripheral = _peripheral;
@synthesize isPrimary = _isPrimary;
@synthesize characteristics = _characteristics;
@end

@implementation CBPeer
@synthesize identifier = _identifier;
@end

@implementation CBManager
@synthesize state = _state;
@end

// ---------------------------------------------------------------------------------------------
// Devices

namespace cbstandin {
namespace {

class DeviceImpl : public Device, public std::enable_shared_from_this<DeviceImpl> {
  public:
    explicit DeviceImpl(DeviceSpec spec) : spec_(std::move(spec)) {}

    const DeviceSpec& spec() const override { return spec_; }

    DeviceSpec snapshot() const {
        std::lock_guard<std::mutex> hold(lock_);
        return spec_;
    }

    void on_write(WriteHandler handler) override {
        std::lock_guard<std::mutex> hold(lock_);
        handler_ = std::move(handler);
    }

    void notify(const std::string& characteristic, std::vector<std::uint8_t> value,
                std::chrono::nanoseconds after) override;
    void advertise(std::optional<std::string> local_name, std::optional<int> rssi) override;
    void drop_link(LinkLoss why) override;
    void modify_services() override;

    std::vector<Write> writes() const override {
        std::lock_guard<std::mutex> hold(lock_);
        return writes_;
    }
    std::size_t dropped_writes() const override {
        std::lock_guard<std::mutex> hold(lock_);
        return dropped_;
    }
    int connections() const override {
        std::lock_guard<std::mutex> hold(lock_);
        return connections_;
    }
    int subscriptions() const override {
        std::lock_guard<std::mutex> hold(lock_);
        return subscriptions_;
    }
    int connection_attempts() const override {
        std::lock_guard<std::mutex> hold(lock_);
        return attempts_;
    }
    int pending_connections() const override {
        std::lock_guard<std::mutex> hold(lock_);
        return pending_;
    }

    // Bookkeeping from the managers' queues.
    void count(int DeviceImpl::*field, int delta) {
        std::lock_guard<std::mutex> hold(lock_);
        this->*field += delta;
    }
    void dropped() {
        std::lock_guard<std::mutex> hold(lock_);
        ++dropped_;
    }
    void received(Write write) {
        WriteHandler handler;
        {
            std::lock_guard<std::mutex> hold(lock_);
            writes_.push_back(write);
            handler = handler_;
        }
        if (handler) handler(*this, write);
    }
    void link(CBPeripheral* peripheral) {
        std::lock_guard<std::mutex> hold(lock_);
        peripherals_.push_back(peripheral);
    }
    // An invalidated peripheral object hears nothing more from the device.
    void unlink(CBPeripheral* peripheral) {
        std::lock_guard<std::mutex> hold(lock_);
        std::erase(peripherals_, peripheral);
    }
    std::vector<CBPeripheral*> peripherals() const {
        std::lock_guard<std::mutex> hold(lock_);
        return peripherals_;
    }

    int connections_ = 0;
    int subscriptions_ = 0;
    int attempts_ = 0;
    int pending_ = 0;

  private:
    mutable std::mutex lock_;
    DeviceSpec spec_;
    WriteHandler handler_;
    std::vector<Write> writes_;
    std::size_t dropped_ = 0;
    std::vector<CBPeripheral*> peripherals_;
};

}  // namespace
}  // namespace cbstandin

using cbstandin::DeviceImpl;

static ManagerRecord* record_of(CBCentralManager* manager);
static PeripheralRecord* record_of(CBPeripheral* peripheral);

@interface CBPeripheral (Standin)
- (instancetype)initWithManager:(CBCentralManager*)manager
                         device:(std::shared_ptr<DeviceImpl>)device;
- (void)endLink;
- (void)invalidate;
- (void)setState:(CBPeripheralState)state;
- (void)giveCredit;
- (std::chrono::milliseconds)latency;
- (void)deliverValue:(const std::vector<std::uint8_t>&)value to:(const std::string&)uuid;
@end

@interface CBCentralManager (Standin)
- (void)applyState:(CBManagerState)state;
- (CBPeripheral*)peripheralFor:(std::shared_ptr<DeviceImpl>)device;
- (void)sighted:(std::shared_ptr<DeviceImpl>)device;
- (void)linkLost:(CBPeripheral*)peripheral why:(cbstandin::LinkLoss)why;
- (void)servicesModified:(CBPeripheral*)peripheral;
@end

namespace cbstandin {
namespace {

CBCentralManager* manager_of(CBPeripheral* peripheral) {
    return record_of(peripheral)->manager;
}
dispatch_queue_t queue_of(CBPeripheral* peripheral) {
    return record_of(manager_of(peripheral))->queue;
}

void DeviceImpl::notify(const std::string& characteristic, std::vector<std::uint8_t> value,
                        std::chrono::nanoseconds after) {
    if (after.count() > 0) {
        auto self = shared_from_this();
        post(
            world().radio,
            [self, characteristic, value] {
                self->notify(characteristic, value, std::chrono::nanoseconds::zero());
            },
            after);
        return;
    }
    for (CBPeripheral* p : peripherals())
        post(queue_of(p), [p, characteristic, value] { [p deliverValue:value to:characteristic]; });
}

void DeviceImpl::advertise(std::optional<std::string> local_name, std::optional<int> rssi) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (local_name) spec_.local_name = local_name;
        if (rssi) spec_.rssi = rssi;
    }
    std::vector<CBCentralManager*> managers;
    {
        std::lock_guard<std::mutex> hold(world().lock);
        managers = world().managers;
    }
    auto self = shared_from_this();
    for (CBCentralManager* m : managers) post(record_of(m)->queue, [m, self] { [m sighted:self]; });
}

void DeviceImpl::drop_link(LinkLoss why) {
    for (CBPeripheral* p : peripherals()) {
        CBCentralManager* m = manager_of(p);
        post(queue_of(p), [m, p, why] { [m linkLost:p why:why]; });
    }
}

void DeviceImpl::modify_services() {
    for (CBPeripheral* p : peripherals()) {
        CBCentralManager* m = manager_of(p);
        post(queue_of(p), [m, p] { [m servicesModified:p]; });
    }
}

}  // namespace
}  // namespace cbstandin

// ---------------------------------------------------------------------------------------------
// Peripherals

@implementation CBPeripheral
@synthesize delegate = _delegate;
@synthesize name = _name;
@synthesize state = _state;
@synthesize services = _services;

- (instancetype)initWithManager:(CBCentralManager*)manager
                         device:(std::shared_ptr<DeviceImpl>)device {
    if ((self = [super init])) {
        _standin = new PeripheralRecord{manager, device, 0};
        _identifier = [[NSUUID alloc] initWithUUIDString:cbstandin::ns(device->spec().identifier)];
        _state = CBPeripheralStateDisconnected;
    }
    return self;
}

- (void)setState:(CBPeripheralState)state {
    auto& device = *record_of(self)->device;
    if (_state != CBPeripheralStateConnecting && state == CBPeripheralStateConnecting)
        device.count(&DeviceImpl::pending_, 1);
    if (_state == CBPeripheralStateConnecting && state != CBPeripheralStateConnecting)
        device.count(&DeviceImpl::pending_, -1);
    _state = state;
}

- (BOOL)canSendWriteWithoutResponse {
    return record_of(self)->credits > 0;
}

- (NSUInteger)maximumWriteValueLengthForType:(CBCharacteristicWriteType)type {
    return type == CBCharacteristicWriteWithoutResponse ? record_of(self)->device->spec().max_write
                                                        : 512;
}

- (std::chrono::milliseconds)latency {
    return record_of(self)->device->spec().latency;
}

- (void)endLink {
    auto& device = *record_of(self)->device;
    if (_state == CBPeripheralStateConnected || _state == CBPeripheralStateDisconnecting) {
        device.count(&DeviceImpl::connections_, -1);
        for (CBService* s in _services)
            for (CBCharacteristic* c in [s characteristics])
                if (c->_isNotifying) {
                    c->_isNotifying = NO;
                    device.count(&DeviceImpl::subscriptions_, -1);
                }
    }
    [self setState:CBPeripheralStateDisconnected];
    record_of(self)->credits = 0;
    record_of(self)->discovering = false;
}

- (void)invalidate {
    [self endLink];
    record_of(self)->invalid = true;
    record_of(self)->device->unlink(self);
}

- (void)discoverServices:(NSArray*)serviceUUIDs {
    if (record_of(self)->invalid) return cbstandin::misuse();
    if (_state != CBPeripheralStateConnected) return;  // the framework only logs this misuse
    CBPeripheral* p = self;
    NSArray* wanted = [serviceUUIDs copy];
    cbstandin::post(
        cbstandin::queue_of(self),
        [p, wanted] {
            if ([p state] != CBPeripheralStateConnected) return;
            const auto spec = record_of(p)->device->snapshot();
            if (!spec.answers_discovery) {
                record_of(p)->discovering = true;  // until the link ends
                return;
            }
            id<CBPeripheralDelegate> delegate = [p delegate];
            if (spec.discovery_error) {
                if ([delegate respondsToSelector:@selector(peripheral:didDiscoverServices:)])
                    [delegate peripheral:p
                        didDiscoverServices:cbstandin::error(CBErrorDomain, CBErrorUnknown,
                                                             *spec.discovery_error)];
                return;
            }
            if (!p->_services) {
                NSMutableArray* services = [NSMutableArray array];
                for (const auto& s : spec.services) {
                    CBUUID* uuid = [CBUUID UUIDWithString:cbstandin::ns(s.uuid)];
                    if (wanted && ![wanted containsObject:uuid]) continue;
                    CBService* service = [[[CBService alloc] init] autorelease];
                    service->_UUID = [uuid retain];
                    service->_peripheral = p;
                    service->_isPrimary = YES;
                    [services addObject:service];
                }
                p->_services = [services copy];
            }
            if ([delegate respondsToSelector:@selector(peripheral:didDiscoverServices:)])
                [delegate peripheral:p didDiscoverServices:nil];
        },
        [self latency]);
}

- (void)discoverCharacteristics:(NSArray*)characteristicUUIDs forService:(CBService*)service {
    (void)characteristicUUIDs;
    if (_state != CBPeripheralStateConnected) return;
    CBPeripheral* p = self;
    cbstandin::post(
        cbstandin::queue_of(self),
        [p, service] {
            if ([p state] != CBPeripheralStateConnected) return;
            const auto spec = record_of(p)->device->snapshot();
            if (!service->_characteristics) {
                NSMutableArray* list = [NSMutableArray array];
                for (const auto& s : spec.services) {
                    if (![[CBUUID UUIDWithString:cbstandin::ns(s.uuid)] isEqual:[service UUID]])
                        continue;
                    for (const auto& c : s.characteristics) {
                        CBCharacteristic* characteristic =
                            [[[CBCharacteristic alloc] init] autorelease];
                        characteristic->_UUID =
                            [[CBUUID UUIDWithString:cbstandin::ns(c.uuid)] retain];
                        characteristic->_service = service;
                        characteristic->_properties = c.properties;
                        [list addObject:characteristic];
                    }
                    break;
                }
                service->_characteristics = [list copy];
            }
            id<CBPeripheralDelegate> delegate = [p delegate];
            if ([delegate respondsToSelector:@selector(peripheral:
                                                 didDiscoverCharacteristicsForService:error:)])
                [delegate peripheral:p didDiscoverCharacteristicsForService:service error:nil];
        },
        [self latency]);
}

- (void)discoverDescriptorsForCharacteristic:(CBCharacteristic*)characteristic {
    if (_state != CBPeripheralStateConnected) return;
    CBPeripheral* p = self;
    cbstandin::post(
        cbstandin::queue_of(self),
        [p, characteristic] {
            if ([p state] != CBPeripheralStateConnected) return;
            const auto spec = record_of(p)->device->snapshot();
            if (!characteristic->_descriptors) {
                NSMutableArray* list = [NSMutableArray array];
                for (const auto& s : spec.services) {
                    if (![[CBUUID UUIDWithString:cbstandin::ns(s.uuid)]
                            isEqual:[[characteristic service] UUID]])
                        continue;
                    for (const auto& c : s.characteristics) {
                        if (![[CBUUID UUIDWithString:cbstandin::ns(c.uuid)]
                                isEqual:[characteristic UUID]])
                            continue;
                        for (const auto& d : c.descriptors) {
                            CBDescriptor* descriptor = [[[CBDescriptor alloc] init] autorelease];
                            descriptor->_UUID = [[CBUUID UUIDWithString:cbstandin::ns(d)] retain];
                            descriptor->_characteristic = characteristic;
                            [list addObject:descriptor];
                        }
                    }
                }
                characteristic->_descriptors = [list copy];
            }
            id<CBPeripheralDelegate> delegate = [p delegate];
            if ([delegate respondsToSelector:@selector(peripheral:
                                                 didDiscoverDescriptorsForCharacteristic:error:)])
                [delegate peripheral:p
                    didDiscoverDescriptorsForCharacteristic:characteristic
                                                      error:nil];
        },
        [self latency]);
}

- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic {
    if (record_of(self)->invalid) return cbstandin::misuse();
    if (_state != CBPeripheralStateConnected) return;
    CBPeripheral* p = self;
    cbstandin::post(
        cbstandin::queue_of(self),
        [p, characteristic, enabled] {
            if ([p state] != CBPeripheralStateConnected) return;
            NSError* failure = nil;
            const auto can = CBCharacteristicPropertyNotify | CBCharacteristicPropertyIndicate;
            if (!([characteristic properties] & can)) {
                failure = cbstandin::error(CBATTErrorDomain, CBATTErrorRequestNotSupported,
                                           "The request is not supported.");
            } else if (characteristic->_isNotifying != enabled) {
                characteristic->_isNotifying = enabled;
                record_of(p)->device->count(&DeviceImpl::subscriptions_, enabled ? 1 : -1);
            }
            id<CBPeripheralDelegate> delegate = [p delegate];
            if ([delegate respondsToSelector:@selector
                          (peripheral:didUpdateNotificationStateForCharacteristic:error:)])
                [delegate peripheral:p
                    didUpdateNotificationStateForCharacteristic:characteristic
                                                          error:failure];
        },
        [self latency]);
}

- (void)writeValue:(NSData*)data
    forCharacteristic:(CBCharacteristic*)characteristic
                 type:(CBCharacteristicWriteType)type {
    auto* record = record_of(self);
    auto device = record->device;
    const auto* bytes = static_cast<const std::uint8_t*>([data bytes]);
    cbstandin::Write write{std::string([[[characteristic UUID] UUIDString] UTF8String]),
                           std::vector<std::uint8_t>(bytes, bytes + [data length]),
                           type == CBCharacteristicWriteWithResponse};
    if (record->invalid) return cbstandin::misuse();
    if (_state != CBPeripheralStateConnected) return;  // the framework drops it with a warning
    if (type == CBCharacteristicWriteWithoutResponse) {
        // The framework drops what it cannot send, and what the characteristic does not take.
        if (record->credits <= 0 ||
            !([characteristic properties] & CBCharacteristicPropertyWriteWithoutResponse) ||
            write.value.size() > device->spec().max_write) {
            device->dropped();
            return;
        }
        --record->credits;
    }
    CBPeripheral* p = self;
    dispatch_queue_t queue = cbstandin::queue_of(self);
    cbstandin::post(
        cbstandin::world().radio,
        [p, queue, device, write] {
            device->received(write);
            if (!write.with_response && device->snapshot().takes_writes)
                cbstandin::post(queue, [p] { [p giveCredit]; });
        },
        [self latency]);
}

- (void)giveCredit {
    auto* record = record_of(self);
    if (_state != CBPeripheralStateConnected) return;
    if (++record->credits != 1 || !record->device->spec().announces_ready) return;
    id<CBPeripheralDelegate> delegate = _delegate;
    if ([delegate respondsToSelector:@selector(peripheralIsReadyToSendWriteWithoutResponse:)])
        [delegate peripheralIsReadyToSendWriteWithoutResponse:self];
}

- (void)deliverValue:(const std::vector<std::uint8_t>&)value to:(const std::string&)uuid {
    if (_state != CBPeripheralStateConnected) return;
    CBUUID* wanted = [CBUUID UUIDWithString:cbstandin::ns(uuid)];
    for (CBService* s in _services)
        for (CBCharacteristic* c in [s characteristics]) {
            if (![[c UUID] isEqual:wanted] || ![c isNotifying]) continue;
            [c->_value release];
            c->_value = [[NSData alloc] initWithBytes:value.data() length:value.size()];
            id<CBPeripheralDelegate> delegate = _delegate;
            if ([delegate respondsToSelector:@selector(peripheral:
                                                 didUpdateValueForCharacteristic:error:)])
                [delegate peripheral:self didUpdateValueForCharacteristic:c error:nil];
        }
}
@end

static PeripheralRecord* record_of(CBPeripheral* peripheral) {
    return static_cast<PeripheralRecord*>(peripheral->_standin);
}

// ---------------------------------------------------------------------------------------------
// Central managers

@implementation CBCentralManager
@synthesize delegate = _delegate;

- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary*)options {
    (void)options;
    if (!queue) {
        std::fprintf(stderr, "CoreBluetooth stand-in: give the central manager a queue\n");
        std::abort();
    }
    if ((self = [super init])) {
        _delegate = delegate;
        _state = CBManagerStateUnknown;
        auto* record = new ManagerRecord;
        record->queue = queue;
        dispatch_retain(queue);
        _standin = record;
        auto& w = cbstandin::world();
        std::lock_guard<std::mutex> hold(w.lock);
        [self retain];  // the world keeps every manager for the process
        w.managers.push_back(self);
        // "Unknown: an update is imminent", then the adapter's state (or, while the permission
        // prompt is open, nothing until the user answers it).
        CBCentralManager* m = self;
        cbstandin::post(queue, [m] { [m applyState:CBManagerStateUnknown]; });
        cbstandin::post(
            queue,
            [m, record] {
                CBManagerState state;
                {
                    auto& w = cbstandin::world();
                    std::lock_guard<std::mutex> hold(w.lock);
                    if (w.prompt_open || record->gets_state) return;
                    record->gets_state = true;
                    state = static_cast<CBManagerState>(w.state);
                }
                [m applyState:state];
            },
            w.first_state_delay);
    }
    return self;
}

- (BOOL)isScanning {
    return record_of(self)->scanning.load();
}

- (void)applyState:(CBManagerState)state {
    auto* record = record_of(self);
    if (state != CBManagerStatePoweredOn) {
        // Links and scans end with the adapter; the framework reports nothing but the state.
        record->scanning = false;
        for (auto& entry : record->peripherals) [entry.second endLink];
    }
    if (state < CBManagerStatePoweredOff) {
        // Every peripheral object is invalid now: the ones handed out later are new objects.
        for (auto& entry : record->peripherals) [entry.second invalidate];
        record->peripherals.clear();
    }
    _state = state;
    [_delegate centralManagerDidUpdateState:self];
}

- (CBPeripheral*)peripheralFor:(std::shared_ptr<DeviceImpl>)device {
    auto* record = record_of(self);
    const auto key = cbstandin::lowercase(device->spec().identifier);
    auto found = record->peripherals.find(key);
    if (found != record->peripherals.end()) return found->second;
    CBPeripheral* p = [[CBPeripheral alloc] initWithManager:self device:device];
    record->peripherals[key] = p;
    device->link(p);
    return p;
}

- (void)sighted:(std::shared_ptr<DeviceImpl>)device {
    auto* record = record_of(self);
    if (!record->scanning) return;
    const auto spec = device->snapshot();
    if (!spec.advertising) return;
    // Without the duplicates option a scan reports each device once, whatever it sends later.
    const auto key = cbstandin::lowercase(spec.identifier);
    if (!record->duplicates && record->reported.count(key)) return;
    auto uuids = [](const std::vector<std::string>& list) {
        NSMutableArray* out = [NSMutableArray array];
        for (const auto& u : list) [out addObject:[CBUUID UUIDWithString:cbstandin::ns(u)]];
        return out;
    };
    if (NSArray* filter = record_of(self)->filter) {
        // Like the framework, a scan for services reports only devices advertising one of them.
        NSArray* advertised =
            [uuids(spec.advertised) arrayByAddingObjectsFromArray:uuids(spec.overflow)];
        bool wanted = false;
        for (CBUUID* u in advertised) wanted = wanted || [filter containsObject:u];
        if (!wanted) return;
    }
    CBPeripheral* p = [self peripheralFor:device];
    [p->_name release];
    p->_name = spec.gap_name ? [cbstandin::ns(*spec.gap_name) retain] : nil;
    NSMutableDictionary* data = [NSMutableDictionary dictionary];
    if (spec.local_name)
        [data setObject:cbstandin::ns(*spec.local_name) forKey:CBAdvertisementDataLocalNameKey];
    if (!spec.advertised.empty())
        [data setObject:uuids(spec.advertised) forKey:CBAdvertisementDataServiceUUIDsKey];
    if (!spec.overflow.empty())
        [data setObject:uuids(spec.overflow) forKey:CBAdvertisementDataOverflowServiceUUIDsKey];
    [data setObject:[NSNumber numberWithBool:spec.answers_connect]
             forKey:CBAdvertisementDataIsConnectable];
    NSNumber* rssi = [NSNumber numberWithInt:spec.rssi ? *spec.rssi : 127];
    record->reported.insert(key);
    if ([_delegate respondsToSelector:@selector(centralManager:
                                          didDiscoverPeripheral:advertisementData:RSSI:)])
        [_delegate centralManager:self didDiscoverPeripheral:p advertisementData:data RSSI:rssi];
}

- (void)scanForPeripheralsWithServices:(NSArray*)serviceUUIDs options:(NSDictionary*)options {
    if (_state != CBManagerStatePoweredOn) return cbstandin::misuse();
    auto* record = record_of(self);
    record->duplicates =
        [[options objectForKey:CBCentralManagerScanOptionAllowDuplicatesKey] boolValue];
    if (record->duplicates) {
        std::lock_guard<std::mutex> hold(cbstandin::world().lock);
        ++cbstandin::world().duplicate_scans;
    }
    record->reported.clear();
    record_of(self)->scanning = true;
    [record_of(self)->filter release];
    record_of(self)->filter = [serviceUUIDs copy];
    std::vector<std::shared_ptr<DeviceImpl>> devices;
    {
        std::lock_guard<std::mutex> hold(cbstandin::world().lock);
        devices = cbstandin::world().devices;
    }
    CBCentralManager* m = self;
    for (auto& d : devices)
        cbstandin::post(
            record_of(self)->queue, [m, d] { [m sighted:d]; }, d->spec().latency);
}

- (void)stopScan {
    if (_state != CBManagerStatePoweredOn) return cbstandin::misuse();
    record_of(self)->scanning = false;
}

- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary*)options {
    (void)options;
    auto device = record_of(peripheral)->device;
    device->count(&DeviceImpl::attempts_, 1);
    if (_state != CBManagerStatePoweredOn || record_of(peripheral)->invalid)
        return cbstandin::misuse();
    if ([peripheral state] != CBPeripheralStateDisconnected) return;
    const auto spec = device->snapshot();
    [peripheral setState:CBPeripheralStateConnecting];
    if (!spec.answers_connect) return;
    CBCentralManager* m = self;
    cbstandin::post(
        record_of(self)->queue,
        [m, peripheral, device, spec] {
            if ([peripheral state] != CBPeripheralStateConnecting) return;  // cancelled
            id<CBCentralManagerDelegate> delegate = [m delegate];
            if (spec.connect_error) {
                [peripheral setState:CBPeripheralStateDisconnected];
                if ([delegate respondsToSelector:@selector(centralManager:
                                                     didFailToConnectPeripheral:error:)])
                    [delegate centralManager:m
                        didFailToConnectPeripheral:peripheral
                                             error:cbstandin::error(CBErrorDomain,
                                                                    CBErrorConnectionFailed,
                                                                    *spec.connect_error)];
                return;
            }
            [peripheral setState:CBPeripheralStateConnected];
            record_of(peripheral)->credits = spec.write_credits;
            device->count(&DeviceImpl::connections_, 1);
            if ([delegate respondsToSelector:@selector(centralManager:didConnectPeripheral:)])
                [delegate centralManager:m didConnectPeripheral:peripheral];
        },
        spec.latency);
}

- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral {
    if (_state != CBManagerStatePoweredOn || record_of(peripheral)->invalid)
        return cbstandin::misuse();
    const CBPeripheralState was = [peripheral state];
    if (was == CBPeripheralStateDisconnected) return;
    if (was == CBPeripheralStateConnected) [peripheral setState:CBPeripheralStateDisconnecting];
    if (was == CBPeripheralStateConnecting) [peripheral setState:CBPeripheralStateDisconnected];
    CBCentralManager* m = self;
    cbstandin::post(
        record_of(self)->queue,
        [m, peripheral] {
            if ([peripheral state] == CBPeripheralStateDisconnecting) [peripheral endLink];
            id<CBCentralManagerDelegate> delegate = [m delegate];
            if ([delegate respondsToSelector:@selector(centralManager:
                                                 didDisconnectPeripheral:error:)])
                [delegate centralManager:m didDisconnectPeripheral:peripheral error:nil];
        },
        [peripheral latency]);
}

- (void)linkLost:(CBPeripheral*)peripheral why:(cbstandin::LinkLoss)why {
    const CBPeripheralState was = [peripheral state];
    if (was != CBPeripheralStateConnected && was != CBPeripheralStateDisconnecting) return;
    NSError* cause = nil;
    switch (why) {
        case cbstandin::LinkLoss::PeripheralDisconnected:
            cause = cbstandin::error(CBErrorDomain, CBErrorPeripheralDisconnected,
                                     "The specified device has disconnected from us.");
            break;
        case cbstandin::LinkLoss::ConnectionTimeout:
            cause = cbstandin::error(CBErrorDomain, CBErrorConnectionTimeout,
                                     "The connection has timed out unexpectedly.");
            break;
        case cbstandin::LinkLoss::Unknown:
            cause = cbstandin::error(CBErrorDomain, CBErrorUnknown, "Unknown error.");
            break;
    }
    // A request under way fails with the link's error before the link is reported gone.
    const bool discovering = record_of(peripheral)->discovering;
    [peripheral endLink];
    id<CBPeripheralDelegate> pd = [peripheral delegate];
    if (discovering && [pd respondsToSelector:@selector(peripheral:didDiscoverServices:)])
        [pd peripheral:peripheral didDiscoverServices:cause];
    if ([_delegate respondsToSelector:@selector(centralManager:didDisconnectPeripheral:error:)])
        [_delegate centralManager:self didDisconnectPeripheral:peripheral error:cause];
}

- (void)servicesModified:(CBPeripheral*)peripheral {
    if ([peripheral state] != CBPeripheralStateConnected || !peripheral->_services) return;
    NSArray* invalidated = peripheral->_services;  // kept, like every object handed out
    peripheral->_services = nil;                   // discovered again on request
    auto& device = *record_of(peripheral)->device;
    for (CBService* s in invalidated)
        for (CBCharacteristic* c in [s characteristics])
            if (c->_isNotifying) {
                c->_isNotifying = NO;
                device.count(&DeviceImpl::subscriptions_, -1);
            }
    id<CBPeripheralDelegate> pd = [peripheral delegate];
    if ([pd respondsToSelector:@selector(peripheral:didModifyServices:)])
        [pd peripheral:peripheral didModifyServices:invalidated];
}

- (NSArray*)retrievePeripheralsWithIdentifiers:(NSArray*)identifiers {
    if (_state != CBManagerStatePoweredOn) {
        cbstandin::misuse();
        return [NSArray array];
    }
    std::vector<std::shared_ptr<DeviceImpl>> devices;
    {
        std::lock_guard<std::mutex> hold(cbstandin::world().lock);
        devices = cbstandin::world().devices;
    }
    NSMutableArray* found = [NSMutableArray array];
    for (NSUUID* wanted in identifiers) {
        const auto key = cbstandin::lowercase([[wanted UUIDString] UTF8String]);
        for (auto& d : devices)
            if (cbstandin::lowercase(d->spec().identifier) == key)
                [found addObject:[self peripheralFor:d]];
    }
    return found;
}
@end

static ManagerRecord* record_of(CBCentralManager* manager) {
    return static_cast<ManagerRecord*>(manager->_standin);
}

// ---------------------------------------------------------------------------------------------
// The world's controls

namespace cbstandin {

void reset() {
    auto& w = world();
    std::lock_guard<std::mutex> hold(w.lock);
    w.state = State::PoweredOn;
    w.prompt_open = false;
    w.first_state_delay = std::chrono::milliseconds(20);
    w.misuses = 0;
    w.duplicate_scans = 0;
    w.devices.clear();
}

void set_first_state_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> hold(world().lock);
    world().first_state_delay = delay;
}

int misuses() {
    std::lock_guard<std::mutex> hold(world().lock);
    return world().misuses;
}

int scans_with_duplicates() {
    std::lock_guard<std::mutex> hold(world().lock);
    return world().duplicate_scans;
}

namespace {

// Called with the world's lock held, so that managers hear the states in the order they were set.
void deliver(State state, bool first) {
    for (CBCentralManager* m : world().managers) {
        auto* record = record_of(m);
        if (record->gets_state == first) continue;  // waiting on the prompt, or already told
        record->gets_state = true;
        post(record->queue, [m, state] { [m applyState:static_cast<CBManagerState>(state)]; });
    }
}

}  // namespace

void set_state(State state) {
    std::lock_guard<std::mutex> hold(world().lock);
    world().state = state;
    deliver(state, false);
}

State state() {
    std::lock_guard<std::mutex> hold(world().lock);
    return world().state;
}

void open_permission_prompt() {
    std::lock_guard<std::mutex> hold(world().lock);
    world().prompt_open = true;
}

void answer_permission_prompt(bool allowed) {
    std::lock_guard<std::mutex> hold(world().lock);
    world().prompt_open = false;
    if (!allowed) world().state = State::Unauthorized;
    deliver(world().state, true);
}

std::shared_ptr<Device> add_device(DeviceSpec spec) {
    auto device = std::make_shared<DeviceImpl>(std::move(spec));
    {
        std::lock_guard<std::mutex> hold(world().lock);
        world().devices.push_back(device);
    }
    device->advertise(std::nullopt, std::nullopt);
    return device;
}

int managers() {
    std::lock_guard<std::mutex> hold(world().lock);
    return static_cast<int>(world().managers.size());
}

int scanning() {
    std::vector<CBCentralManager*> managers;
    {
        std::lock_guard<std::mutex> hold(world().lock);
        managers = world().managers;
    }
    int n = 0;
    for (CBCentralManager* m : managers) n += record_of(m)->scanning ? 1 : 0;
    return n;
}

}  // namespace cbstandin
