#!/usr/bin/env bash
# Builds Talvex and runs every test: the release build with all tests (unit, black-box, the
# Windows compile check), then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a bounded fuzzing run of the HTTP request-head codec. (The packaged
# build's self-test runs among the black-box suites, through `talvex-packaged`.)
set -euo pipefail
cd "$(dirname "$0")/.."
# The cores this process may use (taskset limits them), not the machine's.
jobs=$(nproc)
# Most tests spend their time waiting on sockets, child processes and timers, so twice as many
# run at once as there are cores.
test_jobs=$((jobs * 2))

# As root (the README's set-up) every suite can make the network namespaces it needs, so one
# that cannot fails instead of being skipped.
if [ "$(id -u)" -eq 0 ]; then
  export TALVEX_REQUIRE_NAMESPACES=1
fi

# Names the suites CTest skipped in a run and the reason each gave ("skipped: ...").
report_skipped() {
  python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
skipped = []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("status") == "notrun" or case.find("skipped") is not None:
        out = case.findtext("system-out") or ""
        why = [line[len("skipped: "):] for line in out.splitlines() if line.startswith("skipped: ")]
        skipped.append((case.get("name"), "; ".join(why) or "no reason given"))
if skipped:
    print("These suites were skipped (run the test command as root to run them):")
    for name, why in skipped:
        print("  %s: %s" % (name, why))
PY
}

# Both configurations compile each module's library sources in batches: most of a clean
# build's time is spent compiling the same headers and templates once per file.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEX_UNITY_BUILD=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$test_jobs" --timeout 600 --output-junit ctest-results.xml)
report_skipped build/ctest-results.xml

# The sanitizer configuration builds only the unit tests it runs, with line tables for the
# reports' stack traces instead of full debug information. It is compiled with clang, which the
# fuzz run needs anyway: unoptimised and instrumented, clang builds these sources in about half
# of GCC's time, and the code gets a second compiler's warnings.
cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DTALVEX_SANITIZE=ON -DTALVEX_BUILD_BENCH=OFF -DTALVEX_UNITY_BUILD=ON
cmake --build build-asan -j "$jobs" --target talvex_unit_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$test_jobs" -L unit --timeout 600 --output-junit ctest-results.xml)
report_skipped build-asan/ctest-results.xml

bash tools/fuzz.sh
