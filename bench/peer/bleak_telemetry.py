"""The peer: a short client on the bleak library that subscribes to the gimbal's notify
characteristic and prints one line per attitude push, for a given number of seconds.

    python3 bleak_telemetry.py ADDRESS SECONDS ADAPTER

The adapter is named: with none, bleak scans on "the first powered adapter" of a set, whose
order changes from one Python process to the next, and the virtual machine has two (the
gimbal's own is the other), so about every other run it looked for the gimbal on the gimbal's
own adapter and never found it."""

import asyncio
import struct
import sys

from bleak import BleakClient, BleakScanner

FFF4 = "0000fff4-0000-1000-8000-00805f9b34fb"


def on_notify(_, data):
    # One frame per notification: start byte, length, version, header check, sender, receiver,
    # sequence number, flags, command set and id, then tilt, roll and pan in tenths of a degree.
    if len(data) >= 17 and data[0] == 0x55 and data[9] == 0x04 and data[10] == 0x05:
        tilt, roll, pan = struct.unpack_from("<hhh", data, 11)
        print(f"pan {pan / 10:.1f}  tilt {tilt / 10:.1f}  roll {roll / 10:.1f}", flush=True)


async def main(address, seconds, adapter):
    device = await BleakScanner.find_device_by_address(address, timeout=30, adapter=adapter)
    if device is None:
        sys.exit(f"{address} not found")
    async with BleakClient(device) as client:
        await client.start_notify(FFF4, on_notify)
        await asyncio.sleep(seconds)


asyncio.run(main(sys.argv[1], float(sys.argv[2]), sys.argv[3]))
