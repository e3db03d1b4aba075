#!/usr/bin/env bash
# Makes the certificate fixtures of the certificate checks (test-only keys):
#   ca.der           test CA (P-256, self-signed)
#   leaf.der         "test.local" and 127.0.0.1, issued by the test CA; key leaf.key
#   inter.der        intermediate CA under the test CA
#   leaf_inter.der   "test.local" issued by the intermediate
#   wrong_name.der   "other.local" issued by the test CA
#   other_ca.der     a second CA; other_leaf.der "test.local" issued by it
#   expired.der      "test.local" issued by the test CA, valid in 2020 only
#   cn_only.der      "test.local" in the subject CN only (no SAN)
#   rsa_leaf.der     "test.local" with an RSA-2048 key (rsa_leaf.key), issued by the test CA
#   p384_leaf.der    "test.local" with a P-384 key (p384_leaf.key), issued by the test CA
# Run from anywhere; writes next to this script.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:"$2" -out "$1" 2>/dev/null; }

cat > "$work/ca.cnf" <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
database = WORK/index.txt
new_certs_dir = WORK
serial = WORK/serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[v3_leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:test.local,IP:127.0.0.1
[v3_wrong]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.local
[v3_cn_only]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
CNF
sed -i "s|WORK|$work|g" "$work/ca.cnf"

# issue NAME CN CA_CERT CA_KEY EXT KEY [START END]
issue() {
  local name=$1 cn=$2 ca_cert=$3 ca_key=$4 ext=$5 key=$6
  local start=${7:-20250101000000Z} end=${8:-21250101000000Z}
  : > "$work/index.txt"
  openssl rand -hex 16 > "$work/serial"
  openssl req -new -key "$key" -subj "/CN=$cn" -out "$work/$name.csr" 2>/dev/null
  if [ "$ca_cert" = self ]; then
    openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile "$key" -in "$work/$name.csr" \
      -extensions "$ext" -startdate "$start" -enddate "$end" -out "$work/$name.pem" 2>/dev/null
  else
    openssl ca -batch -config "$work/ca.cnf" -cert "$ca_cert" -keyfile "$ca_key" \
      -in "$work/$name.csr" -extensions "$ext" -startdate "$start" -enddate "$end" \
      -out "$work/$name.pem" 2>/dev/null
  fi
  openssl x509 -in "$work/$name.pem" -outform DER -out "$name.der"
  cp "$work/$name.pem" "$work/$name.crt"
}

ec_key "$work/ca.key" prime256v1
issue ca "Velt Test CA" self "" v3_ca "$work/ca.key"
ec_key leaf.key prime256v1
issue leaf test.local "$work/ca.crt" "$work/ca.key" v3_leaf leaf.key
ec_key "$work/inter.key" prime256v1
issue inter "Velt Test Intermediate" "$work/ca.crt" "$work/ca.key" v3_ca "$work/inter.key"
ec_key "$work/li.key" prime256v1
issue leaf_inter test.local "$work/inter.crt" "$work/inter.key" v3_leaf "$work/li.key"
ec_key "$work/wn.key" prime256v1
issue wrong_name other.local "$work/ca.crt" "$work/ca.key" v3_wrong "$work/wn.key"
ec_key "$work/other_ca.key" prime256v1
issue other_ca "Other Test CA" self "" v3_ca "$work/other_ca.key"
ec_key "$work/ol.key" prime256v1
issue other_leaf test.local "$work/other_ca.crt" "$work/other_ca.key" v3_leaf "$work/ol.key"
ec_key "$work/ex.key" prime256v1
issue expired test.local "$work/ca.crt" "$work/ca.key" v3_leaf "$work/ex.key" \
  20200101000000Z 20201231000000Z
ec_key "$work/cn.key" prime256v1
issue cn_only test.local "$work/ca.crt" "$work/ca.key" v3_cn_only "$work/cn.key"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa_leaf.key 2>/dev/null
issue rsa_leaf test.local "$work/ca.crt" "$work/ca.key" v3_leaf rsa_leaf.key
ec_key p384_leaf.key secp384r1
issue p384_leaf test.local "$work/ca.crt" "$work/ca.key" v3_leaf p384_leaf.key
echo "make-certs: fixtures written to $(pwd)"
