#!/usr/bin/env bash
# The packages that cpack makes, checked as a user would meet them.
#
# usage: package_test.sh debian BUILD_DIR VERSION -- CHECK_PACKAGE_COMMAND...
#        package_test.sh windows-zip WINDOWS_BUILD_DIR VERSION [MINGW_CC]
#        package_test.sh systemd-unit BUILD_DIR
#        package_test.sh installed-programs BUILD_DIR VERSION
#
#   debian        the Debian package of BUILD_DIR: its files, exactly (the manual page when the
#                 tree has one), its control fields, and a C host built against the unpacked
#                 tree with find_package and with pkg-config (CHECK_PACKAGE_COMMAND, given
#                 PREFIX=...)
#   windows-zip   the ZIP of the Windows build: its files, and a host linked against the
#                 unpacked tree with pkg-config's flags by MINGW_CC when it is given
#   systemd-unit  the installed quv-registryd.service passes systemd-analyze verify without a
#                 word (skipped, status 77, where systemd-analyze is missing)
#   installed-programs  BUILD_DIR installed into a private prefix: each program there starts
#                 without help from the environment (its run path finds the libquv beside
#                 it), prints VERSION with --version, has its manual page installed and named
#                 by --help, and quv-run and quv-fmu run a scenario and an FMU from there
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
[ $# -ge 2 ] || { sed -n '4,7p' "$0" | sed 's/^# //' >&2; exit 2; }
scenario=$1 build_dir=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL ($scenario): $*" >&2; exit 1; }

# make_package BUILD_DIR: runs cpack there, into $work; prints the package's path.
make_package() {
  cpack --config "$1/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed in $1"; }
  find "$work" -maxdepth 1 -name 'quv*.deb' -o -maxdepth 1 -name 'quv*.zip'
}

# check_files LISTING EXPECTED: every expected path is listed, and nothing else is; EXPECTED
# holds one extended regular expression per line, each matching whole paths.
check_files() {
  local expected
  while IFS= read -r expected; do
    grep -qxE -- "$expected" "$1" || fail "the package lacks $expected"
  done <"$2"
  local unexpected
  unexpected=$(grep -vxE -f "$2" "$1")
  [ -z "$unexpected" ] || fail "the package holds files it should not: $unexpected"
}

# The public headers (some made from NAME.h.in) as patterns PREFIX/include/quv/NAME.
headers() {
  local header
  for header in "$source_dir"/include/quv/*.h "$source_dir"/include/quv/*.h.in; do
    [ -f "$header" ] && echo "$1/include/quv/$(basename "$header" .in)" | sed 's/\./\\./g'
  done
}

case "$scenario" in
  debian)
    version=$1
    shift 2  # VERSION --
    package=$(make_package "$build_dir")
    [ "$(basename "$package")" = "quv_${version}_amd64.deb" ] ||
      fail "cpack made '$package', not quv_${version}_amd64.deb"
    dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' >"$work/files"
    {
      echo "usr/bin/quv-registryd"
      echo "usr/bin/quv-fmu"
      echo "usr/bin/quv-run"
      headers usr
      echo "usr/lib/libquv\\.so"
      echo "usr/lib/libquv\\.so\\.${version%%.*}"
      echo "usr/lib/libquv\\.so\\.${version//./\\.}"
      echo "usr/lib/pkgconfig/quv\\.pc"
      echo "usr/lib/cmake/quv/quvConfig\\.cmake"
      echo "usr/lib/cmake/quv/quvConfigVersion\\.cmake"
      echo "usr/lib/cmake/quv/quvTargets\\.cmake"
      echo "usr/lib/cmake/quv/quvTargets-[a-z]+\\.cmake"
      echo "usr/lib/systemd/system/quv-registryd\\.service"
      echo "usr/share/quv/wireshark/quv\\.lua"
      [ ! -f "$source_dir/docs/man/quv-registryd.1" ] ||
        echo "usr/share/man/man1/quv-registryd\\.1(\\.gz)?"
      [ ! -f "$source_dir/docs/man/quv-fmu.1" ] || echo "usr/share/man/man1/quv-fmu\\.1(\\.gz)?"
      [ ! -f "$source_dir/docs/man/quv-run.1" ] || echo "usr/share/man/man1/quv-run\\.1(\\.gz)?"
    } >"$work/expected"
    check_files "$work/files" "$work/expected"
    [ "$(dpkg-deb -f "$package" Package)" = quv ] && [ "$(dpkg-deb -f "$package" Version)" = "$version" ] ||
      fail "the control fields name $(dpkg-deb -f "$package" Package Version | tr '\n' ' ')"
    dpkg-deb -f "$package" Depends | grep -q libc6 || fail "the package depends on no C library"
    dpkg-deb -x "$package" "$work/root" || fail "the package does not unpack"
    grep -qx "ExecStart=/usr/bin/quv-registryd --port 6723" \
      "$work/root/usr/lib/systemd/system/quv-registryd.service" ||
      fail "the unit does not start /usr/bin/quv-registryd"
    "$@" -DPREFIX="$work/root/usr" -DWORK_DIR="$work/hosts" -P "$here/check_package.cmake" ||
      fail "no host builds against the unpacked package"
    echo "$(basename "$package"): $(wc -l <"$work/files") files as expected; hosts built and ran"
    ;;

  windows-zip)
    version=$1 mingw_cc=${2:-}
    [ -f "$build_dir/CPackConfig.cmake" ] && [ -f "$build_dir/bin/quv.dll" ] ||
      fail "$build_dir holds no configured Windows build with quv.dll"
    package=$(make_package "$build_dir")
    top="quv-${version}-win32"
    [ "$(basename "$package")" = "$top.zip" ] || fail "cpack made '$package', not $top.zip"
    unzip -Z1 "$package" | grep -v '/$' >"$work/files"
    {
      echo "$top/bin/quv\\.dll"
      echo "$top/bin/quv-registryd\\.exe"
      echo "$top/bin/quv-fmu\\.exe"
      echo "$top/bin/quv-run\\.exe"
      echo "$top/lib/libquv\\.dll\\.a"
      headers "$top"
      echo "$top/lib/pkgconfig/quv\\.pc"
      echo "$top/lib/cmake/quv/quv(Config|ConfigVersion|Targets|Targets-[a-z]+)\\.cmake"
      echo "$top/share/quv/wireshark/quv\\.lua"
    } >"$work/expected"
    # Four files of the CMake package match one line.
    [ "$(grep -c '/lib/cmake/quv/' "$work/files")" -eq 4 ] ||
      fail "the CMake package is not whole: $(grep '/lib/cmake/' "$work/files")"
    check_files "$work/files" "$work/expected"
    if [ -n "$mingw_cc" ]; then
      unzip -q "$package" -d "$work/root" || fail "the ZIP does not unpack"
      flags=$(PKG_CONFIG_LIBDIR="$work/root/$top/lib/pkgconfig" pkg-config --cflags --libs quv) ||
        fail "pkg-config does not read the ZIP's quv.pc"
      # shellcheck disable=SC2086
      "$mingw_cc" -std=c99 "$here/host/host.c" -o "$work/host.exe" $flags ||
        fail "no Windows host links against the unpacked ZIP"
      echo "a Windows host linked against the ZIP's import library"
    fi
    echo "$(basename "$package"): $(wc -l <"$work/files") files as expected"
    ;;

  systemd-unit)
    command -v systemd-analyze >/dev/null ||
      { echo "systemd-analyze is missing: the unit is not verified"; exit 77; }
    cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null || fail "install failed"
    unit=$work/prefix/lib/systemd/system/quv-registryd.service
    [ -f "$unit" ] || fail "no unit was installed"
    grep -qx "ExecStart=$work/prefix/bin/quv-registryd --port 6723" "$unit" ||
      fail "the unit does not start the installed daemon: $(grep ExecStart "$unit")"
    grep -qx "DynamicUser=yes" "$unit" && grep -qx "Restart=on-failure" "$unit" ||
      fail "the unit does not run as a dynamic user restarted on failure"
    # The manual page is looked for only once it is installed on the machine.
    systemd-analyze verify --man=no "$unit" >"$work/verify" 2>&1
    status=$?
    [ "$status" -eq 0 ] && [ ! -s "$work/verify" ] ||
      fail "systemd-analyze verify (status $status): $(cat "$work/verify")"
    echo "quv-registryd.service verified"
    ;;

  installed-programs)
    version=$1
    prefix=$work/prefix
    cmake --install "$build_dir" --prefix "$prefix" >/dev/null || fail "install failed"
    # Nothing from the build or the environment may help an installed program find its library.
    installed() { env -u LD_LIBRARY_PATH "$prefix/bin/$@"; }
    for program in quv-registryd quv-fmu quv-run; do
      [ -x "$prefix/bin/$program" ] || fail "$program is not installed"
      runpath=$(readelf -d "$prefix/bin/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
      [ "$runpath" = "\$ORIGIN/../lib" ] || fail "$program's run path is '$runpath'"
      out=$(installed "$program" --version 2>&1) || fail "the installed $program --version: $out"
      [ "$out" = "$program (Quvarion) $version" ] || fail "$program --version says '$out'"
      page=$prefix/share/man/man1/$program.1
      [ -f "$page" ] || fail "no manual page $page"
      help=$(installed "$program" --help) && grep -qF "manual page $program(1)" <<<"$help" ||
        fail "$program --help does not name its manual page"
      if command -v man >/dev/null; then
        MANPATH=$prefix/share/man man -w "$program" | grep -qxF "$page" ||
          fail "man does not find $program in the prefix"
      fi
    done
    # A run from the prefix: a player alone, recorded. quv-run finds the installed quv-fmu
    # beside it, which describes an FMU of the build.
    printf 'time,level\n0,1\n0.5,2\n' >"$work/level.csv"
    printf '[run]\nstop = 1.0\nstep = 0.25\n\n[[component]]\nname = "player"\ncsv = "level.csv"\n' \
      >"$work/player.toml"
    installed quv-run "$work/player.toml" --out "$work/player.csv" --quiet ||
      fail "the installed quv-run could not run a scenario"
    [ "$(cat "$work/player.csv")" = "$(printf 'time,player.level\n0,1\n0.25,1\n0.5,2\n0.75,2\n1,2')" ] ||
      fail "the installed quv-run recorded: $(cat "$work/player.csv")"
    fmu=$build_dir/fmu/thermostat-fmi2.fmu
    if [ -f "$fmu" ]; then
      # The description is read whole before it is searched: grep -q leaving the pipe early
      # would make the program's next write fail.
      description=$(installed quv-fmu "$fmu" --describe) &&
        grep -q '"modelName": "Thermostat"' <<<"$description" ||
        fail "the installed quv-fmu could not describe $fmu"
    fi
    # The daemon from the prefix listens on a port of the system's choice and stops on SIGTERM.
    env -u LD_LIBRARY_PATH "$prefix/bin/quv-registryd" --address 127.0.0.1 --port 0 \
      >"$work/registryd.out" 2>&1 &
    registryd=$!
    for _ in $(seq 100); do
      grep -q '^quv-registryd listening on 127\.0\.0\.1:' "$work/registryd.out" && break
      kill -0 "$registryd" 2>/dev/null || break
      sleep 0.05
    done
    grep -q '^quv-registryd listening on ' "$work/registryd.out" ||
      { kill -KILL "$registryd" 2>/dev/null; fail "the installed quv-registryd: $(cat "$work/registryd.out")"; }
    kill -TERM "$registryd"
    wait "$registryd" || fail "the installed quv-registryd ended with status $? on SIGTERM"
    echo "quv-registryd, quv-fmu and quv-run run from $prefix, version $version, manual pages installed"
    ;;

  *)
    echo "package_test.sh: unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS ($scenario)"
