// Certificates made at test time: a throw-away CA and leaf certificates signed by it, written
// as PEM files into a temporary directory. Nothing secret is ever kept in the tree.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace testcerts {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Identity {
    Key key;
    Cert cert;
};

// A self-signed CA with the common name cn.
Identity make_ca(const std::string& cn);

// A leaf certificate for cn (also its DNS name; 127.0.0.1 as an IP name), signed by ca.
Identity make_leaf(const Identity& ca, const std::string& cn);

// A 2048-bit RSA key without a certificate, for keys of another type than the certificate's.
Identity make_rsa_key();

// A revocation list of ca (PEM text) naming the certificates of revoked, valid for a week.
std::string make_crl(const Identity& ca, const std::vector<const Identity*>& revoked);

// The PEM form of a certificate.
std::string cert_pem(const Identity& id);

// Writes the PEM form; an empty passphrase writes the key in the clear. A key file is made mode
// 0600.
void write_cert(const std::string& path, const Identity& id);
void write_key(const std::string& path, const Identity& id, const std::string& passphrase = "");
void write_file(const std::string& path, const std::string& text);

// The common name of a certificate's subject.
std::string common_name(X509* cert);

}  // namespace testcerts
