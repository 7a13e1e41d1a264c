#!/usr/bin/python3
"""Runs the peer scripts of this folder as forks of one Python process, so a
test that starts a peer for each case pays Python's start and its imports
once, not per case.

    peer_launcher.py MODULE...

Standard input is a Unix SOCK_SEQPACKET socket of the test. The MODULEs are
imported once (one that is missing is left to the script to report). Each
message is a request, its fields separated by NUL bytes:
    run SCRIPT ARG...   with two descriptors attached: the standard input,
                        and the standard output and error, of a forked
                        child that runs SCRIPT with ARGs as its own process
                        would. Answered "pid N".
    kill PID            kills that child and reaps it before the answer
                        "killed": its sockets are closed once the test has
                        read it.
A closed socket (the test ended) kills the children still running and ends
the launcher."""
import importlib
import os
import runpy
import signal
import socket
import sys
import traceback


def child(script, args, fds):
    # Whatever happens, the fork never returns into the launcher's loop.
    try:
        run(script, args, fds)
    finally:
        os._exit(1)


def run(script, args, fds):
    os.dup2(fds[0], 0)
    os.dup2(fds[1], 1)
    os.dup2(fds[1], 2)
    for fd in fds:
        if fd > 2:
            os.close(fd)
    sys.stdin = open(0, "r", closefd=False)
    sys.stdout = open(1, "w", buffering=1, closefd=False)
    sys.stderr = open(2, "w", buffering=1, closefd=False)
    sys.argv = [script] + args
    sys.path[0] = os.path.dirname(script)
    code = 0
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as e:
        if isinstance(e.code, int):
            code = e.code
        elif e.code is not None:
            sys.stderr.write("%s\n" % e.code)
            code = 1
    except BaseException:
        traceback.print_exc()
        code = 1
    for f in (sys.stdout, sys.stderr):
        try:
            f.flush()
        except OSError:
            pass
    os._exit(code)


def main():
    for name in sys.argv[1:]:
        try:
            importlib.import_module(name)
        except ImportError:
            pass
    control = socket.socket(fileno=os.dup(0))
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    children = set()
    while True:
        try:
            msg, fds, _, _ = socket.recv_fds(control, 1 << 20, 2)
        except OSError:
            break
        if not msg:
            break
        # Children that ended by themselves; one not yet reaped keeps its
        # number, so a kill never reaches another process.
        for pid in list(children):
            if os.waitpid(pid, os.WNOHANG)[0]:
                children.discard(pid)
        fields = [os.fsdecode(f) for f in msg.split(b"\0")]
        if fields[0] == "run" and len(fds) == 2:
            pid = os.fork()
            if pid == 0:
                control.close()
                child(fields[1], fields[2:], fds)
            for fd in fds:
                os.close(fd)
            children.add(pid)
            control.send(b"pid %d" % pid)
        elif fields[0] == "kill":
            pid = int(fields[1])
            if pid in children:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                children.discard(pid)
            control.send(b"killed")
        else:
            for fd in fds:
                os.close(fd)
            control.send(b"error unknown request")
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass


main()
