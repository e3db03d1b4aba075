"""Configuration files a careless or hostile user may give: each ends with
exit status 1 and exactly one "Error: " line, in check mode and in run mode,
without hanging; a long single-line list is read in linear time.

Usage: config_hostile_test.py CLIENT SOURCE_DIR
"""
import os
import socket
import sys
import resource
import unittest

from velt_run import BUILD_LINE, TempDirTest, run

BINARY = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)

BASE = ('mixed_listen = "127.0.0.1:0"\n\n[[upstreams]]\nid = "up"\nserver = "127.0.0.1:9"\nsni = "s"\n'
        'uuid = "00112233-4455-6677-8899-aabbccddeeff"\n')
ROUTING = BASE + '\n[routing]\ndefault_action = { kind = "direct" }\n'
# Processor seconds, far above what a release build takes (well under a
# second for each of these); what it catches is a read in quadratic time.
# A hang ends at the run's own time limit.
LIMIT = 20.0


class ConfigHostile(TempDirTest):
    dir_prefix = "velt-config-"

    def run_measured(self, args):
        """Runs the client; its status, output and the processor time it took."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        rc, out, err = run(BINARY, args, cwd=self.dir)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        spent = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        return rc, out, err, spent

    def expect_one_error(self, path, needle=None, modes=("check", "run")):
        for mode in modes:
            args = ["check", "--config", path] if mode == "check" else ["--config", path]
            with self.subTest(mode=mode):
                rc, out, err, spent = self.run_measured(args)
                self.assertEqual(rc, 1, err[-500:])
                # Run mode may print its summary before the rules are built.
                self.assertTrue(out.startswith(BUILD_LINE), out)
                self.assertNotIn("listening on", out)
                lines = err.splitlines()
                self.assertEqual(len([l for l in lines if l.startswith("Error: ")]), 1, err[-500:])
                self.assertTrue(lines and lines[-1].startswith("Error: "), err[-500:])
                if needle:
                    self.assertIn(needle, err)
                self.assertLess(spent, LIMIT)

    def test_file_table(self):
        with open(os.path.join(self.dir, "ok.txt"), "w") as f:
            f.write("example.com\n")
        with open(os.path.join(self.dir, "ok.hashes"), "wb") as f:
            f.write(b"")
        cases = [
            ("deep dotted key", "x" + ".x" * 9999 + " = 1\n", "nesting deeper than"),
            ("deeper than the reader's own limit", "x" + ".x" * 60000 + " = 1\n", "nesting deeper than"),
            ("deep header", BASE + "[routing" + ".a" * 10000 + "]\n", "nesting deeper than"),
            ("deep arrays", "a = " + "[" * 5000 + "]" * 5000 + "\n", "nesting deeper than"),
            ("NUL in a geosite path", ROUTING + 'geosite_files = ["ok.txt\\u0000.bad"]\n', "NUL"),
            ("NUL in an adblock path", ROUTING + 'adblock_hash_files = ["ok.hashes\\u0000.bad"]\n', "NUL"),
            ("NUL in the geoip path", ROUTING + 'geoip_db_path = "ok.mmdb\\u0000.bad"\n', "NUL"),
            ("NUL in a CIDR", ROUTING + '\n[[routing.rules]]\n'
             'match_cidr = ["10.0.0.0\\u0000zz/8"]\naction = { kind = "block" }\n', None),
        ]
        for name, text, needle in cases:
            with self.subTest(name):
                self.expect_one_error(self.write(name.replace(" ", "_") + ".toml", text), needle)

    def test_what_is_not_a_regular_file_is_refused_at_once(self):
        fifo = os.path.join(self.dir, "fifo.toml")
        os.mkfifo(fifo)
        big = os.path.join(self.dir, "big.toml")
        with open(big, "wb") as f:
            f.truncate(16 * 1024 * 1024 + 1)
        for path, needle in ((fifo, "not a regular file"), ("/dev/zero", "not a regular file"),
                             (big, "larger than the limit")):
            with self.subTest(path):
                self.expect_one_error(path, needle)

    def test_long_line_is_read_in_linear_time(self):
        # The processor time the check takes for a list of n names and of
        # 8n: linear reading grows it at most 8 times (about 3 here, the
        # start-up cost being in both), quadratic reading up to 64 times;
        # a read quadratic enough to take seconds for 8n fails the bound of
        # 12, a worse one also the run's time limit. Processor time, unlike
        # the wall clock, does not grow when the machine is busy.
        spent = {}
        for count in (5000, 40000):
            names = ", ".join(f'"game{i}.exe"' for i in range(count))
            path = self.write(f"long{count}.toml", f"turboplay_process_names = [{names}]\n" + BASE)
            rc, out, err, spent[count] = self.run_measured(["check", "--config", path])
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(out, BUILD_LINE + f"velt-client toml config check ok: {path}\n")
        growth = spent[40000] / max(spent[5000], 0.001)
        self.assertLess(growth, 12, f"processor time {spent}")

    def test_check_config_word_that_is_not_utf8_is_not_matched(self):
        # Run mode is told apart from check mode by a port that is taken: run
        # mode fails to bind it, check mode would accept the file.
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        try:
            port = busy.getsockname()[1]
            path = self.write("busy.toml", BASE.replace("127.0.0.1:0", f"127.0.0.1:{port}"))
            rc, out, err = run(BINARY, [os.fsdecode(b"--check-config=\xff.toml"), "--config", path], cwd=self.dir)
            self.assertEqual(rc, 1, err)
            self.assertNotIn("config check ok", out)
            self.assertIn("Address already in use", err)
        finally:
            busy.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
