"""Exit status, stdout and stderr of the client for files it cannot use."""
import os
import sys
import unittest

from velt_run import BUILD_LINE, TempDirTest, run

BINARY = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)

UPSTREAM = ('[[upstreams]]\nid = "a"\nserver = "127.0.0.1:8443"\nsni = "s"\n'
            'uuid = "00112233445566778899aabbccddeeff"\n')


class ClientErrors(TempDirTest):
    dir_prefix = "velt-errors-"

    def expect(self, args, stderr, stdout=BUILD_LINE, rc=1, cwd=None, prefix=()):
        got_rc, got_out, got_err = run(BINARY, args, cwd=cwd, prefix=prefix)
        self.assertEqual(got_err, stderr)
        self.assertEqual(got_out, stdout)
        self.assertEqual(got_rc, rc)

    def test_missing_file(self):
        self.expect(["check", "--config", os.path.join(self.dir, "none.toml")],
                    'Error: Os { code: 2, kind: NotFound, message: "No such file or directory" }\n')

    def test_missing_default_file(self):
        self.expect(["check"],
                    'Error: Os { code: 2, kind: NotFound, message: "No such file or directory" }\n',
                    cwd=self.dir)

    def test_empty_path(self):
        self.expect(["--config="],
                    'Error: Os { code: 2, kind: NotFound, message: "No such file or directory" }\n')

    def test_directory(self):
        self.expect(["--check-config", self.dir],
                    'Error: Os { code: 21, kind: Uncategorized, message: "Is a directory" }\n')

    def test_unreadable_file(self):
        path = self.write("locked.toml", UPSTREAM)
        os.chmod(path, 0)
        prefix = ()
        if os.geteuid() == 0:
            # root reads any file; drop to an unprivileged user for this run
            os.chmod(self.dir, 0o755)
            prefix = ("setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups")
        self.expect(["check", "--config", path],
                    'Error: Os { code: 13, kind: PermissionDenied, message: "Permission denied" }\n',
                    prefix=prefix)

    def test_not_utf8(self):
        path = self.write("bad.toml", b'sni = "\xff"\n')
        self.expect(["--check-config", path],
                    'Error: Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }\n')

    def test_reader_error_span_slices_the_fault(self):
        data = '\ufeffsni = "é€"\r\n[routing]\r\ndefault_action = { upstream = "ü", kind = 7 }\r\n'
        raw = data.encode("utf-8")
        path = self.write("reader.toml", raw)
        rc, out, err = run(BINARY, ["--check-config", path])
        self.assertEqual((rc, out), (1, BUILD_LINE))
        prefix = ('Error: Error { message: "invalid type: integer `7`, expected a string", '
                  'input: "<configuration text omitted>", keys: ["routing", "default_action", '
                  '"kind"], span: Some(')
        self.assertTrue(err.startswith(prefix), err)
        self.assertTrue(err.endswith(") }\n"), err)
        start, end = (int(x) for x in err[len(prefix):-4].split(".."))
        self.assertEqual(raw[start:end], b"7")

    def test_unknown_field_span(self):
        raw = "mixed_listen = \"127.0.0.1:1\"\n[dns]\nfake_ip_ttl = 5\n".encode()
        path = self.write("unknown.toml", raw)
        rc, _, err = run(BINARY, ["--config", path])
        self.assertEqual(rc, 1)
        self.assertIn('message: "unknown field `fake_ip_ttl`, expected one of `listen`, ', err)
        self.assertIn('keys: ["dns"], span: Some(35..46) }', err)
        self.assertEqual(raw[35:46], b"fake_ip_ttl")

    def test_toml_syntax_error(self):
        path = self.write("twice.toml", "a = 1\na = 2\n")
        rc, out, err = run(BINARY, ["check", "--config", path])
        self.assertEqual((rc, out), (1, BUILD_LINE))
        self.assertTrue(err.startswith("Error: Error { message: "), err)
        self.assertIn('input: "<configuration text omitted>", keys: [], span: Some(', err)
        self.assertEqual(err.count("\n"), 1)

    def test_validation_error_with_warnings_first(self):
        path = self.write("legacy.toml", 'server = "127.0.0.1"\nsni = "s"\nuuid = "u"\n' + UPSTREAM)
        self.expect(["check", "--config", path],
                    "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered "
                    "into an implicit upstream `default`.  Migrate to the [[upstreams]] array.\n"
                    'Error: "config: more than one upstream configured but `default_upstream` is '
                    'not set.  Pick one of: [\\"default\\", \\"a\\"]"\n')

    def test_escaped_ids_and_unescaped_dash(self):
        path = self.write("ids.toml", UPSTREAM.replace('"a"', "'x\"y'") + UPSTREAM)
        self.expect(["check", "--config", path],
                    'Error: "config: more than one upstream configured but `default_upstream` is '
                    'not set.  Pick one of: [\\"x\\\\\\"y\\", \\"a\\"]"\n')
        path = self.write("dash.toml", 'server = "x"\nsni = "s"\nuuid = "u"\n'
                          + UPSTREAM.replace('"a"', '"default"'))
        rc, _, err = run(BINARY, ["check", "--config", path])
        self.assertEqual(rc, 1)
        self.assertTrue(err.endswith("declared in [[upstreams]] \u2014 drop the legacy fields\"\n"), err)

    def test_rule_engine_error(self):
        path = self.write("rules.toml", UPSTREAM + '[routing]\ndefault_action = ["proxy", "zz"]\n')
        self.expect(["check", "--config", path], 'Error: "routing: unknown upstream `zz`"\n')
        path = self.write("geosite.toml", UPSTREAM + '[routing]\ndefault_action = ["direct"]\n'
                          'geosite_files = ["' + os.path.join(self.dir, "none.txt") + '"]\n')
        rc, out, err = run(BINARY, ["check", "--config", path])
        self.assertEqual((rc, out), (1, BUILD_LINE))
        self.assertTrue(err.startswith('Error: "routing: '), err)
        self.assertEqual(err.count("\n"), 1)

    def test_json_reader_error(self):
        path = self.write("x.json", '{"version": 256}')
        self.expect(["--check-config=" + path],
                    'Error: Error("invalid value: integer `256`, expected u8", line: 1, column: 15)\n')

    def test_json_check_failure(self):
        with open(os.path.join(SOURCE_DIR, "deploy", "examples", "native.json")) as f:
            text = f.read().replace('"velt"', '"VELT"')
        path = self.write("transport.json", text)
        self.expect(["--check-config", path],
                    'Error: Custom { kind: InvalidData, error: "server.transport must be `velt`" }\n')

    def test_run_mode_reports_validation_errors(self):
        path = self.write("pool.toml", "pool_max_size = 0\n" + UPSTREAM)
        self.expect(["--config", path], 'Error: "pool_max_size must be >= 1"\n')


if __name__ == "__main__":
    unittest.main()
