"""End-to-end runs of `xdl run` against nginx on loopback and a report
receiver. Each test makes its own full client, nginx and micro client in a
temporary folder."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import e2elib

DISK_FULL_TEXT = "你的磁盘不足,请清理磁盘空间并重新启动游戏！"


def encoded(path):
    """A file name as the reports carry it."""
    return urllib.parse.quote(path, safe="/!'()*-._").lower().replace("%2f", "/")


class XdlRun:
    """One `xdl run` in a folder: status, output, wall and processor time."""

    def __init__(self, micro, log, args=(), env=None, timeout=300):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.time()
        full_env = dict(os.environ)
        full_env["QZ_LOG_FILE"] = log
        if env:
            full_env.update(env)
        proc = subprocess.run([e2elib.xdl_path(), "run"] + list(args), cwd=micro, env=full_env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.elapsed = time.time() - started
        self.cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        self.status = proc.returncode
        self.stdout = proc.stdout.decode("utf-8", "replace")
        self.stderr = proc.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return "status %d after %.1f s\nstdout: %s\nstderr: %s" % (self.status, self.elapsed, self.stdout,
                                                                     self.stderr[-2000:])


class E2ETest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qzdl-e2e-")
        self.full = os.path.join(self.work, "full")
        self.micro = os.path.join(self.work, "micro")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, file_count, **client):
        """The full client, nginx, the receiver and a micro client."""
        self.paths = e2elib.make_full_client(self.full, file_count, **client)
        self.nginx = e2elib.Nginx(self.full, self.work)
        self.servers.append(self.nginx)
        self.receiver = e2elib.ReportReceiver()
        self.servers.append(self.receiver)
        e2elib.make_micro_client(self.micro, self.full, self.nginx.port, self.receiver.port)
        self.index = self.keep_index("index-1.idx")

    def run_xdl(self, args, env=None):
        self.runs = getattr(self, "runs", 0) + 1
        return XdlRun(self.micro, os.path.join(self.work, "run%d.log" % self.runs), args, env)

    def keep_index(self, name):
        path = os.path.join(self.work, name)
        shutil.copyfile(os.path.join(self.micro, "package_net.idx"), path)
        return path

    def assert_package_matches(self, index, paths):
        checked, ok, missing, outdated, corrupt, text = e2elib.verify_package(self.micro, index)
        self.assertEqual((ok, missing, outdated, corrupt), (len(paths), 0, 0, 0), text)
        listing = e2elib.package_listing(self.micro)
        for rel in paths:
            self.assertEqual(listing.get(rel), os.path.getsize(os.path.join(self.full, rel)), rel)

    def requests_of(self, rel, since=0):
        return [r for r in self.nginx.requests()[since:] if r[0] == e2elib.URL_PREFIX + rel]

    # ------------------------------------------------------------------ 1
    def test_fresh_client_completes_and_a_quick_second_run_keeps_everything(self):
        self.start(200, big_files=1)
        run = self.run_xdl(["--timeout", "240"])
        self.assertEqual(run.status, 0, run)
        print("\n[e2e] fresh client: %d files in %.1f s, %.2f s of processor time"
              % (len(self.paths), run.elapsed, run.cpu))

        self.assert_package_matches(self.index, self.paths)
        for rel in self.paths[:10] + self.paths[-1:]:
            with open(os.path.join(self.full, rel), "rb") as f:
                self.assertEqual(e2elib.package_file(self.micro, rel), f.read(), rel)
        self.assertFalse(os.path.exists(os.path.join(self.micro, "package_net.idx")))
        with open(os.path.join(self.micro, "miniclient.ini"), "rb") as f:
            self.assertEqual(f.read(), b";Keep me here.\n")
        self.assertEqual(len(self.receiver.reports()), 0)

        # A new version of a few files, and two more: a second download that
        # ends well within 30 s of its set-up.
        changed = self.paths[3:6]
        for rel in changed:
            e2elib.write_file(os.path.join(self.full, rel), b"second version of " + rel.encode())
        added = ["data/added one.dat", "新/added two.dat"]
        for rel in added:
            e2elib.write_file(os.path.join(self.full, rel), os.urandom(5000))
        e2elib.build_index(self.full, os.path.join(self.micro, "package_net.idx"))
        index2 = self.keep_index("index-2.idx")
        os.remove(os.path.join(self.micro, "miniclient.ini"))
        mark = len(self.nginx.requests())

        run = self.run_xdl(["--timeout", "60"])
        self.assertEqual(run.status, 0, run)
        self.assertLess(run.elapsed, 30, run)
        self.assert_package_matches(index2, self.paths + added)
        fetched = sorted(r[0] for r in self.nginx.requests()[mark:])
        self.assertEqual(fetched, sorted(e2elib.URL_PREFIX + rel for rel in changed + added))

    # ------------------------------------------------------------------ 2
    def test_killed_after_a_save_does_not_fetch_saved_files_again(self):
        self.start(80, big_files=0, size_range=(20000, 30000))
        proc = subprocess.Popen([e2elib.xdl_path(), "run", "--max-speed", "40000", "--timeout", "200"],
                                cwd=self.micro, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, QZ_LOG_FILE=os.path.join(self.work, "run1.log")))
        saved = {}
        try:
            # The first save comes about 31 s after set-up.
            deadline = time.time() + 60
            while time.time() < deadline and not saved:
                time.sleep(0.5)
                if os.path.exists(os.path.join(self.micro, "package.idx")):
                    try:
                        saved = e2elib.package_listing(self.micro)
                    except RuntimeError:
                        saved = {}
            self.assertIsNone(proc.poll(), "the throttled run ended too early")
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        self.assertTrue(saved, "no save within 60 s")
        self.assertLess(len(saved), len(self.paths))
        saved = e2elib.package_listing(self.micro)
        mark = len(self.nginx.requests())

        run = self.run_xdl(["--timeout", "120"])
        self.assertEqual(run.status, 0, run)
        self.assert_package_matches(self.index, self.paths)
        again = [r for r in self.nginx.requests()[mark:] if r[0][len(e2elib.URL_PREFIX):] in saved]
        self.assertEqual(again, [], "files saved before the kill were fetched again")
        fetched = [r[0] for r in self.nginx.requests()[mark:]]
        self.assertEqual(len(fetched), len(set(fetched)), "a file was fetched twice")

    # ------------------------------------------------------------------ 3
    def test_a_body_with_a_wrong_crc_is_reported_once_and_never_stored(self):
        self.start(30, big_files=0)
        bad = self.paths[7]
        size = os.path.getsize(os.path.join(self.full, bad))
        e2elib.write_file(os.path.join(self.full, bad), b"x" * size)

        run = self.run_xdl(["--timeout", "40"])
        self.assertEqual(run.status, 3, run)

        crc_reports = [r for r in self.receiver.reports() if "Reason:CRC" in r[1]]
        self.assertGreaterEqual(len(crc_reports), 1, self.receiver.reports())
        self.assertIn("FileName:" + encoded(bad) + "+Reason:CRC", crc_reports[0][1])
        if len(crc_reports) > 1:
            self.assertGreaterEqual(crc_reports[1][0] - crc_reports[0][0], 25, crc_reports)
        listing = e2elib.package_listing(self.micro)
        self.assertNotIn(bad, listing)
        for rel in self.paths:
            if rel != bad:
                self.assertEqual(listing.get(rel), os.path.getsize(os.path.join(self.full, rel)), rel)
        self.assertTrue(os.path.exists(os.path.join(self.micro, "package_net.idx")))
        self.assertFalse(os.path.exists(os.path.join(self.micro, "miniclient.ini")))

    # ------------------------------------------------------------------ 4
    def test_a_missing_file_is_requested_five_times_and_reported_once(self):
        self.start(20, big_files=0)
        gone = self.paths[4]
        os.remove(os.path.join(self.full, gone))

        run = self.run_xdl(["--timeout", "12"])
        self.assertEqual(run.status, 3, run)

        tries = self.requests_of(gone)
        self.assertEqual([r[1] for r in tries], [404] * 5)
        reports = self.receiver.reports()
        self.assertEqual(len(reports), 1, reports)
        self.assertTrue(reports[0][1].startswith(e2elib.REPORT_PATH + "?version=1.0.7&report_from=miniclient"
                                                 "&remark=HostIP:127.0.0.1+FileName:"), reports)
        self.assertTrue(reports[0][1].endswith("FileName:" + encoded(gone) + "+Reason:RespondCode%3a404"),
                        reports)

    # ------------------------------------------------------------------ 5
    def test_the_rate_limit_holds_the_average_rate(self):
        limit = 256 * 1024
        file_size = 16 * 1024
        # The big files keep the system's receive buffers full: a pass must
        # not take more than the window has left.
        self.start(32, big_files=2, size_range=(file_size, file_size))
        total = sum(os.path.getsize(os.path.join(self.full, p)) for p in self.paths)

        run = self.run_xdl(["--max-speed", str(limit), "--timeout", "120"])
        self.assertEqual(run.status, 0, run)
        rate = total / run.elapsed
        bound = limit * 1.1
        print("\n[e2e] rate limit %d B/s: %d bytes in %.1f s, %.0f B/s (bound %d)"
              % (limit, total, run.elapsed, rate, bound))
        self.assertLess(rate, bound)
        self.assert_package_matches(self.index, self.paths)

    # ------------------------------------------------------------------ 6
    def complete_then_grow(self, extra):
        """A complete first run, then files added for a second one."""
        self.start(20, big_files=0)
        run = self.run_xdl(["--timeout", "60"])
        self.assertEqual(run.status, 0, run)
        for rel, size in extra:
            e2elib.write_file(os.path.join(self.full, rel), os.urandom(size))
        e2elib.build_index(self.full, os.path.join(self.micro, "package_net.idx"))
        os.remove(os.path.join(self.micro, "miniclient.ini"))

    def assert_disk_full_run(self):
        run = self.run_xdl(["--timeout", "60"], env=getattr(self, "fault_env", None))
        self.assertEqual(run.status, 4, run)
        self.assertIn(DISK_FULL_TEXT, run.stderr, run)
        self.assertFalse(os.path.exists(os.path.join(self.micro, "miniclient.ini")))
        # The package still opens, with everything the first run saved.
        self.assert_package_matches(self.index, self.paths)

    def test_a_full_disk_by_the_fault_hook_stops_the_worker(self):
        self.complete_then_grow([("data/later.dat", 3000), ("data/later 2.dat", 3000)])
        self.fault_env = {"QZ_PACKAGE_FAULT": "write:28"}
        self.assert_disk_full_run()

    def test_a_full_tmpfs_stops_the_worker(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        mount_point = os.path.join(self.work, "small-disk")
        os.makedirs(mount_point)
        if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount_point],
                           stderr=subprocess.DEVNULL) != 0:
            self.skipTest("this machine does not allow mounting a tmpfs")
        try:
            self.micro = os.path.join(mount_point, "micro")
            self.complete_then_grow([("data/huge.pak", 6 * 1024 * 1024)])
            self.assert_disk_full_run()
        finally:
            subprocess.call(["umount", "-l", mount_point])


if __name__ == "__main__":
    unittest.main(verbosity=2)
