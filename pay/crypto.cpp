/*
 * Wraps OpenSSL for PEM loading, RSA-SHA256 signatures, AES-256-GCM, digests and random bytes,
 * next to base64, hex and file reading. Key loaders pass the text through MemBio and ReadPemBlock,
 * decode the bytes by label and end in RequireRsa. Bad input comes back as a failed Result, while
 * helpers that return a plain value throw when OpenSSL fails. OpenSSL keeps its errors in a queue
 * per thread, so error paths either read it empty with TakeOpensslError or clear it; leftovers
 * would turn up in a later, unrelated message.
 */
#include "pay/crypto.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/base64.hpp"

namespace paysvc::pay {
namespace {

std::unexpected<utils::Error> IllegalBase64(size_t at) {
  return utils::Fail("illegal base64 data at input byte " + std::to_string(at));
}

BioPtr MemBio(std::string_view data) {
  // The BIO reads the caller's memory without copying it, so data must stay alive as long as the
  // BIO does.
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw std::runtime_error("BIO_new_mem_buf: " + TakeOpensslError());
  return bio;
}

// One PEM block: its label and DER bytes.
struct PemBlock {
  std::string name;
  std::string der;
};

// Text before the first BEGIN line is skipped, and so are blocks after the first one, since a
// single block is read. The header fields of the block are dropped, and its content is not
// decrypted.
utils::Result<PemBlock> ReadPemBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return utils::Fail("no PEM block found");
  }
  // The length is passed because DER bytes may contain zeros.
  PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  // These three buffers were allocated by OpenSSL and have to go back through its own free
  // function.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

utils::Result<EvpPkeyPtr> RequireRsa(EvpPkeyPtr key) {
  // The signing and verifying functions set PKCS #1 v1.5 padding, which works with plain RSA keys
  // only. A key of another type is freed here, as the function owns it.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return utils::Fail("the key is not an RSA key");
  return key;
}

std::string DigestRaw(const EVP_MD* md, std::string_view data) {
  // Large enough for every digest OpenSSL offers; len then says how much was written, 32 bytes for
  // SHA-256 and 16 for MD5.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    throw std::runtime_error("EVP_Digest: " + TakeOpensslError());
  }
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

}  // namespace

std::string TakeOpensslError() {
  std::string text;
  unsigned long e = 0;
  // Reads the oldest entry first and removes it, so the queue is empty afterwards and a second
  // call in a row returns "unknown error".
  while ((e = ERR_get_error()) != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    if (!text.empty()) text += "; ";
    text += buf.data();
  }
  return text.empty() ? "unknown error" : text;
}

std::string Base64Encode(std::string_view data) { return utils::Base64Encode(data); }

utils::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i < 4) return IllegalBase64(i);  // a cut quantum is reported where it starts
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding is accepted in the last two places of a group only, and it counts as zero bits.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return IllegalBase64(i + k);  // data after padding
      v[k] = utils::Base64Value(static_cast<char>(c));
      if (v[k] < 0) return IllegalBase64(i + k);
    }
    // Padding ends the data, so "TQ==TQ==" fails at byte 4 although each half would decode alone.
    if (pad > 0 && i + 4 != text.size()) return IllegalBase64(i + 4);
    if (pad == 1 && text[i + 2] == '=') return IllegalBase64(i + 2);
    // Four values of 6 bits make 24 bits, or three bytes, and each padding sign drops one byte
    // from the end. "TWE=" has the values 19, 22, 4 and 0, which give 0x4D6100; with one padding
    // sign the first two bytes remain, "Ma".
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
    i += 4;
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable must be unsigned: a negative char would index before the start of the table.
  // The byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256(std::string_view data) { return DigestRaw(EVP_sha256(), data); }

std::string Md5Hex(std::string_view data) { return HexLower(DigestRaw(EVP_md5(), data)); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A failure throws instead of returning, because the buffer would still hold zeros that a caller
  // could take for random bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes: " + TakeOpensslError());
  }
  return out;
}

utils::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  // An empty file sets the fail bit on buf and not on in, so it gives an empty text and no error.
  buf << in.rdbuf();
  if (in.bad()) return utils::Fail("read " + path + ": " + std::strerror(errno));
  return buf.str();
}

utils::Result<EvpPkeyPtr> LoadPrivateKeyPem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  auto block = ReadPemBlock(bio.get());
  if (!block) return utils::Fail("private key: " + block.error().text);
  // An "ENCRYPTED PRIVATE KEY" block is refused here, as there is no way to pass a password.
  if (block->name != "PRIVATE KEY" && block->name != "RSA PRIVATE KEY") {
    return utils::Fail("private key: unsupported PEM block \"" + block->name + "\"");
  }
  // The d2i functions move the pointer they are given, so they get a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  // d2i_AutoPrivateKey tells PKCS #8 from PKCS #1 by the DER itself, so a
  // key framed under the other label still loads.
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->der.size())));
  // The decoded key has its own copy of the numbers. Wiping before the check below covers the
  // failing path as well.
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (!key) {
    ERR_clear_error();
    return utils::Fail("private key: not a PKCS #1 or PKCS #8 RSA key");
  }
  return RequireRsa(std::move(key));
}

utils::Result<EvpPkeyPtr> LoadPublicKeyPem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  auto block = ReadPemBlock(bio.get());
  if (!block) return utils::Fail("public key: " + block.error().text);
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const long len = static_cast<long>(block->der.size());
  EvpPkeyPtr key;
  if (block->name == "CERTIFICATE") {
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    // X509_get_pubkey returns a reference of its own, so the key stays valid after the certificate
    // is freed at the end of this block.
    if (cert) key.reset(X509_get_pubkey(cert.get()));
  } else if (block->name == "PUBLIC KEY") {
    key.reset(d2i_PUBKEY(nullptr, &p, len));
  } else if (block->name == "RSA PUBLIC KEY") {
    // This format holds just the modulus and the exponent without naming an algorithm, so the key
    // type has to be given.
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
  } else {
    return utils::Fail("public key: unsupported PEM block \"" + block->name + "\"");
  }
  // Also reached when the certificate itself did not decode, since key is still null then.
  if (!key) {
    ERR_clear_error();
    return utils::Fail("public key: cannot decode the \"" + block->name + "\" block");
  }
  return RequireRsa(std::move(key));
}

utils::Result<X509Ptr> LoadCertificatePem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  // Blocks of other kinds before the certificate are skipped, and certificates after the first are
  // ignored.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return utils::Fail("certificate: no PEM certificate found");
  }
  return cert;
}

utils::Result<std::vector<X509Ptr>> LoadCertificatesPem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  std::vector<X509Ptr> certs;
  while (true) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The loop ends on "no start line" at the end of the text; anything else
  // means a damaged block.
  unsigned long e = ERR_peek_last_error();
  bool clean_end = e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!clean_end) return utils::Fail("certificate: damaged PEM certificate");
  if (certs.empty()) return utils::Fail("certificate: no PEM certificate found");
  return certs;
}

std::string CertificateToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw std::runtime_error("PEM_write_bio_X509: " + TakeOpensslError());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // Copied before the BIO, which owns data, is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

std::string PublicKeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY: " + TakeOpensslError());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

utils::Result<std::string> RsaSha256Sign(EVP_PKEY* key, std::string_view data) {
  if (key == nullptr) return utils::Fail("sign: no private key");
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  size_t len = 0;
  // The padding is set after the init call because that call creates pctx. The last call in the
  // chain passes no output buffer and so only asks for the size, which is 256 bytes for a 2048-bit
  // key.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return utils::Fail("sign: " + TakeOpensslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return utils::Fail("sign: " + TakeOpensslError());
  }
  // The size asked for first is an upper limit; the second call stores the length really written.
  sig.resize(len);
  return sig;
}

utils::Result<void> RsaSha256Verify(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  if (key == nullptr) return utils::Fail("verify: no public key");
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return utils::Fail("verify: " + TakeOpensslError());
  }
  // The result is 1 for a match, 0 for a mismatch and may be negative for other errors. Only 1
  // counts as success, so testing for non-zero would accept a failure.
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  if (rc != 1) return utils::Fail("crypto/rsa: verification error");
  return utils::Ok();
}

utils::Result<std::string> RsaSha256SignBase64(EVP_PKEY* key, std::string_view data) {
  auto sig = RsaSha256Sign(key, data);
  if (!sig) return std::unexpected(sig.error());
  return Base64Encode(*sig);
}

utils::Result<void> RsaSha256VerifyBase64(EVP_PKEY* key, std::string_view data, std::string_view signature_b64) {
  // A signature that is not valid base64 fails here with the position of the bad byte, before the
  // key is used.
  auto sig = Base64Decode(signature_b64);
  if (!sig) return std::unexpected(sig.error());
  return RsaSha256Verify(key, data, *sig);
}

// The result is the ciphertext followed by the 16-byte tag, so 5 bytes of plaintext give 21. The
// nonce is not part of it, and the caller must not use the same nonce twice with one key, since
// GCM loses its protection then.
utils::Result<std::string> Aes256GcmEncrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                                            std::string_view plaintext) {
  if (key.size() != 32) return utils::Fail("aes-256-gcm: the key must be 32 bytes");
  if (nonce.empty()) return utils::Fail("aes-256-gcm: empty nonce");
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int len = 0;
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce given. The additional data goes in before the plaintext, with no output buffer
  // because it is authenticated but not encrypted.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, u(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return utils::Fail("aes-256-gcm: " + TakeOpensslError());
  }
  // Saved because the final call overwrites len.
  int total = len;
  // The tag exists only once the final call has run, so it is fetched second and written right
  // after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + total + len) != 1) {
    return utils::Fail("aes-256-gcm: " + TakeOpensslError());
  }
  out.resize(static_cast<size_t>(total + len) + 16);
  return out;
}

utils::Result<std::string> Aes256GcmDecrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                                            std::string_view ciphertext_and_tag) {
  if (key.size() != 32) return utils::Fail("aes-256-gcm: the key must be 32 bytes");
  if (nonce.empty()) return utils::Fail("aes-256-gcm: empty nonce");
  // Exactly 16 bytes are allowed: that is the tag of an empty plaintext.
  if (ciphertext_and_tag.size() < 16) return utils::Fail("aes-256-gcm: ciphertext shorter than its tag");
  std::string_view ct = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - 16);
  // A copy, because the control call that sets the tag takes a pointer to writable memory.
  std::string tag(ciphertext_and_tag.substr(ct.size()));
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int len = 0;
  std::string out(ct.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, u(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
    return utils::Fail("aes-256-gcm: " + TakeOpensslError());
  }
  int total = len;
  // The tag is compared here, so until this succeeds the bytes in out are unverified; on failure
  // they are dropped and never reach the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) {
    ERR_clear_error();
    return utils::Fail("cipher: message authentication failed");
  }
  // Cuts off the 16 spare bytes the buffer was made with.
  out.resize(static_cast<size_t>(total + len));
  return out;
}

}  // namespace paysvc::pay
