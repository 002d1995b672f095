"""First steps: a whole IO-Link session on the simulator, no hardware needed.

Discover the simulated master, put a simulated temperature sensor on one of
its ports, connect, read the sensor's identification and a parameter, write
one, exchange process data, receive an event from the device, disconnect and
close. The device's description (its parameters, their types and
encodings) comes from the small stand-in front object in tarvix.standin_sim.
"""
import threading

from tarvix.base import Kolbrand, _Zentrope
from tarvix.standin_sim import SimVelumet, temperatureSensor

PORT = 1


def main():
    front = SimVelumet(temperatureSensor())
    # The drivers log through the registry's front object.
    Kolbrand.CommonDriverManager.iodd = front

    simulator = _Zentrope.SimBaseDriver()
    try:
        session(simulator, front)
    finally:
        simulator.close()
        Kolbrand.CommonDriverManager.iodd = None


def session(simulator, front):
    print("Driver: %(name)s %(version)s (build %(build)s, %(date)s)" % simulator.getDriverInfo())
    found = simulator.discover()
    for bridge in found:
        print("Found master %r: %s %s, serial number %s" % (
            bridge.address, bridge.vendor, bridge.productName, bridge.serial))

    master = simulator.getSimMasterDrivers(found[0].address)
    # The sensor goes on its port first, as it would be wired before power-up.
    sensor = front.createDevice(master, PORT)
    master.connect()
    print("Connected to master %r with %d ports" % (master.address, master.numPorts))
    sensor.connect()
    print("Device on port %d, port mode %s" % (PORT, master.getPortMode(PORT).name))

    print("\nIdentification")
    for name, value in sensor.getDeviceInfo().items():
        if value:
            print("    %-16s %s" % (name, value))
    print("    %-16s 0x%06X / 0x%06X" % ("vendor/device id", sensor.vendorId, sensor.deviceId))

    print("\nParameters")
    print("    Setpoint (index 0x42) reads %d, raw %s" % (front.read("Setpoint"), sensor.read(0x42).hex()))
    front.write("Setpoint", 0, 500)
    print("    Setpoint written as 500, reads %d" % front.read("Setpoint"))
    try:
        front.write("Setpoint", 0, 2000)
    except Exception as error:
        print("    Setpoint 2000 refused: %s" % error)
    print("    Switch Config (a record): %s" % front.read("Switch Config"))
    try:
        sensor.read(0x43)
    except Kolbrand.IOLinkException as error:
        print("    Unlock Code (write-only) refused: %s (code 0x%04X)" % (error, error.code))

    print("\nProcess data")
    sensor.setReadProcessData([(215).to_bytes(2, "big"), (223).to_bytes(2, "big")])
    for _ in range(3):
        raw = sensor.readProcessData()
        print("    in  %s -> Temperature %s" % (bytes(raw).hex(), front.parseProcessDataIn(raw)))
    sensor.writeProcessData(front.encodeProcessDataOut(True))
    print("    out %s <- Alarm LED %s" % (sensor.getWriteProcessData().hex(),
                                       front.parseProcessDataOut(sensor.getWriteProcessData())))

    print("\nEvents")
    received = threading.Event()
    seen = []

    def onEvent(port, code, name, description):
        seen.append((port, code, name, description))
        if code == 0x4000:
            received.set()

    sensor.setEventCallback(onEvent, iodd=front)
    Z = _Zentrope.Zentrope
    sensor.triggerEvent(0x4000, Z.EventType.WARNING, Z.EventMode.APPEARED, Z.EventSource.DEVICE)
    if received.wait(5):
        for port, code, name, description in seen:
            print("    port %d: event 0x%04X %s (%s)" % (port, code, name, description))
    else:
        print("    no event arrived")
    sensor.setEventCallback(None, iodd=front)

    sensor.disconnect()
    master.disconnect()
    print("\nDisconnected; closing the simulator.")


if __name__ == "__main__":
    main()
