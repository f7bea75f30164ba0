#!/usr/bin/env bash
# Builds the HTTP head fuzz target (request reader, response parser) with clang's libFuzzer and AddressSanitizer in
# build-fuzz and runs it for a bounded time. Exits non-zero when the fuzzer finds a crash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
seconds=${TALVEX_FUZZ_SECONDS:-30}
mkdir -p "$out/corpus/http_codec"

clang++ -std=c++20 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$root" \
  "$root/common/http_codec.cpp" "$root/common/http_codec_fuzz.cpp" \
  -o "$out/http_codec_fuzz"

# A few well-formed heads give the fuzzer a start beyond the request line.
printf '\x05GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n' > "$out/corpus/http_codec/seed-get"
printf '\x07POST /api/execute HTTP/1.0\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}' \
  > "$out/corpus/http_codec/seed-post"
printf '\x09HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}' \
  > "$out/corpus/http_codec/seed-response"

cd "$out"
./http_codec_fuzz -max_total_time="$seconds" -runs=5000000 -max_len=4096 \
  -print_final_stats=1 corpus/http_codec
