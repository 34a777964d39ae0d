# Debian packages that the project's commands need, installed only when missing.
# Sourced by run-tests and run-example: quv_require_packages PACKAGE...

quv_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

quv_require_packages() {
  local missing=() package
  for package in "$@"; do
    if [ "$package" = "wine32:i386" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      quv_as_root dpkg --add-architecture i386
    fi
    # Node.js of another source (which brings its own npm) serves the tests as Debian's does.
    if { [ "$package" = nodejs ] && command -v node >/dev/null; } ||
      { [ "$package" = npm ] && command -v npm >/dev/null; }; then
      continue
    fi
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  # tshark's package asks whether users may capture without root: they may not.
  if [[ " ${missing[*]} " == *" tshark "* ]]; then
    echo "wireshark-common wireshark-common/install-setuid boolean false" |
      quv_as_root debconf-set-selections
  fi
  quv_as_root apt-get update -q
  DEBIAN_FRONTEND=noninteractive quv_as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# quv-fmu unpacks FMUs with libzip and reads their descriptions with pugixml; quv-run reads
# scenarios with toml++ and builds dygraphs (libjs-dygraphs) into its live page; both write or
# read JSON with nlohmann-json.
QUV_BUILD_PACKAGES=(cmake ninja-build make g++ pkg-config libgtest-dev googletest libzip-dev
  libpugixml-dev nlohmann-json3-dev zip libtomlplusplus-dev libjs-dygraphs)
# The Windows build's pugixml and libzip come from Debian's source packages (dpkg-dev unpacks
# them, the archive keyring checks their index), with Debian's cross zlib
# (scripts/build-win32-deps).
QUV_WINDOWS_PACKAGES=(g++-mingw-w64-i686-posix libz-mingw-w64-dev dpkg-dev debian-archive-keyring
  wine wine32:i386)
# chromium, nodejs and npm: the headless browser that loads quv-run's live page in its test,
# driven by Playwright (installed from the npm registry by the test, at its lock file's version).
QUV_TEST_PACKAGES=("${QUV_BUILD_PACKAGES[@]}" clang clang-format libclang-rt-14-dev
  libbenchmark-dev "${QUV_WINDOWS_PACKAGES[@]}" xvfb tshark gnuplot-nox
  file unzip python3 python3-pytest python3-setuptools python3-venv doxygen nftables iproute2
  valgrind chromium nodejs npm)
# scripts/bench: the benchmarks, strace and valgrind for their system calls and instructions,
# the Windows build under Wine, Python 3 for the FMU benchmarks' harness.
QUV_BENCH_PACKAGES=("${QUV_BUILD_PACKAGES[@]}" libbenchmark-dev strace valgrind util-linux python3
  "${QUV_WINDOWS_PACKAGES[@]}")
# The Python example runs on the system's Python 3 with nothing else installed.
QUV_PYTHON_PACKAGES=(python3)
