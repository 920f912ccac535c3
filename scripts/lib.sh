# Shared by the scripts: paths and the package installer.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# QZ_JOBS caps the parallel jobs (a shared machine).
JOBS="${QZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Installs, with apt-get, every package of the given list files that is
# missing.
qz_install_packages() {
  local pkgs missing=() p
  pkgs=$(sed 's/#.*//' "$@" | xargs)
  for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures and builds one tree: qz_build DIR [cmake args...]
qz_build() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$ROOT/$dir" "$@" >/dev/null
  cmake --build "$ROOT/$dir" -j "$JOBS"
}

# Checks the demangled names of a downloader library's exports (one a line,
# on stdin): every function of the game's table and XDownloader's members,
# with the wide character type of the build, and no other class of ours.
# qz_check_exports LABEL WIDE_TYPE < names; prints what is wrong, returns 1.
qz_check_exports() {
  local label="$1" w="$2" exported name failed=0 leaked
  exported="$(cat)"
  local expected=(
    "MiniClientSetup()"
    "MiniClientClear()"
    "IsMiniClient()"
    "IsMiniClientDownloadComplete()"
    "CreateRemoteFileReader($w const*)"
    "PreloadFile($w const*)"
    "ClearPreloadList()"
    "IsPreloadListEmpty()"
    "ExcludeFile($w const*)"
    "ClearExcludedList()"
    "TraverseRemoteDir($w const*, int (*)($w const*, $w const*, void*), void*, int)"
    "GetDownloadSpeed()"
    "SetMaxDownloadSpeed(unsigned int)"
    "XDownloader::XDownloader()"
    "XDownloader::~XDownloader()"
    "XDownloader::operator=(XDownloader const&)"
    "XDownloader::Setup()"
    "XDownloader::Clear()"
  )
  for name in "${expected[@]}"; do
    if ! grep -Fxq -- "$name" <<<"$exported"; then
      echo "$label: not exported: $name" >&2
      failed=1
    fi
  done
  # Only XDownloader of the library's classes crosses the boundary.
  leaked="$(grep -E '^X[A-Za-z]+::' <<<"$exported" | grep -v '^XDownloader::' || true)"
  if [ -n "$leaked" ]; then
    echo "$label: exported by mistake:" >&2
    echo "$leaked" >&2
    failed=1
  fi
  [ "$failed" -eq 0 ] && echo "$label: all ${#expected[@]} exports present"
  return "$failed"
}

# Compares two sets of names (one a line): qz_check_names LABEL EXPECTED
# ACTUAL; prints what is missing and what is there by mistake, returns 1.
qz_check_names() {
  local label="$1" missing extra
  missing="$(comm -23 <(sort -u <<<"$2") <(sort -u <<<"$3"))"
  extra="$(comm -13 <(sort -u <<<"$2") <(sort -u <<<"$3"))"
  if [ -n "$missing" ] || [ -n "$extra" ]; then
    [ -z "$missing" ] || { echo "$label: missing:" >&2; echo "$missing" >&2; }
    [ -z "$extra" ] || { echo "$label: not in the header:" >&2; echo "$extra" >&2; }
    return 1
  fi
  echo "$label: all $(grep -c . <<<"$2") present"
}
