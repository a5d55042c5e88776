#!/usr/bin/python3
"""The measuring part of scripts/lib/drive-orlune.py on a clock of its own:
`--minutes N` gives N readings of the RSS, one per minute, the last at the end."""
import importlib.machinery
import os
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The driver's file name has a dash: loaded from its path, not imported by name.
loader = importlib.machinery.SourceFileLoader(
    "drive_orlune", os.path.join(HERE, "..", "..", "scripts", "lib", "drive-orlune.py"))
drive = types.ModuleType(loader.name)
loader.exec_module(drive)


class FakeClock:
    def __init__(self, start, step_cost=0.0):
        self.now = start
        self.step_cost = step_cost  # time one sample takes (reading /proc, walking the tree)

    def clock(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds

    def rss(self):
        self.now += self.step_cost
        return int(self.now * 10)


class SampleRss(unittest.TestCase):
    def test_one_reading_per_minute_the_last_at_the_end(self):
        for minutes, cost, readings in [(1, 0.0, 1), (2, 0.0, 2), (5, 0.0, 5), (3, 0.37, 3), (2.5, 0.0, 2),
                                        (0.5, 0.0, 0)]:
            with self.subTest(minutes=minutes, cost=cost):
                c = FakeClock(1000.0, cost)
                started = c.now - 4.0  # Start was pressed before the first image
                peak, per_minute = drive.sample_rss(started, minutes, c.clock, c.sleep, c.rss)
                self.assertEqual(len(per_minute), readings)
                self.assertGreaterEqual(c.now, started + minutes * 60)
                self.assertLess(c.now, started + minutes * 60 + 1 + cost)
                self.assertEqual(peak, max([peak] + per_minute))
                self.assertEqual(per_minute, sorted(per_minute))

    def test_a_check_that_raises_ends_the_sampling(self):
        c = FakeClock(0.0)
        calls = []

        def check():
            calls.append(c.now)
            if len(calls) == 3:
                raise drive.DriveError("a box")

        with self.assertRaises(drive.DriveError):
            drive.sample_rss(0.0, 2, c.clock, c.sleep, c.rss, check)
        self.assertEqual(len(calls), 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
