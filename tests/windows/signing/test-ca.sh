#!/bin/sh
# A throwaway code-signing setup for tests, made in DIR unless it is there:
#   root.pem, root.key    a CA valid for ten days
#   leaf.pem, leaf.key    a code-signing certificate it issued (CN=Tunvora)
#   chain.pem             leaf then root, for scripts/release-sign authenticode
#   tests/windows/signing/test-ca.sh DIR
# Ten days, so a build folder kept between runs does not need new ones each time;
# older ones are made anew.
set -eu
dir=${1:?usage: test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
if [ -s chain.pem ] && openssl x509 -in leaf.pem -noout -checkend 86400 >/dev/null 2>&1; then
    exit 0
fi
rm -f root.pem root.key leaf.pem leaf.key chain.pem
ext=$(mktemp)
csr=$(mktemp)
trap 'rm -f "$ext" "$csr" root.srl' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 10 -subj /CN=root \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$ext"
openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out "$csr" -subj /CN=Tunvora 2>/dev/null
openssl x509 -req -in "$csr" -CA root.pem -CAkey root.key -CAcreateserial -days 10 -extfile "$ext" \
    -out leaf.pem 2>/dev/null
cat leaf.pem root.pem >chain.pem
