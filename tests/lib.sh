# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the shell tests share; sourced by sh and bash scripts alike.
#
#   skip NAME WHY          says why NAME cannot run here and exits 77, which
#                          CTest counts as a skip; with A2N_REQUIRE_SANDBOX=1,
#                          where the tests must run, exits 1 instead
#   fail NAME WHAT         says what went wrong and exits 1
#   same_bytes NAME WHAT EXPECTED ACTUAL
#                          fails unless the two files hold the same bytes
#   require_gnu_parallel NAME
#                          skips unless GNU parallel, and not another program
#                          of that name (moreutils has one), is on PATH
#   bound_file_size BYTES  no file this shell or its children write may grow
#                          past BYTES, so that a runaway fails at once

skip() {
    echo "$1: $2"
    [ "${A2N_REQUIRE_SANDBOX:-}" != 1 ] || exit 1
    echo "$1: skipping"
    exit 77
}

fail() {
    echo "$1: $2"
    exit 1
}

same_bytes() {
    cmp -s "$3" "$4" && return 0
    echo "$1: $2: $(wc -c <"$4") bytes where $(wc -c <"$3") were expected; first difference:"
    cmp "$3" "$4" 2>&1 | head -1
    exit 1
}

require_gnu_parallel() {
    case $(parallel --version 2>/dev/null) in
        "GNU parallel"*) return 0 ;;
    esac
    skip "$1" "GNU parallel is not installed"
}

bound_file_size() {
    # ulimit -f counts blocks of 1024 bytes in bash and of 512 in dash.
    if [ -n "${BASH_VERSION:-}" ]; then
        ulimit -f $(($1 / 1024 + 1))
    else
        ulimit -f $(($1 / 512 + 1))
    fi
}
