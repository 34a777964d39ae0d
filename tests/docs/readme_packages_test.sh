#!/usr/bin/env bash
# The README names the packages that scripts/packages.sh installs: the build packages as one
# list, and what the test command adds to them as another, each in the order of the script.
#
# usage: readme_packages_test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: readme_packages_test.sh SOURCE_DIR}
# shellcheck source=../../scripts/packages.sh
source "$source_dir/scripts/packages.sh"
readme=$(tr '\n' ' ' <"$source_dir/README.md" | tr -s ' ')
status=0
expect_list() {  # expect_list WHAT PACKAGE...
  local what=$1
  shift
  if [[ "$readme" != *"\`$*\`"* ]]; then
    echo "FAIL: README.md does not name the $what as \`$*\`" >&2
    status=1
  fi
}
expect_list "build packages (QUV_BUILD_PACKAGES)" "${QUV_BUILD_PACKAGES[@]}"
build_count=${#QUV_BUILD_PACKAGES[@]}
[ "${QUV_TEST_PACKAGES[*]:0:$build_count}" = "${QUV_BUILD_PACKAGES[*]}" ] ||
  { echo "FAIL: QUV_TEST_PACKAGES does not begin with the build packages" >&2; status=1; }
expect_list "test packages beyond the build packages (QUV_TEST_PACKAGES)" \
  "${QUV_TEST_PACKAGES[@]:$build_count}"
[ $status -ne 0 ] || echo "README.md names the build and test packages of scripts/packages.sh"
exit $status
