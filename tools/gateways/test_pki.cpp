#include "tools/gateways/test_pki.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "pay/openssl_handles.hpp"

namespace paysvc::testing {
namespace {

using pay::BioPtr;
using pay::EvpPkeyCtxPtr;
using pay::EvpPkeyPtr;
using pay::X509Ptr;

[[noreturn]] void Throw(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("test pki: " + what + (e != 0 ? std::string(": ") + buf : std::string()));
}

int NoPassword(char*, int, int, void*) { return 0; }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

PemKeyPair ToPem(EVP_PKEY* key) {
  BioPtr priv(BIO_new(BIO_s_mem()));
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub || PEM_write_bio_PKCS8PrivateKey(priv.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key) != 1) {
    Throw("writing a key");
  }
  return {BioText(priv.get()), BioText(pub.get())};
}

EvpPkeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr));
  if (key) return key;
  ERR_clear_error();
  bio.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, &NoPassword, nullptr));
  if (!key) Throw("reading a key");
  return key;
}

X509Ptr ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, &NoPassword, nullptr));
  if (!cert) Throw("reading a certificate");
  return cert;
}

void SetName(X509_NAME* name, const std::string& subject) {
  // "/K=V/K=V": split on '/' that starts a new "KEY=".
  size_t pos = 0;
  while (pos < subject.size()) {
    if (subject[pos] != '/') Throw("subject must start with '/': " + subject);
    size_t next = subject.find('/', pos + 1);
    std::string part = subject.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    auto eq = part.find('=');
    if (eq == std::string::npos) Throw("bad subject part: " + part);
    std::string key = part.substr(0, eq);
    std::string value = part.substr(eq + 1);
    if (X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      Throw("subject entry " + key);
    }
    pos = next == std::string::npos ? subject.size() : next;
  }
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  pay::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Throw("extension " + value);
}

CertOptions Opts(std::string subject, std::string serial, bool ca,
                 std::chrono::seconds not_before = std::chrono::seconds(-3600), std::vector<std::string> ips = {}) {
  CertOptions o;
  o.subject = std::move(subject);
  o.serial_decimal = std::move(serial);
  o.ca = ca;
  o.not_before = not_before;
  o.ip_sans = std::move(ips);
  return o;
}

}  // namespace

PemKeyPair NewRsaKey(int bits) {
  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) Throw("RSA key generation");
  return ToPem(key.get());
}

PemKeyPair NewEcKey() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Throw("EC key generation");
  return ToPem(key.get());
}

std::string IssueCertificate(const CertOptions& options, const std::string& subject_key_pem,
                             const std::string& issuer_cert_pem, const std::string& issuer_key_pem) {
  EvpPkeyPtr subject_key = ReadKey(subject_key_pem);
  EvpPkeyPtr issuer_key = ReadKey(issuer_key_pem);
  X509Ptr cert(X509_new());
  if (!cert) Throw("X509_new");
  X509_set_version(cert.get(), 2);
  BIGNUM* bn = nullptr;
  if (BN_dec2bn(&bn, options.serial_decimal.c_str()) == 0) Throw("serial " + options.serial_decimal);
  pay::BignumPtr serial(bn);
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) Throw("serial");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>((options.not_before + options.lifetime).count()));
  X509_set_pubkey(cert.get(), subject_key.get());
  SetName(X509_get_subject_name(cert.get()), options.subject);
  X509Ptr issuer;
  if (issuer_cert_pem.empty()) {
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  } else {
    issuer = ReadCert(issuer_cert_pem);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
  }
  X509* issuer_ptr = issuer ? issuer.get() : cert.get();
  if (options.ca) {
    AddExt(cert.get(), issuer_ptr, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuer_ptr, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), issuer_ptr, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), issuer_ptr, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  AddExt(cert.get(), issuer_ptr, NID_subject_key_identifier, "hash");
  if (!options.ip_sans.empty()) {
    std::string san;
    for (const auto& ip : options.ip_sans) san += (san.empty() ? "IP:" : ",IP:") + ip;
    AddExt(cert.get(), issuer_ptr, NID_subject_alt_name, san);
  }
  if (X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) == 0) Throw("X509_sign");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) Throw("PEM_write_bio_X509");
  return BioText(out.get());
}

std::string CertificateSerialHex(const std::string& cert_pem) {
  X509Ptr cert = ReadCert(cert_pem);
  pay::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!bn) Throw("serial");
  pay::OpensslCharPtr hex(BN_bn2hex(bn.get()));
  return std::string(hex.get());
}

std::string PemBody(const std::string& pem) {
  std::string body;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    std::string line = pem.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? pem.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("-----")) continue;
    body += line;
  }
  return body;
}

std::string ToPkcs1(const std::string& private_pem) {
  EvpPkeyPtr key = ReadKey(private_pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  // The "type-specific" encoder of an RSA key writes PKCS #1.
  if (PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Throw("PKCS #1 encoding");
  }
  return BioText(out.get());
}

TestPki TestPki::Generate() {
  TestPki p;
  p.alipay_root_key = NewRsaKey();
  p.alipay_root_cert = IssueCertificate(Opts("/C=CN/O=Test Alipay Root, Inc./OU=Certification Authority/CN=Test Alipay Root CA R1", "287248153452012939218337613580523911117", true),
                                        p.alipay_root_key.private_pem, "", p.alipay_root_key.private_pem);
  PemKeyPair ec_root = NewEcKey();
  std::string ec_root_cert = IssueCertificate(Opts("/C=CN/O=Test Alipay Root/CN=Test Alipay Root CA E1", "4216300123", true),
                                              ec_root.private_pem, "", ec_root.private_pem);
  PemKeyPair rsa_root2 = NewRsaKey();
  std::string rsa_root2_cert = IssueCertificate(Opts("/C=CN/O=Test Alipay Root/CN=Test Alipay Root CA R2", "7", true),
                                                rsa_root2.private_pem, "", rsa_root2.private_pem);
  p.alipay_root_bundle = p.alipay_root_cert + ec_root_cert + rsa_root2_cert;
  p.alipay_key = NewRsaKey();
  p.alipay_cert = IssueCertificate(Opts("/C=CN/O=Test Alipay/OU=Alipay Open Platform/CN=2088000000000000", "4294967297001", false),
                                   p.alipay_key.public_pem, p.alipay_root_cert, p.alipay_root_key.private_pem);
  p.app_key = NewRsaKey();
  p.app_cert = IssueCertificate(Opts("/C=CN/O=测试商户有限公司/OU=Alipay/CN=2021000000000001", "18446744073709551617", false),
                                p.app_key.public_pem, p.alipay_root_cert, p.alipay_root_key.private_pem);

  p.wechat_ca_key = NewRsaKey();
  p.wechat_ca_cert = IssueCertificate(Opts("/C=CN/O=Test Tenpay/CN=Test Tenpay CA", "1", true),
                                      p.wechat_ca_key.private_pem, "", p.wechat_ca_key.private_pem);
  p.merchant_key = NewRsaKey();
  p.merchant_cert = IssueCertificate(Opts("/C=CN/O=Test Merchant/CN=1900000001", "612880935203472954003711357398813347839", false),
                                     p.merchant_key.public_pem, p.wechat_ca_cert, p.wechat_ca_key.private_pem);
  p.merchant_serial = CertificateSerialHex(p.merchant_cert);
  p.platform_old_key = NewRsaKey();
  p.platform_old_cert = IssueCertificate(Opts("/C=CN/O=Test Tenpay/CN=Tenpay.com Root CA platform old", "433622950389210098431264716937543291921", false, std::chrono::seconds(-30 * 24 * 3600)),
                                         p.platform_old_key.public_pem, p.wechat_ca_cert, p.wechat_ca_key.private_pem);
  p.platform_old_serial = CertificateSerialHex(p.platform_old_cert);
  p.platform_key = NewRsaKey();
  p.platform_cert = IssueCertificate(Opts("/C=CN/O=Test Tenpay/CN=Tenpay.com Root CA platform", "478955293814624617126306395826591413268", false),
                                     p.platform_key.public_pem, p.wechat_ca_cert, p.wechat_ca_key.private_pem);
  p.platform_serial = CertificateSerialHex(p.platform_cert);
  p.wechat_public_key = NewRsaKey();
  p.wechat_public_key_id = "PUB_KEY_ID_0119000000012025010100000000000001";

  p.tls_ca_key = NewRsaKey();
  p.tls_ca_cert = IssueCertificate(Opts("/C=CN/O=Test Gateways/CN=Test Gateway CA", "1", true),
                                   p.tls_ca_key.private_pem, "", p.tls_ca_key.private_pem);
  p.tls_server_key = NewRsaKey();
  p.tls_server_cert = IssueCertificate(Opts("/C=CN/O=Test Gateways/CN=127.0.0.1", "2", false, std::chrono::seconds(-3600), {"127.0.0.1"}),
                                       p.tls_server_key.public_pem, p.tls_ca_cert, p.tls_ca_key.private_pem);
  return p;
}

const TestPki& TestPki::Shared() {
  static const TestPki pki = Generate();
  return pki;
}

std::map<std::string, std::string> TestPki::WriteFiles(const std::string& dir) const {
  std::filesystem::create_directories(dir);
  std::map<std::string, std::string> paths;
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name + ".pem";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("test pki: cannot write " + path);
    paths[name] = path;
  };
  write("alipay_root_cert", alipay_root_cert);
  write("alipay_root_bundle", alipay_root_bundle);
  write("alipay_cert", alipay_cert);
  write("app_cert", app_cert);
  write("merchant_key", merchant_key.private_pem);
  write("merchant_cert", merchant_cert);
  write("platform_cert", platform_cert);
  write("wechat_public_key", wechat_public_key.public_pem);
  write("tls_ca_cert", tls_ca_cert);
  return paths;
}

}  // namespace paysvc::testing
