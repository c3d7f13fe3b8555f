#include "tests/support/signature_check.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "pay/openssl_handles.hpp"

namespace paysvc::testing {

namespace {

pay::EvpPkeyPtr PublicKey(const std::string& pem) {
  pay::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  if (pem.find("CERTIFICATE") != std::string::npos) {
    pay::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return pay::EvpPkeyPtr(cert ? X509_get_pubkey(cert.get()) : nullptr);
  }
  return pay::EvpPkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

std::string SignedLines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p + "\n";
  return out;
}

bool RsaSha256Verifies(const std::string& public_pem, const std::string& message, const std::string& signature_base64) {
  pay::EvpPkeyPtr key = PublicKey(public_pem);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;

  if (signature_base64.empty() || signature_base64.size() % 4 != 0) return false;
  std::vector<unsigned char> sig(signature_base64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(sig.data(), reinterpret_cast<const unsigned char*>(signature_base64.data()),
                                static_cast<int>(signature_base64.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t len = static_cast<size_t>(n);
  for (size_t i = signature_base64.size(); i > 0 && signature_base64[i - 1] == '='; --i) --len;

  pay::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), len, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace paysvc::testing
