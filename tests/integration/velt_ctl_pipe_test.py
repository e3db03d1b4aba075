"""scripts/velt-ctl's wait for a Windows pipe instance, through its opening
step with a scripted system: every instance busy (WaitNamedPipe is asked to
wait, bounded by what is left of the deadline), the pipe not there yet
between two server instances, a deadline that runs out, and an error that is
not waited on.

Usage: velt_ctl_pipe_test.py SOURCE_DIR
"""
import importlib.machinery
import importlib.util
import os
import sys
import unittest

SOURCE_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
loader = importlib.machinery.SourceFileLoader("velt_ctl", os.path.join(SOURCE_DIR, "scripts", "velt-ctl"))
module_plan = importlib.util.spec_from_loader("velt_ctl", loader)
velt_ctl = importlib.util.module_from_spec(module_plan)
loader.exec_module(velt_ctl)


def win_error(code):
    e = OSError(22, "pipe error")
    e.winerror = code
    return e


class ScriptedSystem:
    """A manual clock; `opens` answers each open attempt in turn (an error
    code to raise, or None to succeed)."""

    def __init__(self, opens, wait_takes=0.0):
        self.now = 100.0
        self.opens = list(opens)
        self.waits = []
        self.sleeps = []
        self.wait_takes = wait_takes

    def clock(self):
        return self.now

    def opener(self, name):
        code = self.opens.pop(0)
        if code is not None:
            raise win_error(code)
        return f"handle of {name}"

    def wait_named_pipe(self, name, ms):
        self.waits.append(ms)
        self.now += min(self.wait_takes, ms / 1000)
        return 1

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds

    def open(self, deadline):
        return velt_ctl.open_pipe(r"\\.\pipe\tidewater-ctl", deadline, self.opener, self.wait_named_pipe,
                                  self.clock, self.sleep)


class OpenPipe(unittest.TestCase):
    def test_busy_instances_are_waited_for_within_the_deadline(self):
        system = ScriptedSystem([velt_ctl.ERROR_PIPE_BUSY, velt_ctl.ERROR_PIPE_BUSY, None], wait_takes=2.0)
        self.assertEqual(system.open(110.0), r"handle of \\.\pipe\tidewater-ctl")
        self.assertEqual(system.waits, [10000, 8000])  # each bounded by what is left

    def test_a_pipe_not_there_yet_is_tried_again_after_a_pause(self):
        system = ScriptedSystem([velt_ctl.ERROR_FILE_NOT_FOUND, None])
        self.assertEqual(system.open(110.0), r"handle of \\.\pipe\tidewater-ctl")
        self.assertEqual(system.sleeps, [0.1])
        self.assertEqual(system.waits, [])

    def test_the_deadline_ends_the_wait(self):
        system = ScriptedSystem([velt_ctl.ERROR_PIPE_BUSY] * 100, wait_takes=4.0)
        with self.assertRaises(velt_ctl.Failure) as caught:
            system.open(110.0)
        self.assertIn("no free pipe instance within", str(caught.exception))
        self.assertEqual(system.waits, [10000, 6000, 2000])

    def test_other_errors_are_not_waited_on(self):
        system = ScriptedSystem([5])  # access denied
        with self.assertRaises(OSError) as caught:
            system.open(110.0)
        self.assertEqual(caught.exception.winerror, 5)
        self.assertEqual(system.waits + system.sleeps, [])


if __name__ == "__main__":
    unittest.main()
