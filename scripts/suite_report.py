"""The counts of one CTest run over several builds, told apart by build, for scripts/run-tests.

usage: suite_report.py JUNIT_REPORT LISTING BUILD_DIR...
       suite_report.py --timed-out CTEST_OUTPUT LISTING BUILD_DIR

JUNIT_REPORT is what `ctest --output-junit` wrote; LISTING what `ctest --show-only=json-v1`
printed for the same tests. Both list the tests in the order of their numbers, so the n-th
case of the report is the n-th test of the listing, whose working directory (CTest gives every
test one, by default the build folder that defines it) lies in one of the build directories. Prints one line per build
directory, "BUILD_DIR PASSED FAILED SKIPPED". A test that was not run is skipped when it asked
to be (its skip code or pattern, or disabled), and failed otherwise (its program is missing,
for example). Nothing is printed when the report is missing or does not match the listing.

With --timed-out: the tests of BUILD_DIR that CTEST_OUTPUT (the run's printed output) reports
as timed out, by their numbers within BUILD_DIR (as `ctest -I` takes them), comma-separated.
"""
import json
import re
import sys
import xml.etree.ElementTree as tree


def build_of(test, build_dirs):
    for prop in test.get("properties", []):
        if prop["name"] == "WORKING_DIRECTORY":
            for build_dir in build_dirs:
                if prop["value"] == build_dir or prop["value"].startswith(build_dir + "/"):
                    return build_dir
    return None


def timed_out(output, listing, build_dir):
    with open(listing, encoding="utf-8") as file:
        tests = json.load(file)["tests"]
    # Within its own folder a build's tests are numbered from 1 in the same order.
    numbers = {}
    for index, test in enumerate(tests, start=1):
        if build_of(test, [build_dir]):
            numbers[index] = len(numbers) + 1
    with open(output, encoding="utf-8", errors="replace") as file:
        found = re.findall(r"Test +#(\d+): .*\*\*\*Timeout", file.read())
    print(",".join(str(numbers[int(n)]) for n in sorted(set(found), key=int) if int(n) in numbers))


def main():
    if sys.argv[1] == "--timed-out":
        timed_out(*sys.argv[2:5])
        return
    report, listing, build_dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
    try:
        cases = list(tree.parse(report).getroot().iter("testcase"))
        with open(listing, encoding="utf-8") as file:
            tests = json.load(file)["tests"]
    except (OSError, ValueError, tree.ParseError):
        return
    if len(cases) != len(tests) or any(c.get("name") != t["name"] for c, t in zip(cases, tests)):
        return
    counts = {build_dir: [0, 0, 0] for build_dir in build_dirs}
    for case, test in zip(cases, tests):
        build_dir = build_of(test, build_dirs)
        if build_dir is None:
            continue
        status = case.get("status")
        reason = case.find("skipped")
        said = reason is not None and reason.get("message", "").startswith("SKIP_")
        if status == "run":
            counts[build_dir][0] += 1
        elif status == "disabled" or said:
            counts[build_dir][2] += 1
        else:
            counts[build_dir][1] += 1
    for build_dir in build_dirs:
        print(build_dir, *counts[build_dir])


if __name__ == "__main__":
    main()
