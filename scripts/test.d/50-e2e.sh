#!/usr/bin/env bash
# End-to-end runs of `xdl run` against nginx on loopback and a small report
# receiver: completion, a kill and restart, a wrong CRC, a missing file, the
# rate limit and a full disk; then the same over https (a test CA, refused
# certificates and protocols). Uses the gcc tree that scripts/test built.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
qz_install_packages scripts/apt/base.list scripts/apt/http.list
[ -x build/bin/xdl ] || qz_build build -DQZ_WERROR=ON
cd tests/e2e
XDL="$ROOT/build/bin/xdl" timeout 600 python3 -m unittest -v test_e2e
XDL="$ROOT/build/bin/xdl" timeout 900 python3 -m unittest -v test_tls
