# Sourced by the scripts: installs the Debian packages a step needs and says
# what it is doing. Uses apt-get as root, or through sudo.

say() { printf '==> %s\n' "$*"; }

# step_line NAME RESULT DETAIL: one aligned line of a summary of steps.
step_line() {
    printf '==> %-16s %-6s %s\n' "$1" "$2" "$3"
}

# show_help_if_asked "$0" "$@": prints the calling script's header comment
# and exits when the first argument is -h or --help.
show_help_if_asked() {
    local script=$1
    case "${2:-}" in
    -h | --help)
        sed -n '2,/^set /p' "$script" | sed -n 's/^# \{0,1\}//p'
        exit 0
        ;;
    esac
}

fail() {
    printf 'error: %s\n' "$*" >&2
    exit 1
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        fail "installing packages needs root or sudo; install them by hand: $PACKAGES_MISSING"
    fi
}

# quoted_lines: standard input indented under a summary line and cut to the
# screen's width.
quoted_lines() {
    cut -c 1-92 | sed 's/^/      | /'
}

# first_error LOG: the first compiler or CMake error of a build log, or its
# last lines when there is none.
first_error() {
    { grep -m 1 -A 3 -E '(error|Error)[: ]|CMake Error' "$1" || tail -n 8 "$1"; } | quoted_lines
}

# quietly LOG COMMAND...: runs COMMAND with its output in LOG; on failure
# shows the first error and stops.
quietly() {
    local log=$1
    shift
    mkdir -p "$(dirname "$log")"
    if ! "$@" >"$log" 2>&1; then
        printf 'error: %s failed:\n' "$(echo "$*" | cut -c 1-80)" >&2
        first_error "$log" >&2
        fail "the whole output is in $log"
    fi
}

package_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# ensure_packages PACKAGE... ; a name ending in :i386 enables that architecture.
ensure_packages() {
    PACKAGES_MISSING=""
    local package
    # Each name once, however many steps need it.
    for package in $(printf '%s\n' "$@" | awk '!seen[$0]++'); do
        package_installed "$package" || PACKAGES_MISSING="$PACKAGES_MISSING $package"
    done
    [ -z "$PACKAGES_MISSING" ] && return 0
    command -v apt-get >/dev/null 2>&1 || fail "apt-get not found; install by hand:$PACKAGES_MISSING"
    case "$PACKAGES_MISSING" in
    *:i386*)
        if ! dpkg --print-foreign-architectures | grep -qx i386; then
            say "enabling the i386 architecture (for 32-bit Wine)"
            as_root dpkg --add-architecture i386
        fi
        ;;
    esac
    local log
    log="$(pwd)/build/logs/apt.log"
    mkdir -p "$(dirname "$log")"
    local count
    count=$(echo $PACKAGES_MISSING | wc -w)
    echo "installing:$PACKAGES_MISSING" >>"$log"
    say "installing $count Debian packages (their names and apt's output: build/logs/apt.log)"
    as_root apt-get update -qq >>"$log" 2>&1 || {
        tail -n 20 "$log" >&2
        fail "apt-get update failed; the whole output is in $log"
    }
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $PACKAGES_MISSING \
        >>"$log" 2>&1 || {
        tail -n 20 "$log" >&2
        fail "could not install:$PACKAGES_MISSING; the whole output is in $log"
    }
}

NATIVE_PACKAGES="cmake make g++ binutils googletest clang-format python3 libxml2-utils"
HOST_PACKAGES="nlohmann-json3-dev libcli11-dev"
FUZZ_PACKAGES="clang libclang-rt-14-dev"
BENCH_PACKAGES="libbenchmark-dev valgrind"
WIN32_PACKAGES="g++-mingw-w64-i686-posix wine wine32:i386 clang lld llvm"
RELEASE_PACKAGES="zip unzip"
