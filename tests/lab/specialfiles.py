"""Files that are not regular ones, standing where a program writes a file
(pytest plugin ``lab.specialfiles``): a FIFO, a listening UNIX socket, or a
character device that is the null device (making one needs root; the test is
skipped otherwise).

    special = special_file(path, "fifo")      # or "socket", "null-device"
    special.intact()      # the very file made stands at the path still,
                          # neither renamed over nor replaced
    special.written()     # a FIFO's bytes written so far (b"" for none)

A FIFO comes with its read end open, non-blocking, from the start: a program
opening it to write never waits for a reader, and one that should not write
to it cannot hang the test either.
"""
import os
import socket
import stat

import pytest

KINDS = {"fifo": stat.S_ISFIFO, "socket": stat.S_ISSOCK, "null-device": stat.S_ISCHR}
NULL_DEVICE = os.makedev(1, 3)


class SpecialFile:
    def __init__(self, path, kind, reader=None):
        self.path = path
        self.kind = kind
        self.reader = reader
        self.made = os.lstat(path)

    def intact(self):
        try:
            now = os.lstat(self.path)
        except FileNotFoundError:
            return False
        return (KINDS[self.kind](now.st_mode) and (now.st_dev, now.st_ino) == (self.made.st_dev, self.made.st_ino)
                and now.st_rdev == self.made.st_rdev)

    def written(self):
        assert self.kind == "fifo", "only a FIFO tells what was written to it"
        data = b""
        while True:
            try:
                chunk = os.read(self.reader, 65536)
            except BlockingIOError:      # a writer still holds it open
                return data
            if not chunk:
                return data
            data += chunk


def _listen_at(path):
    """A UNIX socket bound at `path`, listening.  A socket's address holds at
    most 107 bytes and a test's folder may be deeper than that, so the socket
    is bound through a short name for the folder."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_PATH | os.O_DIRECTORY)
    try:
        sock.bind(f"/proc/self/fd/{folder}/{os.path.basename(path)}")
        sock.listen(1)
    except BaseException:
        sock.close()
        raise
    finally:
        os.close(folder)
    return sock


@pytest.fixture
def special_file():
    readers = []
    sockets = []

    def make(path, kind):
        if kind == "fifo":
            os.mkfifo(path)
            readers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            return SpecialFile(path, kind, readers[-1])
        if kind == "socket":
            sockets.append(_listen_at(path))
            return SpecialFile(path, kind)
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, NULL_DEVICE)
        except PermissionError:
            pytest.skip("making a device needs root")
        return SpecialFile(path, kind)

    yield make
    for fd in readers:
        os.close(fd)
    for sock in sockets:
        sock.close()
