// Cryptographic helpers shared by the provider clients and their notification
// checks: base64, digests, RSA-SHA256 (PKCS #1 v1.5) signatures, PEM keys and
// certificates, AES-256-GCM. Error texts never carry key material.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pay/openssl_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::pay {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Strict: standard alphabet, padding required, no white space. The error
// text is "illegal base64 data at input byte N".
utils::Result<std::string> Base64Decode(std::string_view text);

std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Md5Hex(std::string_view data);     // 32 lowercase hex digits
std::string HexLower(std::string_view bytes);
std::string RandomBytes(size_t n);             // from the OpenSSL generator; throws when it fails

// The whole file; the error text names the path and the system's reason.
utils::Result<std::string> ReadFile(const std::string& path);

// A PEM block "PRIVATE KEY" (PKCS #8) or "RSA PRIVATE KEY" (PKCS #1); either
// DER form is accepted under either label. Only RSA keys; encrypted keys are refused.
utils::Result<EvpPkeyPtr> LoadPrivateKeyPem(std::string_view pem);
// A PEM "CERTIFICATE", "PUBLIC KEY" or "RSA PUBLIC KEY": the RSA public key in it.
utils::Result<EvpPkeyPtr> LoadPublicKeyPem(std::string_view pem);
// The first certificate of a PEM text.
utils::Result<X509Ptr> LoadCertificatePem(std::string_view pem);
// Every certificate of a PEM bundle, in order; an error when there is none.
utils::Result<std::vector<X509Ptr>> LoadCertificatesPem(std::string_view pem);
// The PEM text of a certificate or of a public key.
std::string CertificateToPem(X509* cert);
std::string PublicKeyToPem(EVP_PKEY* key);

// RSA PKCS #1 v1.5 over SHA-256; signatures as raw bytes.
utils::Result<std::string> RsaSha256Sign(EVP_PKEY* key, std::string_view data);
utils::Result<void> RsaSha256Verify(EVP_PKEY* key, std::string_view data, std::string_view signature);
// The same with the signature in base64.
utils::Result<std::string> RsaSha256SignBase64(EVP_PKEY* key, std::string_view data);
utils::Result<void> RsaSha256VerifyBase64(EVP_PKEY* key, std::string_view data, std::string_view signature_b64);

// AEAD_AES_256_GCM with a 16-byte tag appended to the ciphertext. key: 32 bytes.
utils::Result<std::string> Aes256GcmEncrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                                            std::string_view plaintext);
utils::Result<std::string> Aes256GcmDecrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                                            std::string_view ciphertext_and_tag);

// The texts of OpenSSL's error queue for this thread, joined by "; ", and
// clears it. "unknown error" when the queue is empty.
std::string TakeOpensslError();

}  // namespace paysvc::pay
