"""Network namespaces of a test session: two namespaces joined by a veth pair,
with TEST-NET addresses that never leave them, and a way for the calling
thread to run inside one of them and come back. Test code only; making the
namespaces needs root."""
import contextlib
import ctypes
import os
import subprocess

CLONE_NEWNET = 0x40000000


def setns(path):
    """Move the calling thread into the network namespace at `path`."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


def _ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _delete(name):
    subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)


def remove_stale(prefixes):
    """Namespaces of earlier sessions that were killed before their teardown
    (their process is gone): removed, with their veth pair."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        prefix, _, pid = name.partition("_")
        if prefix in prefixes and pid.isdigit() and not os.path.exists("/proc/" + pid):
            _delete(name)


@contextlib.contextmanager
def namespace_pair(prefixes, devPrefixes, hostIp, peerIps):
    """Make the host and peer namespaces "<prefix>_<pid>" joined by the veth
    pair "<devPrefix><pid>", the host side at `hostIp`/24 and the peer side at
    every one of `peerIps`/24. Yields (host namespace path, peer namespace
    path), or None where they cannot be made; removes them at the end."""
    remove_stale(prefixes)
    tag = os.getpid()
    host, peers = ["%s_%d" % (prefix, tag) for prefix in prefixes]
    hostDev, peerDev = ["%s%d" % (prefix, tag) for prefix in devPrefixes]
    made = []
    try:
        for name in (host, peers):
            _ip("netns", "add", name)
            made.append(name)
        _ip("link", "add", hostDev, "netns", host, "type", "veth", "peer", "name", peerDev, "netns", peers)
        _ip("-n", host, "addr", "add", hostIp + "/24", "brd", "+", "dev", hostDev)
        for ip in peerIps:
            _ip("-n", peers, "addr", "add", ip + "/24", "brd", "+", "dev", peerDev)
        for name, dev in ((host, hostDev), (peers, peerDev)):
            _ip("-n", name, "link", "set", "lo", "up")
            _ip("-n", name, "link", "set", dev, "up")
    except (OSError, subprocess.CalledProcessError):
        for name in made:
            _delete(name)
        yield None
        return
    try:
        yield ("/run/netns/" + host, "/run/netns/" + peers)
    finally:
        # The veth pair goes with its namespaces.
        for name in made:
            _delete(name)


@contextlib.contextmanager
def inside(path):
    """Run the calling thread in the network namespace at `path` and bring it
    back to the one it was in at the end."""
    back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        setns(path)
        yield
    finally:
        if ctypes.CDLL(None, use_errno=True).setns(back, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "cannot return to the test's network namespace")
        os.close(back)
