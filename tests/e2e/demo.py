"""The downloader at work: a sample full client on a loopback file server, a
micro client that fetches all of it with `xdl run`, and a check of every
file with `xdl pack verify`."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import e2elib


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--files", type=int, default=300, help="files of the sample client")
    parser.add_argument("--server", choices=["auto", "nginx", "python"], default="auto")
    parser.add_argument("--keep", action="store_true", help="keep the demo folder")
    parser.add_argument("--timeout", type=int, default=300)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="qzdl-demo-")
    full = os.path.join(work, "full client")
    micro = os.path.join(work, "micro client")
    servers = []
    try:
        paths = e2elib.make_full_client(full, args.files)
        total = sum(os.path.getsize(os.path.join(full, p)) for p in paths)
        print("demo: sample full client: %d files, %.1f MiB, in %s" % (len(paths), total / 1048576.0, full))

        if args.server == "nginx" or (args.server == "auto" and shutil.which("nginx")):
            file_server, kind = e2elib.Nginx(full, work), "nginx"
        else:
            file_server, kind = e2elib.PythonFileServer(full), "python3 http.server"
        servers.append(file_server)
        reports = e2elib.ReportReceiver()
        servers.append(reports)
        print("demo: file server (%s) on 127.0.0.1:%d, report receiver on 127.0.0.1:%d"
              % (kind, file_server.port, reports.port))

        e2elib.make_micro_client(micro, full, file_server.port, reports.port)
        index_copy = os.path.join(work, "package_net.idx")
        shutil.copyfile(os.path.join(micro, "package_net.idx"), index_copy)
        print("demo: micro client in %s (index built with `xdl index build`)" % micro)
        print("demo: xdl run")

        started = time.time()
        usage_before = os.times()
        status = subprocess.call([e2elib.xdl_path(), "run", "--timeout", str(args.timeout),
                                  "--read", paths[0], "--read", paths[-1]], cwd=micro,
                                 env=dict(os.environ, QZ_LOG_FILE=os.path.join(work, "downloader.log")))
        usage_after = os.times()
        elapsed = time.time() - started
        cpu = (usage_after.children_user - usage_before.children_user
               + usage_after.children_system - usage_before.children_system)
        if status != 0:
            print("demo: xdl run ended with status %d (log: %s)" % (status, os.path.join(work, "downloader.log")))
            args.keep = True
            return 1

        checked, ok, missing, outdated, corrupt, _ = e2elib.verify_package(micro, index_copy)
        marker = open(os.path.join(micro, "miniclient.ini"), "rb").read()
        print("")
        print("summary:")
        print("  files verified by `xdl pack verify`: %d of %d ok (%d missing, %d outdated, %d corrupt)"
              % (ok, checked, missing, outdated, corrupt))
        print("  downloaded %.1f MiB in %.1f s, %.2f s of processor time" % (total / 1048576.0, elapsed, cpu))
        print("  index file removed: %s; miniclient.ini: %r" %
              ("yes" if not os.path.exists(os.path.join(micro, "package_net.idx")) else "NO", marker))
        print("  error reports received: %d" % len(reports.reports()))
        return 0 if ok == checked == len(paths) else 1
    finally:
        for server in servers:
            server.stop()
        if args.keep:
            print("demo: kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
