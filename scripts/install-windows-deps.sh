#!/bin/bash
# Installs what the 32-bit Windows build needs on a Debian bookworm machine,
# as root: the MinGW-w64 i686 cross compilers, Wine to run the tests, and
# Windows builds of Expat and GoogleTest made with the project's own
# toolchain file. Safe to run again: what is already there is kept.
#
#   sudo scripts/install-windows-deps.sh
#
# Environment:
#   PZQUEUE_WIN_DEPS_PREFIX  where the Windows libraries go
#                            (default /opt/pzqueue-mingw)
#   PZQUEUE_WIN_DEPS_WORK    scratch folder for the builds (default: a new
#                            folder under ${TMPDIR:-/tmp}, removed at the end)
#   PZQUEUE_WIN_DEPS_FORCE=1 rebuild Expat and GoogleTest even if present
#
# Expat comes from Debian's own source package, so that the Windows build
# carries the same security fixes as the Linux one.
set -euo pipefail

script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_root="$(cd "${script_dir}/.." && pwd)"
toolchain="${source_root}/cmake/toolchain-mingw-i686.cmake"
prefix="${PZQUEUE_WIN_DEPS_PREFIX:-/opt/pzqueue-mingw}"
force="${PZQUEUE_WIN_DEPS_FORCE:-0}"
jobs="$(nproc 2>/dev/null || echo 2)"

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

# shellcheck disable=SC1091
. /etc/os-release
codename="${VERSION_CODENAME:-bookworm}"

packages=(
  g++-mingw-w64-i686-posix
  gcc-mingw-w64-i686-posix
  binutils-mingw-w64-i686
  wine
  wine32:i386
  cmake
  make
  ninja-build
  dpkg-dev
  patch
  xz-utils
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

# Source packages: a deb-src entry of its own, beside the machine's
# deb822 list, with the same mirrors.
deb_src_file=/etc/apt/sources.list.d/pzqueue-deb-src.sources
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  main_uri=http://deb.debian.org/debian
  security_uri=http://deb.debian.org/debian-security
  if [[ -r /etc/apt/sources.list.d/debian.sources ]]; then
    # The URIs of the stanzas that hold the release and its security suite.
    found_main="$(awk -v s="${codename}" '
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) { print uri; exit } }
    ' /etc/apt/sources.list.d/debian.sources)"
    found_security="$(awk -v s="${codename}-security" '
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) { print uri; exit } }
    ' /etc/apt/sources.list.d/debian.sources)"
    main_uri="${found_main:-${main_uri}}"
    security_uri="${found_security:-${security_uri}}"
  fi
  cat >"${deb_src_file}" <<EOF
Types: deb-src
URIs: ${main_uri}
Suites: ${codename} ${codename}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: ${security_uri}
Suites: ${codename}-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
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
if [[ "${force}" == 1 || ! -e "${expat_stamp}" ]]; then
  # apt-get source needs current source indexes.
  need_update=1
fi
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
phase "Expat (Debian source, cross-built)"
if [[ "${force}" == 1 || ! -e "${expat_stamp}" ]]; then
  mkdir -p "${work}/expat"
  # The newest source version first. A mirror may list a security update
  # in its index and still not serve its files (404); fall back to the
  # next version listed, the point release's, rather than fail.
  fetched=""
  versions="$(apt-cache showsrc expat 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u -r -V)"
  for version in ${versions}; do
    rm -rf "${work}/expat"/*
    if (cd "${work}/expat" && apt-get source -qq "expat=${version}" >"${work}/expat-source.log" 2>&1); then
      fetched="${version}"
      break
    fi
    echo "expat ${version}: source not available here, trying an older one"
  done
  if [[ -z "${fetched}" ]]; then
    cat "${work}/expat-source.log" >&2 2>/dev/null || true
    echo "install-windows-deps.sh: no Expat source package could be fetched;" \
      "versions listed by the deb-src entries: ${versions:-none}" >&2
    exit 1
  fi
  expat_dir="$(find "${work}/expat" -mindepth 1 -maxdepth 1 -type d -name 'expat-*' | head -n 1)"
  expat_version="$(cd "${expat_dir}" && dpkg-parsechangelog -S Version)"
  # The upstream sources are in expat/ inside the Debian tree (older
  # layouts have them at the top).
  expat_cmake_dir="${expat_dir}"
  [[ -f "${expat_dir}/expat/CMakeLists.txt" ]] && expat_cmake_dir="${expat_dir}/expat"
  # Debian's security fixes test "#if XML_DTD == 1" and "XML_NS == 1", while
  # the CMake template defines both as empty macros; give them the value 1
  # so that the preprocessor sees what the autotools build gives it.
  sed -i -E 's/^#cmakedefine (XML_DTD|XML_NS)$/#cmakedefine \1 1/' \
    "${expat_cmake_dir}/expat_config.h.cmake"
  cross_cmake "${expat_cmake_dir}" "${work}/expat-build" \
    -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_FUZZERS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=ON \
    -DEXPAT_DTD=ON \
    -DEXPAT_NS=ON
  if ! grep -qE '^#define XML_DTD 1$' "${work}/expat-build/expat_config.h" ||
     ! grep -qE '^#define XML_NS 1$' "${work}/expat-build/expat_config.h"; then
    echo "Expat: expat_config.h does not define XML_DTD and XML_NS as 1" >&2
    exit 1
  fi
  # FindEXPAT looks for expat or libexpat; whatever decoration Expat's
  # build gives its Windows archive, offer it under the plain name too.
  if [[ ! -e "${prefix}/lib/libexpat.a" ]]; then
    archive="$(find "${prefix}/lib" -maxdepth 1 -name 'libexpat*.a' | head -n 1)"
    [[ -n "${archive}" ]] && cp "${archive}" "${prefix}/lib/libexpat.a"
  fi
  echo "${expat_version}" >"${expat_stamp}"
  echo "Expat ${expat_version} in ${prefix}"
else
  echo "Expat $(cat "${expat_stamp}") already in ${prefix}"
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
