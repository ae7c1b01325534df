/*
 * Builds throw-away X.509 certificates, keys and revocation lists with OpenSSL and writes them as
 * PEM. Each maker generates a key first; make_ca and make_leaf then fill a certificate around its
 * public half, set the issuer, add the extensions and sign last, because the signature covers
 * everything before it. A CA identity must exist before its leaves or its CRL, since its subject
 * name and private key go into both. One counter supplies the serials, by which make_crl later
 * names the revoked certificates.
 */
#include "tests/support/test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace testcerts {

namespace {

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    if (!k) throw std::runtime_error("EC key generation failed");
    return k;
}

// The context tells OpenSSL where key identifiers come from: "hash" digests the public key of
// cert, "keyid" copies the subject key identifier of issuer. The public key must therefore be set
// on cert, and the identifier must be on issuer, before the call that uses it.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    // Position -1 appends. The certificate stores a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    Cert c(X509_new());
    // X.509 versions are encoded from zero: 2 means v3, the version that has extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Starting an hour back keeps the certificate valid for a verifier whose clock is a little
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * 30);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    return c;
}

// The first call returns 1001. Serials must differ within one issuer, because a CRL entry
// identifies a certificate by its serial.
long next_serial() {
    static long serial = 1000;
    return ++serial;
}

}  // namespace

Identity make_ca(const std::string& cn) {
    Identity ca{new_key(), nullptr};
    ca.cert = new_cert(ca.key.get(), cn, next_serial());
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_ext(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // make_leaf copies this identifier into the leaf's authority key identifier, which ties the
    // leaf to this CA's key.
    add_ext(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");
    return ca;
}

Identity make_leaf(const Identity& ca, const std::string& cn) {
    Identity id{new_key(), nullptr};
    id.cert = new_cert(id.key.get(), cn, next_serial());
    X509_set_issuer_name(id.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_ext(id.cert.get(), ca.cert.get(), NID_basic_constraints, "CA:FALSE");
    add_ext(id.cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid");
    std::string san = "DNS:" + cn + ",IP:127.0.0.1";
    add_ext(id.cert.get(), ca.cert.get(), NID_subject_alt_name, san.c_str());
    if (X509_sign(id.cert.get(), ca.key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");
    return id;
}

Identity make_rsa_key() {
    Identity id{Key(EVP_RSA_gen(2048)), nullptr};
    if (!id.key) throw std::runtime_error("RSA key generation failed");
    return id;
}

std::string make_crl(const Identity& ca, const std::vector<const Identity*>& revoked) {
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    // Counted from zero as well: 1 means a version 2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get()));
    // Dated a minute back, so that the list is already in force when it is first read.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, -60), ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 86400L * 7), ASN1_TIME_free);
    X509_CRL_set1_lastUpdate(crl.get(), now.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const Identity* id : revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(id->cert.get()));
        X509_REVOKED_set_revocationDate(r, now.get());
        // The list takes ownership of r, so it is not freed here. The serial and the date were
        // copied into r, so id and now keep their own.
        X509_CRL_add0_revoked(crl.get(), r);
    }
    X509_CRL_sort(crl.get());
    if (X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()) == 0) throw std::runtime_error("CRL sign");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(b, crl.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the buffer of the BIO, so the text must be copied out before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

std::string cert_pem(const Identity& id) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, id.cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

void write_cert(const std::string& path, const Identity& id) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    PEM_write_X509(f, id.cert.get());
    fclose(f);
}

void write_key(const std::string& path, const Identity& id, const std::string& passphrase) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    if (passphrase.empty()) {
        PEM_write_PrivateKey(f, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        // Passing the passphrase as bytes and length keeps OpenSSL from prompting for one on the
        // terminal.
        PEM_write_PrivateKey(f, id.key.get(), EVP_aes_128_cbc(),
                             reinterpret_cast<const unsigned char*>(passphrase.data()),
                             static_cast<int>(passphrase.size()), nullptr, nullptr);
    }
    fclose(f);
    chmod(path.c_str(), 0600);  // as a key file is kept: the daemon warns of one others may read
}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string common_name(X509* cert) {
    // A name longer than 255 bytes is cut to leave room for the terminator; a subject without a
    // common name leaves the zeroed buffer, hence "".
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

}  // namespace testcerts
