#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user of the
# installed tree gets: the tools, a program built against the library twice
# (CMake package and pkg-config), man pages without warnings, bash
# completion, and the Debian package (installed and removed again when the
# test runs as root). The build may be static (the test install_tree) or
# shared (-DBUILD_SHARED_LIBS=ON, which .ci/run builds for this test):
# then every program runs without LD_LIBRARY_PATH, also from a moved tree.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
examples=$src/examples
fail() { echo "FAIL: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH
shared=false
grep -q '^BUILD_SHARED_LIBS:BOOL=ON$' "$build/CMakeCache.txt" && shared=true

expected=$("$build/ns_measure" "$examples/speech.raw" "$examples/input.raw" "$examples/output.raw")
[ -n "$expected" ] || fail "ns_measure printed nothing"

cmake --install "$build" --prefix "$prefix" >/dev/null

# The tools from the prefix.
got=$("$prefix/bin/ns_measure" "$examples/speech.raw" "$examples/input.raw" "$examples/output.raw")
[ "$got" = "$expected" ] || fail "installed ns_measure printed '$got', not '$expected'"
"$prefix/bin/ns_analyze" --version | grep -q "^ns_analyze $(sed -n 's/^project(ns_measure VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")\$" \
    || fail "installed ns_analyze --version does not show the project's version"

# A program built against the CMake package.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
got=$("$work/consumer/consumer" "$examples/speech.raw" "$examples/input.raw" "$examples/output.raw")
[ "$got" = "$expected" ] || fail "find_package program printed '$got'"

# The same program built with pkg-config alone.
libdir=$(find "$prefix" -name nsmeasure.pc -printf '%h\n' | head -n 1)
[ -n "$libdir" ] || fail "no nsmeasure.pc installed"
# The installing page's command as it stands, on the program as my_tool.cpp.
cp "$src/tests/install/consumer/main.cpp" "$work/my_tool.cpp"
(
cd "$work"
export PKG_CONFIG_PATH=$libdir
# shellcheck disable=SC2046
g++ -std=c++20 my_tool.cpp $(pkg-config --cflags --libs --static nsmeasure)
) || fail "the pkg-config build failed"
got=$("$work/a.out" "$examples/speech.raw" "$examples/input.raw" "$examples/output.raw")
[ "$got" = "$expected" ] || fail "pkg-config program printed '$got'"

if $shared; then
    # Moved elsewhere, the tools still find the libraries of their tree.
    mv "$prefix" "$work/moved"
    got=$("$work/moved/bin/ns_measure" "$examples/speech.raw" "$examples/input.raw" "$examples/output.raw")
    [ "$got" = "$expected" ] || fail "ns_measure of the moved tree printed '$got'"
    mv "$work/moved" "$prefix"
    # Where the loader looks by itself, the pkg-config file adds no run-time path.
    DESTDIR=$work/staged cmake --install "$build" --prefix /usr >/dev/null
    staged_pc=$(find "$work/staged" -name nsmeasure.pc | head -n 1)
    ! grep -q -- '-rpath' "$staged_pc" || fail "nsmeasure.pc under /usr gives a run-time path"
    # shellcheck disable=SC2016
    grep -q -- '-Wl,-rpath,${libdir}' "$libdir/nsmeasure.pc" \
        || fail "nsmeasure.pc outside the loader's folders gives no run-time path"
    rm -rf "$work/staged"
fi

# Man pages: present and free of warnings.
for page in ns_measure ns_analyze; do
    file=$prefix/share/man/man1/$page.1
    [ -f "$file" ] || fail "no man page $file"
    warnings=$(groff -man -ww -z "$file" 2>&1)
    [ -z "$warnings" ] || fail "groff warns on $page.1: $warnings"
done
for doc in README.md LICENSE docs/README.md docs/batches.md docs/ns_analyze_page.png examples/speech.raw; do
    [ -f "$prefix/share/doc/ns_measure/$doc" ] || fail "no $doc in share/doc/ns_measure"
done

# Bash completion: options after the names, files for the recordings.
(
    cd "$work"
    touch rec_a.raw
    # shellcheck disable=SC1091
    source "$prefix/share/bash-completion/completions/ns_measure"
    COMP_WORDS=(ns_measure a b c -d); COMP_CWORD=4; _ns_measure
    [ "${COMPREPLY[*]}" = "-di -do" ] || fail "ns_measure completion gave '${COMPREPLY[*]}'"
    COMP_WORDS=(ns_measure rec_); COMP_CWORD=1; _ns_measure
    [ "${COMPREPLY[*]}" = "rec_a.raw" ] || fail "ns_measure file completion gave '${COMPREPLY[*]}'"
    source "$prefix/share/bash-completion/completions/ns_analyze"
    COMP_WORDS=("$prefix/bin/ns_analyze" --jso); COMP_CWORD=1; _ns_analyze
    [ "${COMPREPLY[*]}" = "--json" ] || fail "ns_analyze completion gave '${COMPREPLY[*]}'"
    # What follows an option comes from the value --help names for it.
    mkdir rec_dir
    for case in "-d|-di -do" "--jobs rec|" "-cn rec|" "--plots rec|rec_dir" "--outputs rec|rec_dir" \
                "--svg rec|rec_a.raw rec_dir" "--make-tests rec|rec_a.raw rec_dir"; do
        read -r -a words <<<"${case%%|*}"
        COMPREPLY=()
        COMP_WORDS=("$prefix/bin/ns_analyze" "${words[@]}"); COMP_CWORD=${#words[@]}; _ns_analyze
        [ "${COMPREPLY[*]}" = "${case#*|}" ] || fail "ns_analyze completion of '${case%%|*}' gave '${COMPREPLY[*]}'"
    done
)

# The Debian package.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
    deb=$(ls "$work"/deb/*.deb)
    contents=$(dpkg-deb --contents "$deb")
    for path in ./usr/bin/ns_measure ./usr/bin/ns_analyze ./usr/include/nsmeasure/ \
                ./usr/share/man/man1/ns_measure.1 ./usr/share/doc/ns_measure/LICENSE; do
        grep -q " $path" <<<"$contents" || fail "the package lacks $path"
    done
    grep -q "nsmeasure.pc" <<<"$contents" || fail "the package lacks nsmeasure.pc"
    dpkg-deb --field "$deb" Depends | grep -q libc6 || fail "the package states no runtime dependencies"
    # Installed is "install ok installed"; a package removed but not purged
    # ("deinstall ok config-files") is installed no more.
    installed=$(dpkg-query -W -f='${Status}' nsmeasure 2>/dev/null || true)
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null && [ "$installed" != "install ok installed" ]; then
        apt-get -o DPkg::Lock::Timeout=300 install -y -q "$deb" >/dev/null 2>&1 || fail "apt-get could not install $deb"
        got=$(env PATH=/usr/bin:/bin ns_measure "$examples/speech.raw" "$examples/input.raw" "$examples/output.raw") || true
        apt-get -o DPkg::Lock::Timeout=300 purge -y -q nsmeasure >/dev/null 2>&1 || dpkg -P nsmeasure >/dev/null
        [ "$got" = "$expected" ] || fail "ns_measure from the package printed '$got'"
    else
        echo "not root, or nsmeasure already installed: the package was built and listed, not installed"
    fi
else
    echo "dpkg-dev is missing: no Debian package checked" >&2
    exit 77
fi
echo "install test passed"
