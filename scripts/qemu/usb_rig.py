#!/usr/bin/env python3
"""The host side of the USB stage's guest (scripts/qemu/test-usb.sh): its console, its USB plugs.

Connects to QEMU's sockets as they appear: the guest console (kept in a log file), QEMU's
monitor (QMP) and the host end of each emulated FTDI adapter this script plays itself. The guest
asks for plugs and pulls with console lines:

    corvane-usb: plug ROLE       device_add of a usb-serial adapter on ROLE's chardev
    corvane-usb: pull ROLE       device_del of the adapter plugged for ROLE

ROLE is the chardev's id. An adapter's serial number is its role, so the guest can tell the
adapters apart in sysfs. Roles:

    ftdi-answer   its host end is corvane-sim --attach (started by test-usb.sh): it answers
    ftdi-answer2  the same, a second one: two identical answering adapters
    ftdi-hangup   its host end is this script: silent, and pulled out as soon as it hears a
                  byte, so that the adapter goes away while the detector waits for its answer
    ftdi-silent   its host end is this script: it takes every byte and never answers

Runs until QEMU closes the console.
"""
import argparse
import json
import os
import selectors
import socket
import sys
import time


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock


class Monitor:
    """QEMU's monitor over QMP: human monitor commands, answers and events read past."""

    def __init__(self, sock):
        self.file = sock.makefile("rw", encoding="utf-8", newline="\n")
        self._read_reply()  # the greeting
        self._send({"execute": "qmp_capabilities"})
        self._read_reply()

    def _send(self, message):
        self.file.write(json.dumps(message) + "\n")
        self.file.flush()

    def _read_reply(self):
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("QMP closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, text, quiet=False):
        """Runs text; returns what the monitor said (empty when all went well)."""
        self._send({"execute": "human-monitor-command", "arguments": {"command-line": text}})
        reply = self._read_reply()
        said = str(reply.get("error", reply.get("return", "")))
        if said and not quiet:
            print(f"usb_rig: {text}: {said}", file=sys.stderr, flush=True)
        return said


class Rig:
    def __init__(self, args):
        self.args = args
        self.monitor = None
        self.plugged = {}  # role: the QEMU id of its adapter while one is plugged
        self.plugs = 0

    def plug(self, role):
        if role in self.plugged:
            return
        self.plugs += 1
        device = f"{role}-{self.plugs}"
        command = f"device_add usb-serial,chardev={role},id={device},bus=xhci.0,serial={role}"
        # The guest sees an adapter gone before QEMU has let go of its chardev: a plug right
        # after a pull of the same role is tried again for a moment.
        deadline = time.monotonic() + 5
        while "in use" in self.monitor.command(command, quiet=True):
            if time.monotonic() > deadline:
                self.monitor.command(command)
                break
            time.sleep(0.1)
        self.plugged[role] = device

    def pull(self, role):
        device = self.plugged.pop(role, None)
        if device is not None:
            self.monitor.command(f"device_del {device}")

    def on_console_line(self, line):
        words = line.strip().split()
        if len(words) == 3 and words[0] == "corvane-usb:":
            if words[1] == "plug":
                self.plug(words[2])
            elif words[1] == "pull":
                self.pull(words[2])

    def run(self):
        log = open(self.args.log, "wb")
        wanted = {"qmp": self.args.qmp, "console": self.args.console,
                  "ftdi-hangup": self.args.hangup, "ftdi-silent": self.args.silent}
        socks = {}
        deadline = time.monotonic() + 30
        # QEMU makes its sockets in the order of its command line and waits at the console's for
        # its far end: each is connected as soon as it is there.
        while len(socks) < len(wanted):
            for name, path in wanted.items():
                if name not in socks and os.path.exists(path):
                    try:
                        socks[name] = connect(path)
                    except OSError:
                        pass
            if time.monotonic() > deadline:
                sys.exit("usb_rig: QEMU offered no " + ", ".join(set(wanted) - set(socks)))
            time.sleep(0.02)
        self.monitor = Monitor(socks["qmp"])
        console = socks["console"]
        pending = b""
        selector = selectors.DefaultSelector()
        selector.register(console, selectors.EVENT_READ, "console")
        selector.register(socks["ftdi-hangup"], selectors.EVENT_READ, "hangup")
        selector.register(socks["ftdi-silent"], selectors.EVENT_READ, "silent")
        while True:
            for key, _ in selector.select():
                data = key.fileobj.recv(4096)
                if key.data == "silent":
                    if not data:
                        selector.unregister(key.fileobj)
                    continue
                if key.data == "hangup":
                    # A probe reached the adapter: it goes away before any answer could come.
                    if data and "ftdi-hangup" in self.plugged:
                        self.pull("ftdi-hangup")
                    if not data:
                        selector.unregister(key.fileobj)
                    continue
                if not data:
                    log.close()
                    return
                log.write(data)
                log.flush()
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    self.on_console_line(line.decode("utf-8", "replace"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qmp", required=True)
    parser.add_argument("--console", required=True)
    parser.add_argument("--hangup", required=True, help="ftdi-hangup's chardev socket")
    parser.add_argument("--silent", required=True, help="ftdi-silent's chardev socket")
    parser.add_argument("--log", required=True, help="where the console's output is kept")
    Rig(parser.parse_args()).run()


if __name__ == "__main__":
    main()
