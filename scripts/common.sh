# Shared by ./scripts/run and ./scripts/test: install what the build needs, then configure and build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$ROOT/build"
CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Release)  # how BUILD_DIR is configured

PACKAGES=(
  build-essential cmake pkg-config dpkg-dev
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libexpat1-dev zlib1g-dev libjemalloc-dev libsqlite3-dev
  protobuf-compiler libprotobuf-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-prometheus-client
)

install_missing_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
  fi
}

# build [TARGET...]: configure (again, which is quick, so that a target added
# since the last build is known), then build the given targets (all when none).
build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" "${CMAKE_ARGS[@]}" >&2
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}" >&2
}

# quietly COMMAND...: runs the command with its output in $BUILD_DIR/quiet.log,
# which is shown only when the command fails.
quietly() {
  mkdir -p "$BUILD_DIR"
  local log="$BUILD_DIR/quiet.log"
  # Not in a condition, so that errexit still holds inside the command.
  set +e
  (set -e; "$@") >"$log" 2>&1
  local status=$?
  set -e
  if ((status != 0)); then
    cat "$log" >&2
    echo "failed: $*; its output is in $log" >&2
    exit "$status"
  fi
}
