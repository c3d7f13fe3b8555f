#include "tests/support/signature_check.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "pay/openssl_handles.hpp"

namespace paysvc::testing {

std::string SignedLines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p + "\n";
  return out;
}

bool VerifiesWithCertificate(const std::string& cert_pem, const std::string& message,
                             const std::string& signature_base64) {
  pay::BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!bio) return false;
  pay::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return false;
  pay::EvpPkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;

  // EVP_DecodeBlock keeps the padding's zero bytes; a 2048-bit signature is
  // 256 bytes, so 344 base64 characters with one '='.
  std::vector<unsigned char> sig(signature_base64.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(sig.data(), reinterpret_cast<const unsigned char*>(signature_base64.data()),
                                static_cast<int>(signature_base64.size()));
  if (n < 0 || signature_base64.size() % 4 != 0) return false;
  size_t len = static_cast<size_t>(n);
  for (size_t i = signature_base64.size(); i > 0 && signature_base64[i - 1] == '='; --i) --len;

  pay::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), len, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace paysvc::testing
