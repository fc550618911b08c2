#!/bin/sh
# Runs one libFuzzer target of a clang build for a given time, with its seed corpus, its input
# size limit and its dictionary, and prints libFuzzer's final figures. New inputs go to
# WORKDIR/corpus, failing inputs to WORKDIR/ (crash-*, leak-*, timeout-*), the log to WORKDIR/log.
#
#   tests/fuzz/run.sh BUILD_DIR TARGET SECONDS [WORKDIR]     (WORKDIR: /tmp/orvane-fuzz/TARGET)
#
# BUILD_DIR is a libFuzzer build (the comment at the top of xml_fuzz.cpp); run it from the
# repository root. Several targets may run at once, each on one core.
set -eu

if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR TARGET SECONDS [WORKDIR]" >&2
  exit 2
fi
build=$1
target=$2
seconds=$3
work=${4:-/tmp/orvane-fuzz/$target}
here=$(cd "$(dirname "$0")" && pwd)

# Seed corpus, longest input and dictionary of each target.
dict=
case $target in
  xml_fuzz) seeds=corpus; maxlen=65536 ;;
  soap_fuzz) seeds=corpus-soap; maxlen=16384 ;;
  hubsql_fuzz) seeds=corpus-hubsql; maxlen=2048; dict=hubsql.dict ;;
  query_fuzz) seeds=corpus-query; maxlen=4096 ;;
  attr_fuzz) seeds=corpus-attr; maxlen=8192 ;;
  reqfile_fuzz) seeds=corpus-reqfile; maxlen=16384; dict=reqfile.dict ;;
  reqparm_fuzz) seeds=corpus-reqparm; maxlen=1024; dict=reqparm.dict ;;
  hubfile_fuzz) seeds=corpus-hubfile; maxlen=4096 ;;
  *) echo "$0: unknown target $target" >&2; exit 2 ;;
esac

binary=$build/tests/fuzz/$target
if [ ! -x "$binary" ]; then
  echo "$0: $binary is not built" >&2
  exit 2
fi
mkdir -p "$work/corpus"
set -- -max_total_time="$seconds" -max_len="$maxlen" -timeout=60 -print_final_stats=1 \
  -artifact_prefix="$work/"
if [ -n "$dict" ]; then set -- "$@" -dict="$here/$dict"; fi
status=0
"$binary" "$@" "$work/corpus" "$here/$seeds" >"$work/log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' "$work/log" || true
ls "$work" | grep -E '^(crash|leak|timeout|oom)-' || true
exit $status
