# Sourced by the run-*.sh scripts. kavlin_bench_build <target> installs what is
# missing and builds one benchmark optimised and without sanitizers in
# build/bench (or $KAVLIN_BENCH_DIR); it sets $root and $build.
kavlin_bench_build() {
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  . "$root/scripts/packages.sh"
  kavlin_install_packages
  build="${KAVLIN_BENCH_DIR:-$root/build/bench}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVLIN_SANITIZE=OFF -DKAVLIN_BENCH=ON \
    -DKAVLIN_TESTS=OFF -DKAVLIN_UNITY=ON >/dev/null
  cmake --build "$build" --target "$1"
}
