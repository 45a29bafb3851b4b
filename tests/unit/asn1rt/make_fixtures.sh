#!/bin/sh
# Makes real encodings with the openssl command line and the gost engine: a CA certificate with
# the usual extensions, a leaf, a CRL with a revoked entry, a time-stamp request, a time-stamp
# reply, an OCSP request and response, and a CMS signed message. Usage: make_fixtures.sh DIR
set -eu
cd "$1"
cat > gost.cnf <<'CNF'
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
default_algorithms = ALL
[req]
distinguished_name = dn
[dn]
[v3ca]
basicConstraints = critical,CA:TRUE
keyUsage = keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://127.0.0.1/ca.crl
authorityInfoAccess = OCSP;URI:http://127.0.0.1/ocsp,caIssuers;URI:http://127.0.0.1/ca.crt
certificatePolicies = 1.2.643.100.113.1,1.2.3.4
[v3tsa]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,nonRepudiation
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
subjectAltName = email:tsa@example.com,DNS:tsa.example.com,IP:127.0.0.1,URI:http://tsa.example.com/
[ca]
default_ca = myca
[myca]
database = index.txt
crlnumber = crlnumber
default_md = md_gost12_256
default_crl_days = 7
[tsa]
default_tsa = tsa1
[tsa1]
serial = tsaserial
signer_cert = tsa.pem
signer_key = tsa.key
signer_digest = md_gost12_256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5
digests = md_gost12_256, sha256
accuracy = secs:1, millisecs:500, microsecs:100
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
export OPENSSL_CONF="$PWD/gost.cnf"
: > index.txt
echo 1000 > crlnumber
echo 01 > tsaserial
openssl req -x509 -config gost.cnf -newkey gost2012_256 -pkeyopt paramset:A \
  -subj "/CN=Test CA/O=Trovane/C=RU" -utf8 -days 30 -extensions v3ca -keyout ca.key -nodes \
  -out ca.pem
openssl req -config gost.cnf -newkey gost2012_256 -pkeyopt paramset:A \
  -subj "/CN=Test TSA/emailAddress=tsa@example.com/C=RU" -keyout tsa.key -nodes -out tsa.csr
openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 0x00A1B2C3 -days 30 \
  -extfile gost.cnf -extensions v3tsa -out tsa.pem
openssl req -x509 -newkey rsa:2048 -subj "/CN=RSA leaf/OU=Unit/O=Org" -days 30 \
  -keyout rsa.key -nodes -out rsa.pem
openssl ca -config gost.cnf -revoke tsa.pem -keyfile ca.key -cert ca.pem -crl_reason keyCompromise
openssl ca -config gost.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem
for f in ca tsa rsa; do openssl x509 -in $f.pem -outform DER -out $f.der; done
openssl crl -in crl.pem -outform DER -out crl.der
echo "hello" > data.txt
openssl ts -query -config gost.cnf -data data.txt -sha256 -cert -tspolicy 1.2.3.4.5 -out tsq.der
openssl ts -query -config gost.cnf -data data.txt -sha256 -no_nonce -out tsq_nononce.der
openssl ts -reply -config gost.cnf -queryfile tsq.der -out tsr.der
openssl ts -reply -config gost.cnf -in tsr.der -token_out -out tst.der
openssl ocsp -issuer ca.pem -cert tsa.pem -reqout ocspreq.der
openssl ocsp -issuer ca.pem -cert tsa.pem -no_nonce -reqout ocspreq_nononce.der
printf 'V\t300101000000Z\t\t01\tunknown\t/CN=x\n' > ocspindex.txt
openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin ocspreq.der \
  -respout ocspresp.der
openssl cms -sign -binary -in data.txt -signer tsa.pem -inkey tsa.key -certfile ca.pem -outform DER \
  -nodetach -out signed.der
openssl cms -sign -binary -in data.txt -signer rsa.pem -inkey rsa.key -outform DER -nodetach \
  -stream -indef -out signed_ber.der
openssl cms -encrypt -binary -in data.txt -recip tsa.pem -gost89 -outform DER -out enveloped.der
openssl cms -encrypt -binary -in data.txt -recip tsa.pem -kuznyechik-ctr-acpkm -outform DER \
  -out enveloped_kuz.der
