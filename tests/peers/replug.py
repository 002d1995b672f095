"""Device names of a USB master that is unplugged and plugged back in.

A real USB serial port comes back under whatever name the host gives it
(ttyACM1 while ttyACM0 is still held open by a driver, ttyACM0 again once
it is free). Pseudo-terminals get numbers of the kernel's choosing, so
`DeviceNames` hands out names of the test's own: symbolic links in a
directory of the test, each pointed at the terminal that stands for the
master at the moment. The serial package opens a link like the device it
names, and a port listing names the link.

`replug(front, name)` points `name` at `front.device` and returns the path;
a name can be pointed again at a later terminal (the old link is replaced
in one step).
"""
import os


class DeviceNames:
    def __init__(self, directory):
        self._directory = str(directory)

    def path(self, name):
        return os.path.join(self._directory, name)

    def replug(self, front, name):
        path = self.path(name)
        fresh = path + ".new"
        os.symlink(front.device, fresh)
        os.replace(fresh, path)
        return path
