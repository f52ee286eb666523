# Sourced by the scripts that configure a build; defines configure().
#
# configure [--quiet] DIR [CMAKE ARGUMENTS...]
#   Configures the checkout (the current folder) into DIR, with Ninja when
#   DIR is new (a configured folder keeps its generator) and
#   CMAKE_BUILD_TYPE=$build_type (default RelWithDebInfo). CMake's standard
#   output is dropped; with --quiet its errors are too, unless it fails,
#   and then they are shown with the name of the failing script.
configure() {
  local quiet=0
  if [[ "$1" == --quiet ]]; then
    quiet=1
    shift
  fi
  local dir=$1
  shift
  local generator=(-G Ninja)
  [[ -f "$dir/CMakeCache.txt" ]] && generator=()
  local command=(cmake -S . -B "$dir" "${generator[@]}"
    -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" "$@")
  if ((quiet == 0)); then
    "${command[@]}" >/dev/null
    return
  fi
  local log
  if ! log=$("${command[@]}" 2>&1); then
    printf '%s\n' "$log" >&2
    echo "$(basename "$0"): cannot configure $dir" >&2
    return 1
  fi
}
