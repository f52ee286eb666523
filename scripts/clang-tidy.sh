#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy over the project's own source
# files, and fails on any finding.
#
# The files are those of a clang build's compile database (tests, tools,
# benchmarks and fuzz targets all configured in) that lie in this checkout
# but not under out/, so that a new folder is checked as soon as CMake
# compiles it. Headers are checked where those files include them, when
# they lie in one of the checkout's folders that git does not ignore.
#
# The Windows-only files (platform/win32/, the DLL entry, the native tests)
# are checked from the compile database of the MinGW build, parsed by clang
# for i686-w64-mingw32 against MinGW's own headers. Without the MinGW
# compiler and the Windows libraries (scripts/install-windows-deps.sh) they
# are skipped, and the script says so.
#
# Usage: scripts/clang-tidy.sh [BUILD_DIR]   (default: out/tidy)
#   BUILD_DIR holds the configured clang build; BUILD_DIR-windows the MinGW
#   one. Nothing is built, only configured. JOBS sets the parallelism
#   (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-out/tidy}
windows_build="$build-windows"
source scripts/lib/jobs.sh
jobs=${JOBS:-$jobs}
started=$SECONDS

# configure(): scripts/lib/configure.sh.
source scripts/lib/configure.sh

# The header filter: the checkout's top-level folders that hold files git
# tracks or would track (so not out/, which it ignores).
folders=$(git ls-files --cached --others --exclude-standard |
  sed -n 's|^\([^/.][^/]*\)/.*|\1|p' | sort -u | paste -sd '|')
root_pattern=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
header_filter="^$root_pattern/($folders)/"

# Prints, one a line, the files of compile database $1 that lie in the
# checkout and not under out/, less those listed in file $2 (if given).
own_files() {
  python3 - "$root" "$@" <<'EOF'
import json, os, sys
root, database = sys.argv[1], sys.argv[2]
skip = set(open(sys.argv[3]).read().split("\n")) if len(sys.argv) > 3 else set()
files = set()
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, root)
    if relative.startswith("..") or relative.split(os.sep)[0] == "out":
        continue
    if path not in skip:
        files.add(path)
print("\n".join(sorted(files)))
EOF
}

# Runs run-clang-tidy over the files listed in file $2 with the compile
# database in folder $1; extra run-clang-tidy arguments follow.
tidy() {  # database folder, file list, arguments...
  local database=$1 list=$2
  shift 2
  local patterns=()
  while IFS= read -r file; do
    [[ -n "$file" ]] && patterns+=("^$(printf '%s' "$file" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$")
  done <"$list"
  if ((${#patterns[@]} == 0)); then
    echo "clang-tidy.sh: no source files found in $database" >&2
    return 1
  fi
  echo "clang-tidy: ${#patterns[@]} files ($database)"
  PYTHONUNBUFFERED=1 run-clang-tidy -p "$database" -j "$jobs" -quiet \
    -header-filter="$header_filter" "$@" "${patterns[@]}" 2>&1 | findings_only
}

# Passes on what clang-tidy reported, less the command line of each file
# that had nothing to report and the count of the warnings it kept quiet
# (those in system headers and of checks that are off). Drops the colours
# unless the output is a terminal.
findings_only() {
  local colours='s/\x1b\[[0-9;]*m//g'
  [[ -t 1 ]] && colours=''
  sed -u -E "$colours" | awk '
    /^clang-tidy(-[0-9]+)? .* -p=/ { command = $0; next }
    /^[0-9]+ warnings? generated\.$/ { next }
    { if (command != "") { print command; command = "" } print }'
}

status=0

# The Linux files, from a clang build with everything configured in.
configure --quiet "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPZQUEUE_BUILD_TESTS=ON -DPZQUEUE_BUILD_TOOLS=ON \
  -DPZQUEUE_BUILD_BENCHMARKS=ON -DPZQUEUE_BUILD_FUZZERS=ON
linux_list="$build/tidy-files.txt"
own_files "$build/compile_commands.json" >"$linux_list"
tidy "$build" "$linux_list" || status=1

# The Windows-only files. Clang parses them for the MinGW target; its
# driver does not find this MinGW's C++ headers (a "12-posix" version
# folder), so they are named explicitly, with clang's own builtin headers
# in place of GCC's; GCC's -fno-keep-inline-dllexport is unknown to clang.
mingw_cxx=$(command -v i686-w64-mingw32-g++-posix || true)
if [[ -z "$mingw_cxx" || ! -d "${PZQUEUE_WIN_DEPS_PREFIX:-/opt/pzqueue-mingw}/include" ]]; then
  echo "clang-tidy: the Windows-only files are skipped: no MinGW compiler" \
    "or Windows libraries (scripts/install-windows-deps.sh)" >&2
elif ! configure --quiet "$windows_build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake"; then
  status=1
else
  gcc_builtins=$("$mingw_cxx" -print-file-name=include)
  clang_builtins="$(clang++ -print-resource-dir)/include"
  search=$("$mingw_cxx" -xc++ -E -v - </dev/null 2>&1 |
    sed -n '/^#include <...> search starts here:/,/^End of search list./s/^ //p')
  database="$windows_build/tidy"
  mkdir -p "$database"
  own_files "$windows_build/compile_commands.json" "$linux_list" >"$database/files.txt"
  python3 - "$windows_build/compile_commands.json" "$database/files.txt" \
    "$gcc_builtins" "$clang_builtins" "$search" >"$database/compile_commands.json" <<'EOF'
import json, os, shlex, sys
source, listed, gcc_builtins, clang_builtins, search = sys.argv[1:6]
wanted = set(open(listed).read().split("\n"))
gcc_builtins = os.path.realpath(gcc_builtins)
include = []
for folder in search.split("\n"):
    real = os.path.realpath(folder)
    if real == gcc_builtins:
        include += ["-isystem", clang_builtins]
    elif real != gcc_builtins + "-fixed" and folder:
        include += ["-isystem", folder]
entries = []
for entry in json.load(open(source)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path not in wanted:
        continue
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    driver = "clang" if path.endswith(".c") else "clang++"
    words = [driver, "--target=i686-w64-mingw32", "-nostdinc"] + include + [
        w for w in words[1:] if w != "-fno-keep-inline-dllexport"]
    entries.append({"directory": entry["directory"], "file": path, "arguments": words})
json.dump(entries, sys.stdout, indent=1)
EOF
  tidy "$database" "$database/files.txt" || status=1
fi

echo "clang-tidy: $((SECONDS - started)) s"
if ((status != 0)); then
  echo "clang-tidy.sh: findings above (fix them, or NOLINT(check) with the reason for a false positive)" >&2
fi
exit "$status"
