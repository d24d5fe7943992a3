#!/bin/sh
# scripts/release-sign authenticode against a throwaway CA made here: one call
# signs two copies of a tiny Windows program in place, and both verify under
# that CA (and not under another one, nor unsigned, nor with a byte changed);
# a wrong key, a missing file or a file that is no program make the command
# fail and leave the file as it was, with nothing left beside it.
#   tests/windows/signing/authenticode_test.sh
# Exits 77 (skipped) without osslsigncode, openssl or the mingw-w64 compiler.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
release_sign="$here/../../../scripts/release-sign"

skip() {
    echo "authenticode_test: skipped: $1"
    exit 77
}
command -v osslsigncode >/dev/null || skip "osslsigncode not installed (scripts/install-deps)"
command -v openssl >/dev/null || skip "openssl not installed"
command -v x86_64-w64-mingw32-gcc >/dev/null || skip "x86_64-w64-mingw32-gcc not installed"

tmp=$(mktemp -d /tmp/tunvora-authenticode.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
cd "$tmp"

fail() {
    echo "authenticode_test: FAILED: $1" >&2
    [ ! -s out ] || sed 's/^/  /' out >&2
    exit 1
}
run() { "$@" >out 2>&1; }
sign() { run sh "$release_sign" authenticode "$@"; }
verify() { run sh "$release_sign" authenticode-verify "$@"; }
# Nothing but the expected files in the directory: no temporary left behind.
# shellcheck disable=SC2012  # our own plain names
only() { [ "$(ls -A)" = "$(printf '%s\n' "$@" | sort)" ] || fail "stray files: $(ls -A | tr '\n' ' ')"; }

# The CA, a code-signing certificate it issued (the chain file holds both),
# and a second CA that issued nothing.
run sh "$here/test-ca.sh" . || fail "test-ca.sh"
run sh "$here/test-ca.sh" other || fail "test-ca.sh: the second CA"
mv other/root.pem stranger.pem
mv other/leaf.key stranger.key  # a key that belongs to no certificate here
rm -r other

printf '#include <stdio.h>\nint main(void) { puts("Tunvora"); return 0; }\n' >hello.c
run x86_64-w64-mingw32-gcc -O2 -s -o hello.exe hello.c || fail "mingw-w64 compile"
rm -f hello.c out
cp hello.exe a.exe
cp hello.exe b.exe
echo "not a program" >notes.txt
cp notes.txt notes.orig
files="a.exe b.exe chain.pem hello.exe leaf.key leaf.pem notes.orig notes.txt root.key root.pem stranger.key stranger.pem"

# One call signs both files in place, keeps their mode, and names the
# program, its URL and the digest in the signature.
url=https://tunvora.example/download
TUNVORA_AUTHENTICODE_URL=$url sign chain.pem leaf.key a.exe b.exe || fail "signing two files"
for f in a.exe b.exe; do
    ! cmp -s hello.exe "$f" || fail "$f unchanged after signing"
    [ -x "$f" ] || fail "$f lost its mode"
    run osslsigncode verify -CAfile root.pem -in "$f" || fail "$f: osslsigncode verify"
    { grep -q Tunvora out && grep -qF "$url" out && grep -q SHA256 out; } || fail "$f: name, URL or digest missing"
done
# shellcheck disable=SC2086  # $files is a list of names
only $files out
verify root.pem a.exe b.exe || fail "verify of freshly signed files"

# Verification needs a signature that chains to the given CA, over the exact bytes.
verify stranger.pem a.exe && fail "verified under a CA that issued nothing"
verify root.pem hello.exe && fail "verified an unsigned file"
cp a.exe tampered.exe
at=$(($(wc -c <hello.exe) / 2))
byte=$(od -An -tu1 -j "$at" -N1 tampered.exe | tr -d ' ')
# shellcheck disable=SC2059
printf "\\$(printf %03o $((255 - byte)))" | dd of=tampered.exe bs=1 seek="$at" conv=notrunc 2>/dev/null
verify root.pem a.exe tampered.exe && fail "verified a file changed after signing"
{ grep -q "verified a.exe" out && grep -q "tampered.exe: no valid" out; } || fail "the failing file is not named"
rm tampered.exe

# Refused signings: the command fails, names the culprit and leaves FILE as ORIG.
refused() { # WHAT CULPRIT FILE ORIG ARGS...
    what=$1 culprit=$2 file=$3 orig=$4
    shift 4
    sign "$@" && fail "$what: signing succeeded"
    grep -qF "$culprit" out || fail "$what: $culprit not named"
    cmp -s "$file" "$orig" || fail "$what: $file changed"
    # shellcheck disable=SC2086  # $files is a list of names
    only $files out
}
cp hello.exe c.exe
files="$files c.exe"
refused "wrong key" stranger.key c.exe hello.exe chain.pem stranger.key c.exe
refused "missing file" missing.exe c.exe hello.exe chain.pem leaf.key c.exe missing.exe
refused "not a program" notes.txt notes.txt notes.orig chain.pem leaf.key notes.txt

echo "authenticode_test: passed"
