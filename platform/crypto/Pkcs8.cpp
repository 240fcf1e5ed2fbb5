#include "platform/crypto/Pkcs8.h"

#include <cstring>
#include <vector>

#include "platform/DerReader.h"
#include "platform/crypto/CryptoSystem.h"
#include "platform/crypto/Signature.h"

namespace platform {

namespace {

// SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING (32) } }
const uint8_t kEd25519Prefix[] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B,
                                  0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
const uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};

const char kNoKey[] = "no unencrypted PEM private key";
const char kEncrypted[] = "the private key is encrypted; signing needs it unencrypted";

std::string NotEd25519(const std::string& AKind) { return "the private key is " + AKind + ", not Ed25519"; }

// OpenSSL's names of the algorithms it would have read instead.
struct TKind {
  std::vector<uint8_t> Oid;
  const char* Name;
};
const TKind kKinds[] = {
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, "RSA"},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A}, "RSA-PSS"},
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}, "EC"},
    {{0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01}, "DSA"},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01}, "DH"},
    {{0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D}, "SM2"},
    {{0x2B, 0x65, 0x6E}, "X25519"},
    {{0x2B, 0x65, 0x6F}, "X448"},
    {{0x2B, 0x65, 0x71}, "ED448"},
};


// A PEM body: base64 over lines, blanks between them ignored, "=" only at the end.
bool DecodePemBody(std::string_view ABody, std::vector<uint8_t>& AOut) {
  uint32_t bits = 0;
  int held = 0;
  size_t padding = 0;
  for (char c : ABody) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int d = detail::Base64Digit(c);
    if (d < 0 || padding > 0) return false;
    bits = (bits << 6) | uint32_t(d);
    held += 6;
    if (held >= 8) {
      held -= 8;
      AOut.push_back(uint8_t(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  return padding <= 2 && held < 6;
}

// The seed of a PrivateKeyInfo (version 0) or OneAsymmetricKey (version 1, RFC 5958).
bool ReadPrivateKeyInfo(const std::vector<uint8_t>& ADer, TEd25519Seed& ASeed, std::string& AReason) {
  AReason = kNoKey;
  TDerReader all{ADer.data(), ADer.size()}, info, version, algorithm, oid, key;
  if (!all.Expect(0x30, info) || all.N != 0) return false;
  if (!info.Expect(0x02, version) || version.N != 1 || version.P[0] > 1) return false;
  if (!info.Expect(0x30, algorithm) || !algorithm.Expect(0x06, oid)) return false;
  if (oid.N != sizeof kEd25519Oid || std::memcmp(oid.P, kEd25519Oid, oid.N) != 0) {
    for (const TKind& k : kKinds)
      if (k.Oid.size() == oid.N && std::memcmp(k.Oid.data(), oid.P, oid.N) == 0) AReason = NotEd25519(k.Name);
    return false;
  }
  // Ed25519 takes no parameters (RFC 8410, section 3).
  if (algorithm.N != 0 || !info.Expect(0x04, key)) return false;
  TDerReader seed;
  if (!key.Expect(0x04, seed) || key.N != 0 || seed.N != ASeed.size()) return false;
  // Attributes [0] and the public key [1] may follow, in that order, and nothing else.
  uint8_t tag, last = 0;
  TDerReader rest;
  while (info.N > 0) {
    if (!info.Next(tag, rest)) return false;
    uint8_t number = tag & 0x1F;
    if ((tag & 0xC0) != 0x80 || number > 1 || (last && number <= (last & 0x1F))) return false;
    if (number == 1 && version.P[0] != 1) return false;
    last = tag;
  }
  std::memcpy(ASeed.data(), seed.P, seed.N);
  return true;
}

}  // namespace

std::string Ed25519PrivateKeyPem(const TEd25519Seed& ASeed) {
  uint8_t der[sizeof kEd25519Prefix + 32];
  std::memcpy(der, kEd25519Prefix, sizeof kEd25519Prefix);
  std::memcpy(der + sizeof kEd25519Prefix, ASeed.data(), ASeed.size());
  // 48 bytes make one 64-character line, as OpenSSL writes them.
  std::string pem = "-----BEGIN PRIVATE KEY-----\n" + EncodeBase64(der, sizeof der) + "\n-----END PRIVATE KEY-----\n";
  SecureZero(der, sizeof der);
  return pem;
}

bool ReadEd25519PrivateKeyPem(std::string_view APem, TEd25519Seed& ASeed, std::string& AReason) {
  AReason = kNoKey;
  const std::string_view begin = "-----BEGIN ", dashes = "-----";
  for (size_t at = APem.find(begin); at != std::string_view::npos; at = APem.find(begin, at + 1)) {
    size_t labelAt = at + begin.size();
    size_t labelEnd = APem.find(dashes, labelAt);
    if (labelEnd == std::string_view::npos) break;
    std::string_view label = APem.substr(labelAt, labelEnd - labelAt);
    if (label.find('\n') != std::string_view::npos) continue;
    const std::string end = "-----END " + std::string(label) + "-----";
    size_t bodyAt = labelEnd + dashes.size();
    size_t endAt = APem.find(end, bodyAt);
    if (endAt == std::string_view::npos) continue;
    std::string_view body = APem.substr(bodyAt, endAt - bodyAt);
    if (label == "ENCRYPTED PRIVATE KEY") {
      AReason = kEncrypted;
      return false;
    }
    std::string legacy;  // the traditional forms name their algorithm in the label
    if (label == "RSA PRIVATE KEY") legacy = "RSA";
    else if (label == "EC PRIVATE KEY") legacy = "EC";
    else if (label == "DSA PRIVATE KEY") legacy = "DSA";
    if (!legacy.empty()) {
      AReason = body.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ? kEncrypted : NotEd25519(legacy);
      return false;
    }
    if (label != "PRIVATE KEY") continue;
    std::vector<uint8_t> der;
    bool ok = DecodePemBody(body, der) && ReadPrivateKeyInfo(der, ASeed, AReason);
    SecureZero(der.data(), der.size());
    return ok;
  }
  return false;
}

}  // namespace platform
