/* A stand-in for the CoreBluetooth framework, for the Linux test build of the CoreBluetooth
 * backend. It declares the classes, protocols and constants the backend uses, with the
 * framework's names and documented values, written for the GNU Objective-C runtime: instance
 * variables in the interfaces, delegates held without a reference (the framework holds them
 * weakly). Every delegate callback is delivered on the queue given to the central manager.
 *
 * The world these objects see (the adapter's state, the devices in range and what they answer)
 * is set up by the tests through <cbstandin/world.hpp>. */
#pragma once

#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>

/* The values match the framework's. cbstandin::State lists the same states in the same order from
   Unknown = 0, so the two convert by value. */
typedef NS_ENUM(NSInteger, CBManagerState) {
    CBManagerStateUnknown = 0,
    CBManagerStateResetting = 1,
    CBManagerStateUnsupported = 2,
    CBManagerStateUnauthorized = 3,
    CBManagerStatePoweredOff = 4,
    CBManagerStatePoweredOn = 5,
};

/* The link state a peripheral's `state` property reports. */
typedef NS_ENUM(NSInteger, CBPeripheralState) {
    CBPeripheralStateDisconnected = 0,
    CBPeripheralStateConnecting = 1,
    CBPeripheralStateConnected = 2,
    CBPeripheralStateDisconnecting = 3,
};

/* The write type chosen per write. Only WithoutResponse writes are limited by
   canSendWriteWithoutResponse. */
typedef NS_ENUM(NSInteger, CBCharacteristicWriteType) {
    CBCharacteristicWriteWithResponse = 0,
    CBCharacteristicWriteWithoutResponse = 1,
};

/* Bit flags combined by OR. For example, a characteristic that takes writes without response and
   notifies has 0x04 | 0x10 = 0x14. */
typedef NS_OPTIONS(NSUInteger, CBCharacteristicProperties) {
    CBCharacteristicPropertyBroadcast = 0x01,
    CBCharacteristicPropertyRead = 0x02,
    CBCharacteristicPropertyWriteWithoutResponse = 0x04,
    CBCharacteristicPropertyWrite = 0x08,
    CBCharacteristicPropertyNotify = 0x10,
    CBCharacteristicPropertyIndicate = 0x20,
    CBCharacteristicPropertyAuthenticatedSignedWrites = 0x40,
    CBCharacteristicPropertyExtendedProperties = 0x80,
    CBCharacteristicPropertyNotifyEncryptionRequired = 0x100,
    CBCharacteristicPropertyIndicateEncryptionRequired = 0x200,
};

/* Codes carried in CBErrorDomain by the NSErrors that the delegate callbacks receive. */
typedef NS_ENUM(NSInteger, CBError) {
    CBErrorUnknown = 0,
    CBErrorInvalidParameters = 1,
    CBErrorInvalidHandle = 2,
    CBErrorNotConnected = 3,
    CBErrorOutOfSpace = 4,
    CBErrorOperationCancelled = 5,
    CBErrorConnectionTimeout = 6,
    CBErrorPeripheralDisconnected = 7,
    CBErrorUUIDNotAllowed = 8,
    CBErrorAlreadyAdvertising = 9,
    CBErrorConnectionFailed = 10,
    CBErrorConnectionLimitReached = 11,
    CBErrorUnknownDevice = 12,
    CBErrorOperationNotSupported = 13,
};

/* Only four ATT result codes are declared, for errors in CBATTErrorDomain. */
typedef NS_ENUM(NSInteger, CBATTError) {
    CBATTErrorSuccess = 0x00,
    CBATTErrorReadNotPermitted = 0x02,
    CBATTErrorWriteNotPermitted = 0x03,
    CBATTErrorRequestNotSupported = 0x06,
};

#ifdef __cplusplus
extern "C" {
#endif
/* Declared with C linkage so Objective-C and Objective-C++ files that include this header refer to
   the same symbols. */
extern NSString* const CBErrorDomain;
extern NSString* const CBATTErrorDomain;
extern NSString* const CBAdvertisementDataLocalNameKey;
extern NSString* const CBAdvertisementDataServiceUUIDsKey;
extern NSString* const CBAdvertisementDataOverflowServiceUUIDsKey;
extern NSString* const CBAdvertisementDataIsConnectable;
extern NSString* const CBCentralManagerScanOptionAllowDuplicatesKey;
extern NSString* const CBCentralManagerOptionShowPowerAlertKey;
#ifdef __cplusplus
}
#endif

/* Forward declarations, because the interfaces below refer to each other: a descriptor points to
   its characteristic, that to its service, and that to its peripheral. */
@class CBPeripheral, CBService, CBCharacteristic, CBDescriptor, CBCentralManager;

/* A UUID as the framework keeps it: 16-bit and 32-bit values of the Bluetooth base UUID are
 * held and printed in their short form ("FFF0"), every other UUID in full, in upper case. */
@interface CBUUID : NSObject <NSCopying> {
  @public
    NSData* _data;
}
+ (CBUUID*)UUIDWithString:(NSString*)text;
/* The UUID's bytes: 2 or 4 for a value in the Bluetooth base UUID, kept short as the class comment
   says, and 16 otherwise. */
@property(nonatomic, readonly) NSData* data;
/* For example "FFF0" for a 16-bit value; other UUIDs in full, upper case, with hyphens. */
@property(nonatomic, readonly) NSString* UUIDString;
@end

@interface CBAttribute : NSObject {
  @public
    CBUUID* _UUID;
}
@property(readonly, nonatomic) CBUUID* UUID;
@end

@interface CBDescriptor : CBAttribute {
  @public
    CBCharacteristic* _characteristic;
}
/* assign: a child does not retain its parent, so these back-pointers form no retain cycle. A child
   is only valid while its parent object lives. */
@property(assign, readonly, nonatomic) CBCharacteristic* characteristic;
@end

@interface CBCharacteristic : CBAttribute {
  @public
    CBService* _service;
    CBCharacteristicProperties _properties;
    NSData* _value;
    NSArray* _descriptors;
    BOOL _isNotifying;
}
/* Not retained, as with the descriptor's characteristic above. */
@property(assign, readonly, nonatomic) CBService* service;
@property(readonly, nonatomic) CBCharacteristicProperties properties;
/* The last value read or notified; it is replaced on each
   peripheral:didUpdateValueForCharacteristic:error: callback. */
@property(retain, readonly) NSData* value;
@property(retain, readonly) NSArray* descriptors;
/* YES after setNotifyValue:YES has been confirmed through the notification-state callback. */
@property(readonly) BOOL isNotifying;
@end

@interface CBService : CBAttribute {
  @public
    CBPeripheral* _peripheral;
    BOOL _isPrimary;
    NSArray* _characteristics;
}
/* Not retained: the service must not outlive its peripheral. */
@property(assign, readonly, nonatomic) CBPeripheral* peripheral;
@property(readonly, nonatomic) BOOL isPrimary;
@property(retain, readonly) NSArray* characteristics;
@end

@interface CBPeer : NSObject {
  @public
    NSUUID* _identifier;
}
@property(readonly, nonatomic) NSUUID* identifier;
@end

@protocol CBPeripheralDelegate;

/* The backend treats _standin as opaque. World changes can invalidate a peripheral object, after
   which the framework ignores calls on it. */
@interface CBPeripheral : CBPeer {
  @public
    id<CBPeripheralDelegate> _delegate;
    NSString* _name;
    CBPeripheralState _state;
    NSArray* _services;
    void* _standin; /* the stand-in's own record of this peripheral */
}
/* Not retained, like the manager's delegate: whoever sets it must keep it alive as long as the
   peripheral may call back. */
@property(assign, nonatomic) id<CBPeripheralDelegate> delegate;
@property(retain, readonly) NSString* name;
@property(readonly) CBPeripheralState state;
@property(retain, readonly) NSArray* services;
/* NO while the queue of writes without response is full.
   peripheralIsReadyToSendWriteWithoutResponse: announces when it turns YES again. */
@property(readonly) BOOL canSendWriteWithoutResponse;
- (void)discoverServices:(NSArray*)serviceUUIDs;
- (void)discoverCharacteristics:(NSArray*)characteristicUUIDs forService:(CBService*)service;
- (void)discoverDescriptorsForCharacteristic:(CBCharacteristic*)characteristic;
- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic;
- (void)writeValue:(NSData*)data
    forCharacteristic:(CBCharacteristic*)characteristic
                 type:(CBCharacteristicWriteType)type;
- (NSUInteger)maximumWriteValueLengthForType:(CBCharacteristicWriteType)type;
@end

@interface CBManager : NSObject {
  @public
    CBManagerState _state;
}
@property(nonatomic, readonly) CBManagerState state;
@end

@protocol CBCentralManagerDelegate;

/* Every callback to its delegate and to its peripherals' delegates is delivered on the queue
   passed to initWithDelegate:queue:options:. A new manager first reports its state through
   centralManagerDidUpdateState:. */
@interface CBCentralManager : CBManager {
  @public
    id<CBCentralManagerDelegate> _delegate;
    void* _standin; /* the stand-in's own record of this manager */
}
/* Not retained. */
@property(assign, nonatomic) id<CBCentralManagerDelegate> delegate;
/* Turns NO when the adapter leaves powered-on, without any other callback. */
@property(nonatomic, readonly) BOOL isScanning;
- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary*)options;
- (void)scanForPeripheralsWithServices:(NSArray*)serviceUUIDs options:(NSDictionary*)options;
- (void)stopScan;
- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary*)options;
- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral;
- (NSArray*)retrievePeripheralsWithIdentifiers:(NSArray*)identifiers;
@end

@protocol CBCentralManagerDelegate <NSObject>
@required
- (void)centralManagerDidUpdateState:(CBCentralManager*)central;
/* Everything below is optional, and only centralManagerDidUpdateState: is required. An
   unimplemented callback simply goes unheard, so a missing disconnect handler loses link-loss
   events. */
@optional
- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI;
- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral;
- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error;
- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error;
@end

@protocol CBPeripheralDelegate <NSObject>
@optional
- (void)peripheralDidUpdateName:(CBPeripheral*)peripheral;
- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverDescriptorsForCharacteristic:(CBCharacteristic*)characteristic
                                      error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error;
- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral;
- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidatedServices;
@end
