#!/bin/bash
# Installs what the 32-bit Windows build needs on a Debian bookworm machine,
# as root: the MinGW-w64 i686 cross compilers, Wine to run the tests, and
# Windows builds of Expat and GoogleTest made with the project's own
# toolchain file. Safe to run again: what is already there is kept, and a
# library is built again when its version changes.
#
#   sudo scripts/install-windows-deps.sh
#
# Environment:
#   PZQUEUE_WIN_DEPS_PREFIX  where the Windows libraries go
#                            (default /opt/pzqueue-mingw)
#   PZQUEUE_WIN_DEPS_WORK    scratch folder for the builds (default: a new
#                            folder under ${TMPDIR:-/tmp}, removed at the end)
#   PZQUEUE_WIN_DEPS_FORCE=1 rebuild Expat and GoogleTest even if present
#   PZQUEUE_DEPS_CACHE       folder of dependency source archives (default
#                            ${XDG_CACHE_HOME:-~/.cache}/pzqueue-deps), looked
#                            at before the repository's third_party/expat/;
#                            an archive that is in neither is downloaded
#                            into it when PZQUEUE_DEPS_URL is set
#   PZQUEUE_DEPS_URL         base URL of a mirror that serves the same
#                            archives under the same names
#
# Expat is upstream's release 2.7.5 (the expat/ tree of libexpat at tag
# R_2_7_5), built with its own CMake: the source of Debian's current Expat
# package could not be downloaded, and the older one lacks later security
# fixes. The archive is
# checked against its sha256 before use, wherever it came from. The Linux
# build keeps Debian's libexpat1-dev.
set -euo pipefail

script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_root="$(cd "${script_dir}/.." && pwd)"
toolchain="${source_root}/cmake/toolchain-mingw-i686.cmake"
prefix="${PZQUEUE_WIN_DEPS_PREFIX:-/opt/pzqueue-mingw}"
force="${PZQUEUE_WIN_DEPS_FORCE:-0}"
source "$(dirname "${BASH_SOURCE[0]}")/lib/jobs.sh"

started=${SECONDS}
phase_started=${SECONDS}
phase() {
  local now=${SECONDS}
  if [[ -n "${phase_name:-}" ]]; then
    echo "== ${phase_name}: $((now - phase_started)) s"
  fi
  phase_name="$1"
  phase_started=${now}
  [[ -n "${phase_name}" ]] && echo "== ${phase_name} ..."
  return 0
}

if [[ "$(id -u)" -ne 0 ]]; then
  echo "install-windows-deps.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  g++-mingw-w64-i686-posix
  gcc-mingw-w64-i686-posix
  binutils-mingw-w64-i686
  wine
  wine32:i386
  cmake
  make
  ninja-build
  googletest
  nlohmann-json3-dev
)

# ---------------------------------------------------------------- packages
phase "Debian packages"
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "${package}" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("${package}")
  fi
done
expat_stamp="${prefix}/.pzqueue-expat"
gtest_stamp="${prefix}/.pzqueue-gtest"
nlohmann_stamp="${prefix}/.pzqueue-nlohmann-json"
if [[ ${#missing[@]} -gt 0 ]]; then
  need_update=1
fi
if [[ ${need_update} -eq 1 ]]; then
  apt-get update -qq
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The posix compilers are the ones the toolchain file names; make sure the
# win32 thread-model ones, if present, are not what the plain names mean.
for tool in gcc g++; do
  if [[ -x "/usr/bin/i686-w64-mingw32-${tool}-posix" ]]; then
    update-alternatives --set "i686-w64-mingw32-${tool}" \
      "/usr/bin/i686-w64-mingw32-${tool}-posix" >/dev/null 2>&1 || true
  fi
done

# ------------------------------------------------------------- the builds
if [[ -n "${PZQUEUE_WIN_DEPS_WORK:-}" ]]; then
  work="${PZQUEUE_WIN_DEPS_WORK}"
  mkdir -p "${work}"
  remove_work=0
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/pzqueue-win-deps.XXXXXX")"
  remove_work=1
fi
cleanup() {
  if [[ ${remove_work} -eq 1 ]]; then rm -rf "${work}"; fi
}
trap cleanup EXIT
mkdir -p "${prefix}"

cross_cmake() {
  # cross_cmake SOURCE BUILD ARGS...: configure, build and install one
  # project with the Windows toolchain into the prefix.
  local source="$1" build="$2"
  shift 2
  cmake -S "${source}" -B "${build}" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="${toolchain}" \
    -DPZQUEUE_WIN_DEPS_PREFIX="${prefix}" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="${prefix}" \
    -DBUILD_SHARED_LIBS=OFF \
    "$@" >"${build}.configure.log" 2>&1 ||
    { cat "${build}.configure.log" >&2; return 1; }
  cmake --build "${build}" -j "${jobs}" >"${build}.build.log" 2>&1 ||
    { tail -n 60 "${build}.build.log" >&2; return 1; }
  cmake --install "${build}" >"${build}.install.log" 2>&1 ||
    { cat "${build}.install.log" >&2; return 1; }
}

# ------------------------------------------------------------------ Expat
# The one Expat release that the Windows build uses, and the sha256 of its
# archive. A change of either rebuilds the prefix's Expat on the next run.
expat_version=2.7.5
expat_archive="expat-${expat_version}.tar.gz"
expat_sha256=992b97444b7e13b52cfe07f43bf2827b75053bb43561305766b24ad017d25633
deps_cache="${PZQUEUE_DEPS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/pzqueue-deps}"

# fetch_archive NAME SHA256: prints the path of a verified copy of NAME,
# taken from the cache or the repository's third_party/expat/, or downloaded
# into the cache when it is in neither and
# a mirror is named. Any other file under that name is refused.
fetch_archive() {
  local name="$1" sha256="$2"
  local cached="${deps_cache}/${name}"
  # The repository's own copy, when the cache has none.
  [[ -f "${cached}" ]] || cached="${source_root}/third_party/expat/${name}"
  if [[ ! -f "${cached}" ]]; then
    cached="${deps_cache}/${name}"
    if [[ -z "${PZQUEUE_DEPS_URL:-}" ]]; then
      echo "install-windows-deps.sh: ${name} is not in ${deps_cache}; put it there" \
        "(sha256 ${sha256}) or name a mirror that serves it in PZQUEUE_DEPS_URL" >&2
      return 1
    fi
    local url="${PZQUEUE_DEPS_URL%/}/${name}"
    mkdir -p "${deps_cache}"
    local partial
    partial="$(mktemp "${deps_cache}/.${name}.XXXXXX")"
    echo "downloading ${url}" >&2
    if command -v curl >/dev/null 2>&1; then
      curl --fail --silent --show-error --location --proto '=https' \
        --output "${partial}" "${url}" || { rm -f "${partial}"; return 1; }
    elif command -v wget >/dev/null 2>&1; then
      wget --quiet --https-only --output-document="${partial}" "${url}" ||
        { rm -f "${partial}"; return 1; }
    else
      rm -f "${partial}"
      echo "install-windows-deps.sh: neither curl nor wget can download ${url}" >&2
      return 1
    fi
    # Kept only once it is the expected file.
    if [[ "$(sha256sum "${partial}" | awk '{ print $1 }')" != "${sha256}" ]]; then
      rm -f "${partial}"
      echo "install-windows-deps.sh: ${url} is not the expected ${name}" \
        "(sha256 ${sha256}); nothing was kept" >&2
      return 1
    fi
    chmod 0644 "${partial}"
    mv "${partial}" "${cached}"
  fi
  local actual
  actual="$(sha256sum "${cached}" | awk '{ print $1 }')"
  if [[ "${actual}" != "${sha256}" ]]; then
    echo "install-windows-deps.sh: ${cached} has sha256 ${actual}," \
      "expected ${sha256}; refusing to build from it" >&2
    return 1
  fi
  echo "${cached}"
}

phase "Expat ${expat_version} (upstream release, cross-built)"
# The stamp names what is installed; a prefix with another Expat (an older
# release, or Debian's source package) is rebuilt.
expat_wanted="${expat_version} sha256=${expat_sha256}"
if [[ "${force}" == 1 || "$(cat "${expat_stamp}" 2>/dev/null)" != "${expat_wanted}" ]]; then
  archive="$(fetch_archive "${expat_archive}" "${expat_sha256}")"
  rm -rf "${work}/expat" "${work}/expat-build"
  mkdir -p "${work}/expat"
  tar -xzf "${archive}" -C "${work}/expat" --no-same-owner
  expat_dir="${work}/expat/expat-${expat_version}"
  if [[ ! -f "${expat_dir}/CMakeLists.txt" ]]; then
    echo "install-windows-deps.sh: ${archive} holds no expat-${expat_version}/CMakeLists.txt" >&2
    exit 1
  fi
  # What an earlier Expat installed, so that no header, archive or CMake
  # package of another version is left beside the new one.
  rm -f "${expat_stamp}" "${prefix}"/include/expat.h \
    "${prefix}"/include/expat_external.h "${prefix}"/include/expat_config.h \
    "${prefix}"/lib/libexpat*.a "${prefix}"/lib/pkgconfig/expat.pc
  rm -rf "${prefix}"/lib/cmake/expat-* "${prefix}"/share/doc/expat
  cross_cmake "${expat_dir}" "${work}/expat-build" \
    -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_FUZZERS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=ON \
    -DEXPAT_DTD=ON \
    -DEXPAT_GE=ON \
    -DEXPAT_NS=ON
  # As Debian builds the Linux package: namespaces (the element layer
  # parses with them), DTD support (it sets how parameter entities are
  # parsed) and general entities compiled in.
  for define in 'XML_NS' 'XML_DTD' 'XML_GE 1'; do
    if ! grep -qE "^#[[:space:]]*define[[:space:]]+${define}[[:space:]]*\$" \
      "${work}/expat-build/expat_config.h"; then
      echo "Expat: expat_config.h does not define ${define}" >&2
      exit 1
    fi
  done
  # FindEXPAT looks for expat or libexpat; whatever decoration Expat's
  # build gives its Windows archive, offer it under the plain name too.
  if [[ ! -e "${prefix}/lib/libexpat.a" ]]; then
    built="$(find "${prefix}/lib" -maxdepth 1 -name 'libexpat*.a' | head -n 1)"
    [[ -n "${built}" ]] && cp "${built}" "${prefix}/lib/libexpat.a"
  fi
  echo "${expat_wanted}" >"${expat_stamp}"
  echo "Expat ${expat_version} in ${prefix}"
else
  echo "Expat ${expat_version} already in ${prefix}"
fi

# ------------------------------------------------------------- GoogleTest
phase "GoogleTest (/usr/src/googletest, cross-built)"
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
if [[ "${force}" == 1 || "$(cat "${gtest_stamp}" 2>/dev/null)" != "${gtest_version}" ]]; then
  cross_cmake /usr/src/googletest "${work}/gtest-build" \
    -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON
  echo "${gtest_version}" >"${gtest_stamp}"
  echo "GoogleTest ${gtest_version} in ${prefix}"
else
  echo "GoogleTest ${gtest_version} already in ${prefix}"
fi

# ---------------------------------------------------------- nlohmann-json
# Header-only. Its CMake package finds the headers relative to its own
# folder, so a copy of both in the prefix gives include paths inside the
# prefix: pointing the cross build at /usr/share/cmake instead would put
# the build machine's /usr/include on the Windows compiler's path.
phase "nlohmann-json (headers into the prefix)"
json_version="$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
if [[ "${force}" == 1 || "$(cat "${nlohmann_stamp}" 2>/dev/null)" != "${json_version}" ]]; then
  rm -rf "${prefix}/include/nlohmann" "${prefix}/share/cmake/nlohmann_json"
  mkdir -p "${prefix}/include" "${prefix}/share/cmake"
  cp -r /usr/include/nlohmann "${prefix}/include/"
  cp -r /usr/share/cmake/nlohmann_json "${prefix}/share/cmake/"
  if [[ -f /usr/share/pkgconfig/nlohmann_json.pc ]]; then
    mkdir -p "${prefix}/share/pkgconfig"
    sed "s|^prefix=.*|prefix=${prefix}|" /usr/share/pkgconfig/nlohmann_json.pc \
      >"${prefix}/share/pkgconfig/nlohmann_json.pc"
  fi
  echo "${json_version}" >"${nlohmann_stamp}"
  echo "nlohmann-json ${json_version} in ${prefix}"
else
  echo "nlohmann-json ${json_version} already in ${prefix}"
fi

# ------------------------------------------------------------------- Wine
# A first start of Wine makes its prefix; do it here once so that a
# missing piece shows now rather than as a failing test.
phase "Wine check"
probe_prefix="$(mktemp -d "${TMPDIR:-/tmp}/pzqueue-wine-probe.XXXXXX")"
if WINEPREFIX="${probe_prefix}/wine" "${script_dir}/wine-run.sh" cmd /c exit 0; then
  echo "wine $(wine --version 2>/dev/null) runs Windows programs"
else
  echo "install-windows-deps.sh: wine cannot run a Windows program" >&2
  exit 1
fi
WINEPREFIX="${probe_prefix}/wine" wineserver -k >/dev/null 2>&1 || true
rm -rf "${probe_prefix}"

phase ""
echo "== done in $((SECONDS - started)) s; prefix ${prefix}"
