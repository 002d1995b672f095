"""A scripted TMG USB master that knows one exchange: the identification.

It answers the master-info request (command 0x67, "05 00 02 67 00") with the
20-byte reply "14 00 02 67 00" followed by the 15-byte identification block:
three ASCII firmware digits, three unused bytes, the vendor id (big-endian,
2 bytes), the device id (big-endian, 3 bytes), three ASCII stack digits and
one unused byte. Anything else is recorded and left unanswered, as is every
request while ``silent`` is true.

This is a stand-in for the full TMG master model; it serves the tests of the
serial transport, which need a master that identifies itself and nothing more.
"""
import struct

MASTER_INFO_REQUEST = bytes.fromhex("0500026700")


def identification_reply(firmware="301", vendor_id=0x0001, device_id=0x020304, stack="112"):
    block = (firmware.encode("ascii") + b"\0\0\0" + struct.pack(">H", vendor_id)
             + struct.pack(">I", device_id)[1:] + stack.encode("ascii") + b"\0")
    assert len(block) == 15
    return bytes([5 + len(block), 0, 0x02, 0x67, 0x00]) + block


class IdentifyingMaster:
    def __init__(self, firmware="301", vendor_id=0x0001, device_id=0x020304, stack="112"):
        self.firmware = firmware
        self.vendor_id = vendor_id
        self.device_id = device_id
        self.stack = stack
        self.silent = False
        self.unanswered = []

    def handle(self, request):
        if self.silent or request != MASTER_INFO_REQUEST:
            self.unanswered.append(request)
            return []
        return [identification_reply(self.firmware, self.vendor_id, self.device_id, self.stack)]
