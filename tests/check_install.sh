#!/usr/bin/env bash
# Installs the build as a package build does, into a staging folder (DESTDIR)
# for a temporary prefix, and checks that exactly the driver's files land
# there. Then moves them to the prefix, as installing the package would, and
# uses them as clients do: pkg-config, an EGL-on-GBM program built from its
# flags and, where given, vulkaninfo and clinfo through the loaders'
# variables. Each client must load the installed libzuno.so and no other EGL,
# GLES or GBM library.
#
# check_install.sh CMAKE BUILD_DIR LIBDIR TRIPLET PROCESSOR "CC [ARGS]" CLIENT_C [VULKANINFO] [CLINFO]
set -euo pipefail
cmake=$1 build=$2 libdir=$3 triplet=$4 processor=$5 cc=$6 client_source=$7
vulkaninfo=${8:-} clinfo=${9:-}

fail() { echo "check_install: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/zuno
stage=$tmp/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >/dev/null
[ ! -e "$prefix" ] || fail "the install wrote to $prefix, not under DESTDIR"

# The layout, relative to the prefix: anything installed elsewhere keeps its
# full path and shows up as a difference.
expected=$({
    printf '%s\n' etc/OpenCL/vendors/zuno.icd include/gbm.h "$libdir/libzuno.so" \
        "share/vulkan/icd.d/zuno_icd.$processor.json"
    for name in egl glesv2 glesv1_cm gbm; do
        echo "$libdir/pkgconfig/$name.pc"
    done
    for name in libEGL.so.1 libGLESv2.so.2 libGLESv1_CM.so.1 libgbm.so.1 \
                libEGL.so libGLESv2.so libGLESv1_CM.so libgbm.so; do
        echo "$libdir/$name -> libzuno.so"
    done
} | sort)
actual=$(find "$stage" ! -type d | while read -r file; do
    if [ -L "$file" ]; then
        echo "${file#"$stage$prefix/"} -> $(readlink "$file")"
    else
        echo "${file#"$stage$prefix/"}"
    fi
done | sort)
if [ "$expected" != "$actual" ]; then
    echo "installed files differ (< expected, > installed):"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi

mv "$stage$prefix" "$prefix"
lib=$prefix/$libdir/libzuno.so
manifest=$prefix/share/vulkan/icd.d/zuno_icd.$processor.json
named=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["ICD"]["library_path"])' "$manifest")
[ "$named" = "$lib" ] || fail "the Vulkan manifest names $named, not $lib"
icd=$prefix/etc/OpenCL/vendors/zuno.icd
[ "$(cat "$icd")" = libzuno.so ] || fail "the OpenCL ICD file names $(cat "$icd")"

# Only the installed .pc files and the system's for this architecture.
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig:/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
for row in egl=1.4 glesv2=3.2 glesv1_cm=1.1 gbm=; do
    name=${row%=*} version=${row#*=}
    [ "$(pkg-config --path "$name")" = "$prefix/$libdir/pkgconfig/$name.pc" ] ||
        fail "pkg-config finds $name elsewhere: $(pkg-config --path "$name")"
    [ -z "$version" ] || [ "$(pkg-config --modversion "$name")" = "$version" ] ||
        fail "$name.pc gives version $(pkg-config --modversion "$name"), not $version"
done
flags=$(pkg-config --cflags --libs egl glesv2 gbm)

# run NAME COMMAND...: runs COMMAND with its output in $out, failing the
# check when it fails; then the dynamic loader's log of the run must show
# the installed library loaded, and no other library named like an API
# library.
run() {
    local name=$1 loaded
    shift
    out=$(LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/ld-$name "$@" 2>&1) || fail "$name failed:
$out"
    loaded=$(cat "$tmp/ld-$name".* | grep -oE 'calling init: [^ ]+' | awk '{ print $3 }' |
             grep -E '/lib[^/]*(EGL|GLES|gbm|zuno)[^/]*$' | sort -u || true)
    [ "$loaded" = "$lib" ] || fail "$name: expected $lib to be loaded alone, loaded:
${loaded:-nothing}"
}

# A program built with the installed flags only (word splitting of the
# compiler command and the flags is meant) against the installed gbm.h.
# shellcheck disable=SC2086
$cc -o "$tmp/client" "$client_source" -MMD -MF "$tmp/client.d" $flags ||
    fail "the client does not build with: $flags"
grep -q "$prefix/include/gbm.h" "$tmp/client.d" || fail "the client was built against another gbm.h"
needed=$(readelf -dW "$tmp/client" | awk '/NEEDED/ { gsub(/[][]/, "", $5); print $5 }')
if ! grep -qx libzuno.so <<<"$needed" || grep -qiE 'libEGL|libgbm|libGLES' <<<"$needed"; then
    fail "the client needs other libraries than libzuno.so:
$needed"
fi
node=$tmp/drm-node
: >"$node"
run client env ZUNO_SIM_DRM_NODE="$node" LD_LIBRARY_PATH="$prefix/$libdir" "$tmp/client" "$node"

# The Vulkan loader finds the library through the manifest alone.
if [ -n "$vulkaninfo" ]; then
    run vulkaninfo env -u DISPLAY -u WAYLAND_DISPLAY VK_DRIVER_FILES="$manifest" \
        VK_LOADER_LAYERS_DISABLE=~all~ "$vulkaninfo" --summary
    grep -qE '^[[:space:]]*deviceName += ' <<<"$out" || fail "vulkaninfo lists no device:
$out"
fi

# The OpenCL ICD loader opens the soname the ICD file names, in the library
# search path.
if [ -n "$clinfo" ]; then
    run clinfo env OCL_ICD_VENDORS="$icd" OCL_ICD_FILENAMES= LD_LIBRARY_PATH="$prefix/$libdir" "$clinfo" -l
    if [ "$(grep -c '^Platform #' <<<"$out")" != 1 ] || ! grep -q '^ `-- Device #0: ' <<<"$out"; then
        fail "clinfo -l does not list one platform with a device:
$out"
    fi
fi
echo "installed layout, pkg-config, client${vulkaninfo:+, vulkaninfo}${clinfo:+, clinfo}: all use $lib"
