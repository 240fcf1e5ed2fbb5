// The signature services: RFC 8032 vectors, SHA-512 in any pieces and on any thread, the public
// key's base64 form and the signature file's rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "CryptoTestUtil.h"
#include "platform/crypto/Pkcs8.h"
#include "platform/crypto/Signature.h"
#include "platform/crypto/Statement.h"

using namespace cryptotest;
using namespace platform;

namespace {

template <size_t N>
std::array<uint8_t, N> Fixed(const std::string& hex) {
  std::vector<uint8_t> v = Hex(hex);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N) << hex;
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

std::string HexOf(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += std::string{digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

template <size_t N>
std::string HexOf(const std::array<uint8_t, N>& a) {
  return HexOf(a.data(), N);
}

const char kShaOfAbc[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// RFC 8032, section 7.1. The private key is the PKCS#8 PEM of the vector's secret seed; that the
// public key and the signature come out as listed ties it to the seed.
struct TVector {
  const char* Name;
  const char* Pkcs8;  // base64 body of the PEM
  const char* PublicKey;
  const char* Message;
  const char* Signature;
} const kVectors[] = {
    {"TEST 1", "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "MC4CAQAwBQYDK2VwBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "MC4CAQAwBQYDK2VwBCIEIMWqjfQ/n4N77bdELzHct7Fm04U1B28JS4XOOi4LRFj3",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "MC4CAQAwBQYDK2VwBCIEIIM/5iQJI3udYux3WHUgkR6adZzsHRl1W32pAbltyj1C",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", kShaOfAbc,
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

std::string Pem(const char* ABody) {
  return std::string("-----BEGIN PRIVATE KEY-----\n") + ABody + "\n-----END PRIVATE KEY-----\n";
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const TVector& v : kVectors) {
    SCOPED_TRACE(v.Name);
    std::vector<uint8_t> message = Hex(v.Message);
    TEd25519PublicKey publicKey = Fixed<32>(v.PublicKey);
    TEd25519Signature expected = Fixed<64>(v.Signature);

    TEd25519PublicKey signer{};
    TEd25519Signature made = Ed25519Sign(Pem(v.Pkcs8), message.data(), message.size(), &signer);
    EXPECT_EQ(HexOf(made), v.Signature);
    EXPECT_EQ(HexOf(signer), v.PublicKey);
    EXPECT_TRUE(Ed25519Verify(publicKey, message.data(), message.size(), expected));

    // Any change to the message, the signature or the key is refused.
    std::vector<uint8_t> altered = message;
    if (altered.empty()) altered.push_back(0); else altered.back() ^= 1;
    EXPECT_FALSE(Ed25519Verify(publicKey, altered.data(), altered.size(), expected));
    for (size_t bit : {0, 255, 256, 511}) {
      TEd25519Signature flipped = expected;
      flipped[bit / 8] ^= uint8_t(1 << (bit % 8));
      EXPECT_FALSE(Ed25519Verify(publicKey, message.data(), message.size(), flipped)) << "bit " << bit;
    }
    TEd25519PublicKey other = Fixed<32>(kVectors[(&v - kVectors + 1) % 4].PublicKey);
    EXPECT_FALSE(Ed25519Verify(other, message.data(), message.size(), expected));
  }
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  TEd25519KeyPair a = Ed25519GenerateKey(), b = Ed25519GenerateKey();
  EXPECT_EQ(a.PrivateKeyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << a.PrivateKeyPem;
  EXPECT_NE(a.PublicKey, b.PublicKey);
  TEd25519PublicKey signer{};
  TEd25519Signature s = Ed25519Sign(a.PrivateKeyPem, "update", 6, &signer);
  EXPECT_EQ(signer, a.PublicKey);
  EXPECT_TRUE(Ed25519Verify(a.PublicKey, "update", 6, s));
  EXPECT_FALSE(Ed25519Verify(b.PublicKey, "update", 6, s));
}

// The key file's form that the Windows build reads and writes itself: OpenSSL's text, byte for
// byte, both ways (on Linux the keys come from OpenSSL).
TEST(Ed25519, PrivateKeyPemAsOpensslWritesIt) {
  std::vector<std::string> keys{Ed25519GenerateKey().PrivateKeyPem};
  for (const TVector& v : kVectors) keys.push_back(Pem(v.Pkcs8));
  for (const std::string& key : keys) {
    TEd25519Seed seed{};
    std::string reason;
    ASSERT_TRUE(ReadEd25519PrivateKeyPem("text before\n" + key, seed, reason)) << reason;
    EXPECT_EQ(Ed25519PrivateKeyPem(seed), key);
  }
  struct {
    std::string Pem, Reason;
  } const cases[] = {
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGb\n-----END ENCRYPTED PRIVATE KEY-----\n", "is encrypted"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----\n", "the private key is EC, not Ed25519"},
      {Pem("MEcCAQAwBQYDK2VxBDsEOVRTZuDxqJfRGP+JbyOx23lVPzchhdTpoHDvO2DTwQUP\n"
           "lAKPZP49Rsz9tUM9iIQbXPsngxrI9ima3g=="),
       "the private key is ED448, not Ed25519"},
      {Pem("MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9"), "no unencrypted PEM private key"},
  };
  for (const auto& c : cases) {
    TEd25519Seed seed{};
    std::string reason;
    EXPECT_FALSE(ReadEd25519PrivateKeyPem(c.Pem, seed, reason)) << c.Pem;
    EXPECT_NE(reason.find(c.Reason), std::string::npos) << reason;
  }
}

TEST(Ed25519, SigningRefusesWhatIsNotAnEd25519Key) {
  struct {
    std::string Pem, Reason;
  } const cases[] = {
      {"", "no unencrypted PEM private key"},
      {"not a key at all\n", "no unencrypted PEM private key"},
      // The public half alone.
      {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC KEY-----\n",
       "no unencrypted PEM private key"},
      // A P-256 key (openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256).
      {"-----BEGIN PRIVATE KEY-----\n"
       "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgLuNbJmdZ4oHDx/V3\n"
       "+54iq9Bpe6EUOtgBht6/A9m//5ShRANCAATjeYVQSzU5yuji5mpO9coA5zshLQ4d\n"
       "0gC83bMVZbk5YZ7mpFgjj8uCRB5qskhHFSSJOAtlT9kuADkYDr6Gv3rr\n"
       "-----END PRIVATE KEY-----\n",
       "not Ed25519"},
      // A PEM body cut short.
      {Pem("MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJp"), "no unencrypted PEM private key"},
  };
  for (const auto& c : cases) {
    try {
      Ed25519Sign(c.Pem, "x", 1);
      ADD_FAILURE() << "signed with: " << c.Pem;
    } catch (const ESignatureError& e) {
      EXPECT_NE(rtl::U8(e.Message()).find(c.Reason), std::string::npos) << rtl::U8(e.Message());
    }
  }
}

TEST(Sha512, KnownDigestsInAnyPieces) {
  TSha512 hash;
  hash.Update("abc", 3);
  EXPECT_EQ(HexOf(hash.Final()), kShaOfAbc);
  // Final starts a new message.
  EXPECT_EQ(HexOf(hash.Final()),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");

  // Pieces across and along the 128-byte block, and larger than the library's piece.
  const std::string data = PseudoRandom(Sha512PieceSize * 2 + 1000, 7);
  hash.Update(data.data(), data.size());
  const TSha512Digest whole = hash.Final();
  for (size_t piece : {size_t(1), size_t(63), size_t(127), size_t(128), size_t(129), size_t(4096), Sha512PieceSize + 3}) {
    for (size_t at = 0; at < data.size(); at += piece) hash.Update(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(hash.Final(), whole) << "pieces of " << piece;
  }

  TScratch dir;
  WriteFile(dir / "data", data);
  EXPECT_EQ(Sha512OfFile(dir.U("data")), whole);
  // The openssl command as the independent reference.
  TResult r = Shell("openssl dgst -sha512 -binary " + Quote(dir / "data"));
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, std::string(whole.begin(), whole.end()));
}

TEST(Sha512, WorkerThreadsEachWithTheirOwn) {
  const std::string data = PseudoRandom(3 << 20, 11);
  TSha512Digest expected;
  {
    TSha512 h;
    h.Update(data.data(), data.size());
    expected = h.Final();
  }
  TSha512Digest got[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      TSha512 h;
      for (size_t at = 0; at < data.size(); at += 65536 + t) h.Update(data.data() + at, std::min<size_t>(65536 + t, data.size() - at));
      got[t] = h.Final();
    });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(PublicKey, Base64Form) {
  const std::string good = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";  // TEST 1's key
  struct {
    std::string Text, Error;  // Error empty: the key of TEST 1
  } const cases[] = {
      {good, ""},
      {good.substr(0, 43), ""},
      {" \t" + good + "\r\n", ""},
      {"", "the public key is empty"},
      {" \n", "the public key is empty"},
      {"11qYAYKxCrfVS!7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "not base64: character 14 is '!'"},
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "not base64: character 14 is '_'"},
      {"11qYAYKxCrfVS/7T yWQHOg7hcvPapiMlrwIaaPcHURo=", "not base64: character 17 is byte 0x20"},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR\xc3\xa9", "not base64: character 43 is byte 0xC3"},
      {"=" + good.substr(0, 43), "not base64: character 1 is '='"},
      {good.substr(0, 43) + "==", "padding is wrong"},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURr=", "ends in the middle of a byte"},  // spare bits set
      {good.substr(0, 41), "ends in the middle of a byte"},                              // a lone sixth of a byte
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==", "is 31 bytes, an Ed25519 public key is 32"},
      {good.substr(0, 43) + "A", "is 33 bytes, an Ed25519 public key is 32"},
      {"QUJD", "is 3 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      TEd25519PublicKey key = DecodePublicKey(c.Text);
      EXPECT_EQ(c.Error, "");
      EXPECT_EQ(HexOf(key), kVectors[0].PublicKey);
    } catch (const ESignatureError& e) {
      EXPECT_NE(c.Error, "") << rtl::U8(e.Message());
      EXPECT_NE(rtl::U8(e.Message()).find(c.Error), std::string::npos) << rtl::U8(e.Message());
    }
  }
  for (const TVector& v : kVectors) {
    TEd25519PublicKey key = Fixed<32>(v.PublicKey);
    std::string text = EncodePublicKey(key);
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(DecodePublicKey(text), key);
  }
  EXPECT_EQ(EncodePublicKey(Fixed<32>(kVectors[0].PublicKey)), good);
}

TEST(SmallFile, AtMostTheLimitOfARegularFile) {
  TScratch dir;
  const std::string sig = PseudoRandom(64, 3);
#ifndef _WIN32  // Windows has no FIFOs (Wine's open of a host FIFO waits for a writer)
  ASSERT_EQ(sztest::Run("mkfifo " + Quote(dir / "fifo.sig")), 0);
#endif
  fs::create_directory(dir / "folder.sig");
  struct {
    std::string Name;
    const char* Content;  // nullptr: made above or absent
    std::string Error;
  } const cases[] = {
      {"good.sig", sig.c_str(), ""},
      {"missing.sig", nullptr, "missing.sig does not exist"},
      {"empty.sig", "", ""},
      {"short.sig", sig.c_str(), ""},
      {"long.sig", sig.c_str(), "long.sig is larger than 64 bytes"},
#ifndef _WIN32
      {"fifo.sig", nullptr, "fifo.sig is not a regular file"},
#endif
      {"folder.sig", nullptr, "folder.sig is not a regular file"},
  };
  WriteFile(dir / "good.sig", sig);
  WriteFile(dir / "empty.sig", "");
  WriteFile(dir / "short.sig", sig.substr(0, 63));
  WriteFile(dir / "long.sig", sig + "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      std::string s = ReadSmallFile(dir.U(c.Name), 64);
      EXPECT_EQ(c.Error, "");
      EXPECT_EQ(s, c.Name == "empty.sig" ? "" : c.Name == "short.sig" ? sig.substr(0, 63) : sig);
    } catch (const ESignatureError& e) {
      EXPECT_NE(c.Error, "") << rtl::U8(e.Message());
      EXPECT_NE(rtl::U8(e.Message()).find(c.Error), std::string::npos) << rtl::U8(e.Message());
    }
  }
}

}  // namespace

namespace {

// The signed statement: what a publisher's key signs is the name, the length and the digest,
// read back strictly, and a signature counts only for the exact statement it was made over.
TEST(SignedStatement, StrictFormAndTheKeysSignatureOverIt) {
  TScratch dir;
  WriteFile(dir / "dlKorvelFA_SQL_KO_KO_1001820.7z", PseudoRandom(70000, 7));
  const TEd25519KeyPair key = Ed25519GenerateKey(), other = Ed25519GenerateKey();
  TEd25519PublicKey signer{};
  const std::string good = SignArchive(key.PrivateKeyPem, dir.U("dlKorvelFA_SQL_KO_KO_1001820.7z"), &signer);
  EXPECT_EQ(signer, key.PublicKey);
  const TArchiveStatement st = VerifySignatureFile(good, key.PublicKey);
  EXPECT_EQ(st.FileName, "dlKorvelFA_SQL_KO_KO_1001820.7z");
  EXPECT_EQ(st.Length, 70000);
  EXPECT_EQ(st.Digest, Sha512OfFile(dir.U("dlKorvelFA_SQL_KO_KO_1001820.7z")));

  auto with = [&](const std::string& AFrom, const std::string& ATo) {
    std::string s = good;
    return s.replace(s.find(AFrom), AFrom.size(), ATo);
  };
  const size_t sigAt = good.find("signature: ");
  struct {
    const char* Name;
    std::string Bytes;
    const char* Reason;
  } const cases[] = {
      {"another key's", good, "the signature does not match"},
      {"renamed", with("file: dlKorvelFA", "file: dlKorvelFB"), "the signature does not match"},
      {"longer", with("length: 70000", "length: 70001"), "the signature does not match"},
      {"the earlier form", PseudoRandom(64, 1), "earlier 64-byte form"},
      {"too large", good + std::string(4096, 'x'), "larger than 4096 bytes"},
      {"wrong first line", with("v1\n", "v2\n"), "line 1 of the signature file"},
      {"CR LF", with("v1\n", "v1\r\n"), "line 1 of the signature file"},
      {"no file line", with("file: ", "name: "), "line 2 of the signature file does not start with \"file: \""},
      {"folder in the name", with("file: dl", "file: a/dl"), "folder separator"},
      {"control in the name", with("file: dl", "file: \x1b[31mdl"), "control character"},
      {"leading zero", with("length: 7", "length: 07"), "without leading zeros"},
      {"upper-case digest", with("sha512: ", "sha512: A").erase(good.find("sha512: ") + 9, 1), "lower-case"},
      {"short digest", std::string(good).erase(sigAt - 3, 2), "not 128 hexadecimal digits"},
      {"cut", good.substr(0, sigAt + 20), "ends before line 5"},
      {"more after", good + "\n", "goes on after its signature line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      VerifySignatureFile(c.Bytes, std::string(c.Name) == "another key's" ? other.PublicKey : key.PublicKey);
      ADD_FAILURE() << "accepted";
    } catch (const ESignatureError& e) {
      EXPECT_NE(rtl::U8(e.Message()).find(c.Reason), std::string::npos) << rtl::U8(e.Message());
    }
  }
}

}  // namespace
