// krv-sign as the publisher runs it, and against the openssl command as an independent
// implementation of Ed25519, in both directions.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include "CryptoTestUtil.h"

using namespace cryptotest;

#ifndef _WIN32
extern char** environ;
#endif

namespace {

const std::string kTool = std::string(KRV_BINARY_DIR) + "/tools/krv-sign/krv-sign";
// Started by the host's shell, as the publisher would start it (on Windows through Wine).
const std::string kToolCommand = krvtest::BuildProgram(kTool);

TResult Tool(const std::string& AArgs) { return Shell(kToolCommand + " " + AArgs); }

bool OneLine(const std::string& AText) { return !AText.empty() && AText.find('\n') == AText.size() - 1; }

std::vector<std::string> Names(const TScratch& ADir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ADir.Root))
    if (e.path().filename().string()[0] != '.') names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SignTool : public ::testing::Test {
 protected:
  // A key made by krv-sign; its public key as printed.
  std::string Keygen(const std::string& AName) {
    TResult r = Tool("keygen " + Quote(D / AName));
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Out.size(), 45u) << r.Out;
    return r.Out.substr(0, 44);
  }
  // The raw public key of a PEM private key, in base64, as openssl derives it.
  std::string OpensslPublicKey(const fs::path& AKeyFile) {
    TResult r = Shell("openssl pkey -in " + Quote(AKeyFile) + " -pubout -outform DER | tail -c 32 | base64");
    EXPECT_EQ(r.Code, 0) << r.Err;
    return r.Out.substr(0, r.Out.find('\n'));
  }
  TScratch D;
};

TEST_F(SignTool, KeygenSignVerify) {
  const std::string pub = Keygen("key.pem");
#ifndef _WIN32
  EXPECT_EQ(ModeOf(D / "key.pem"), 0600u);
#endif
  EXPECT_EQ(ReadFile(D / "key.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(OpensslPublicKey(D / "key.pem"), pub);

  WriteFile(D / "a.7z", PseudoRandom(300000, 1));
  TResult r = Tool("sign " + Quote(D / "key.pem") + " " + Quote(D / "a.7z"));
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find(pub), std::string::npos) << r.Out;
  EXPECT_EQ(ReadFile(D / "a.7z.sig").rfind("korvel-signed-archive v1\nfile: a.7z\nlength: 300000\nsha512: ", 0), 0u);
  EXPECT_EQ(Names(D), (std::vector<std::string>{"a.7z", "a.7z.sig", "key.pem"}));  // no temporary left

  r = Tool("verify " + pub + " " + Quote(D / "a.7z"));
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "OK\n");
  EXPECT_EQ(r.Err, "");

  // A new archive signed in the old one's place replaces its signature.
  const std::string first = ReadFile(D / "a.7z.sig");
  WriteFile(D / "a.7z", PseudoRandom(300000, 2));
  EXPECT_EQ(Tool("sign " + Quote(D / "key.pem") + " " + Quote(D / "a.7z")).Code, 0);
  EXPECT_NE(ReadFile(D / "a.7z.sig"), first);
  EXPECT_EQ(Tool("verify " + pub + " " + Quote(D / "a.7z")).Code, 0);

  // Names without a folder are in the current one.
  r = Shell("cd " + Quote(D.Root) + " && " + kToolCommand + " keygen bare.pem && " + kToolCommand + " sign bare.pem a.7z");
  EXPECT_EQ(r.Code, 0) << r.Err;
#ifndef _WIN32
  EXPECT_EQ(ModeOf(D / "bare.pem"), 0600u);
#endif
  EXPECT_NE(r.Out.find("a.7z.sig written"), std::string::npos) << r.Out;
}

TEST_F(SignTool, KeygenNeverOverwrites) {
  WriteFile(D / "old.pem", "the old key");
  ASSERT_EQ(sztest::Run("ln -s " + Quote(D / "target") + " " + Quote(D / "link.pem")), 0);
  struct {
    std::string Name, Reason;
  } const cases[] = {
      {"old.pem", "old.pem exists; a key file is never overwritten"},
      {"link.pem", "link.pem exists; a key file is never overwritten"},  // not followed to create "target"
      {"no/such/folder/key.pem", "cannot create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TResult r = Tool("keygen " + Quote(D / c.Name));
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(OneLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
  }
  EXPECT_EQ(ReadFile(D / "old.pem"), "the old key");
  EXPECT_FALSE(fs::exists(D / "target"));
}

TEST_F(SignTool, VerifyRefusesWithOneLineReason) {
  const std::string pub = Keygen("key.pem"), otherPub = Keygen("other.pem");
  const std::string archive = PseudoRandom(100000, 3);
  WriteFile(D / "a.7z", archive);
  ASSERT_EQ(Tool("sign " + Quote(D / "key.pem") + " " + Quote(D / "a.7z")).Code, 0);
  const std::string sig = ReadFile(D / "a.7z.sig");
  auto copy = [&](const std::string& AName, std::string ABytes, const std::string& ASig) {
    WriteFile(D / AName, ABytes);
    if (!ASig.empty()) WriteFile(D / (AName + ".sig"), ASig);
  };
  std::string tampered = archive;
  tampered[54321] ^= 0x20;
  copy("tampered.7z", archive, "");
  ASSERT_EQ(Tool("sign " + Quote(D / "key.pem") + " " + Quote(D / "tampered.7z")).Code, 0);
  WriteFile(D / "tampered.7z", tampered);  // altered after it was signed
  copy("short.7z", archive, sig.substr(0, sig.size() - 10) + "\n");
  copy("long.7z", archive, sig + "\n");
  copy("unsigned.7z", archive, "");
  copy("renamed.7z", archive, sig);                      // the statement names a.7z
  copy("cut.7z", archive.substr(0, 99999), "");          // a.7z's statement, one byte short
  WriteFile(D / "cut.7z.sig", std::string(sig).replace(sig.find("file: a.7z"), 10, "file: cut.7z"));
  copy("old.7z", archive, PseudoRandom(64, 9));          // the earlier bare 64-byte form
  WriteFile(D / "other.7z", archive);
  ASSERT_EQ(Tool("sign " + Quote(D / "other.pem") + " " + Quote(D / "other.7z")).Code, 0);
  struct {
    std::string PublicKey, Archive, Reason;
  } const cases[] = {
      {pub, "tampered.7z", "the digest does not match: "},
      {pub, "short.7z", "the signature is not the 88-character base64 text of 64 bytes"},
      {pub, "long.7z", "the signature file goes on after its signature line"},
      {pub, "renamed.7z", "is the signature of \"a.7z\", not of \"renamed.7z\""},
      {pub, "cut.7z", "the signature does not match"},
      {pub, "old.7z", "in the earlier 64-byte form"},
      {pub, "unsigned.7z", "unsigned.7z.sig does not exist"},
      {pub, "other.7z", "the signature does not match"},
      {otherPub, "a.7z", "the signature does not match"},
      {"not-a-key!", "a.7z", "the public key is not base64"},
      {pub.substr(0, 40), "a.7z", "the public key is 30 bytes, an Ed25519 public key is 32"},
      {"''", "a.7z", "the public key is empty"},
      {pub, "missing.7z", "missing.7z.sig does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Archive + " with " + c.PublicKey);
    TResult r = Tool("verify " + c.PublicKey + " " + Quote(D / c.Archive));
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(OneLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
  }
}

TEST_F(SignTool, SignRefusesAndWritesNothing) {
  ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Quote(D / "ec.pem")).Code, 0);
  ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:secret -out " + Quote(D / "enc.pem")).Code, 0);
  Keygen("key.pem");
  WriteFile(D / "a.7z", "archive");
  WriteFile(D / "text.pem", "no key here\n");
#ifndef _WIN32  // Windows has no FIFOs (Wine's open of a host FIFO waits for a writer)
  ASSERT_EQ(sztest::Run("mkfifo " + Quote(D / "fifo.7z")), 0);
#endif
  struct {
    std::string Key, Archive, Reason;
  } const cases[] = {
      {"ec.pem", "a.7z", "the private key is EC, not Ed25519"},
      {"enc.pem", "a.7z", "the private key is encrypted"},  // refused without asking for a passphrase
      {"text.pem", "a.7z", "no unencrypted PEM private key"},
      {"missing.pem", "a.7z", "cannot open"},
      {"key.pem", "missing.7z", "missing.7z does not exist"},
#ifndef _WIN32
      {"key.pem", "fifo.7z", "fifo.7z is not a regular file"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key + " " + c.Archive);
    TResult r = Tool("sign " + Quote(D / c.Key) + " " + Quote(D / c.Archive));
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(OneLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(D / (c.Archive + ".sig")));
  }
}

TEST_F(SignTool, UsageErrors) {
  for (const std::string args : {"", "frobnicate", "keygen", "keygen a b", "sign k", "sign k a x", "verify p",
                                 "verify p a b", "-h x"}) {
    SCOPED_TRACE(args);
    TResult r = Tool(args);
    EXPECT_EQ(r.Code, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find("usage: krv-sign keygen KEYFILE"), std::string::npos) << r.Err;
  }
  TResult r = Tool("--help");
  EXPECT_EQ(r.Code, 0);
  EXPECT_NE(r.Out.find("krv-sign verify PUBKEY ARCHIVE"), std::string::npos);
}

// The publisher's openssl commands of docs/update.md, run as they stand there: their signature
// file is byte for byte krv-sign's (Ed25519 is deterministic), krv-sign verifies it, and the
// commands that check a signature file accept krv-sign's and refuse one whose archive changed.
TEST_F(SignTool, TheDocumentedOpensslCommandsMakeAndCheckTheSameSignature) {
  const std::string doc = ReadFile(fs::path(KRV_SOURCE_DIR) / "docs/update.md");
  auto block = [&](const std::string& AMarker) {
    size_t at = doc.find("<!-- " + AMarker + " -->");
    size_t from = doc.find("```sh\n", at) + 6;
    return at == std::string::npos ? std::string() : doc.substr(from, doc.find("```", from) - from);
  };
  const std::string sign = block("openssl-sign"), check = block("openssl-check");
  ASSERT_FALSE(sign.empty() || check.empty()) << "the commands are marked in docs/update.md";
  const std::string archive = "dlKorvelFA_SQL_KO_KO_1001820.7z";
  auto here = [&](const std::string& ACommand) {
    return Shell("cd " + Quote(D / ".") + " && ARCHIVE=" + archive + " " + ACommand);
  };
  WriteFile(D / archive, PseudoRandom(1 << 20, 4));
  ASSERT_EQ(here("openssl genpkey -algorithm ed25519 -out publisher.pem").Code, 0);
  WriteFile(D / "sign.sh", sign);
  WriteFile(D / "check.sh", check);
  TResult r = here("sh -e sign.sh");
  ASSERT_EQ(r.Code, 0) << r.Err;
  const std::string fromOpenssl = ReadFile(D / (archive + ".sig"));
  const std::string pub = OpensslPublicKey(D / "publisher.pem");
  r = Tool("verify " + pub + " " + Quote(D / archive));
  EXPECT_EQ(r.Code, 0) << r.Err;
  ASSERT_EQ(Tool("sign " + Quote(D / "publisher.pem") + " " + Quote(D / archive)).Code, 0);
  EXPECT_EQ(ReadFile(D / (archive + ".sig")), fromOpenssl);

  r = here("sh -e check.sh");
  EXPECT_EQ(r.Code, 0) << r.Out << r.Err;
  std::string changed = ReadFile(D / archive);
  changed[1000] ^= 1;
  WriteFile(D / archive, changed);
  EXPECT_NE(here("sh -e check.sh").Code, 0);
}

#ifndef _WIN32  // POSIX measures and modules (cmake/KrvWineExclusions.cmake)
// Archives are hashed in pieces: a 256 MiB one costs the tool no more memory than a small one.
TEST_F(SignTool, LargeArchiveIsStreamed) {
  const std::string pub = Keygen("key.pem");
  { std::ofstream(D / "big.7z"); }
  ASSERT_EQ(::truncate((D / "big.7z").c_str(), off_t(256) << 20), 0);  // sparse: no disk used
  for (const std::string& args : {"sign " + Quote(D / "key.pem"), "verify " + pub}) {
    SCOPED_TRACE(args);
    std::vector<std::string> argv{"/bin/sh", "-c", Quote(kTool) + " " + args + " " + Quote(D / "big.7z") + " >/dev/null"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, raw.data(), environ), 0);
    int status = 0;
    struct rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(usage.ru_maxrss, 32 * 1024) << "peak resident KiB";
  }
}

TEST_F(SignTool, ModuleOnlyOnDemand) {
  // Nothing of OpenSSL is linked into the program; the module comes in when a key is used.
  TResult r = Shell("ldd " + Quote(kTool));
  ASSERT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out.find("libcrypto"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("libssl"), std::string::npos) << r.Out;

  WriteFile(D / "not-a-module.so", "text");
  struct {
    std::string Module, Reason;
  } const cases[] = {
      {D / "missing/libkrvcrypto.so", "Signatures cannot be checked: the signature module libkrvcrypto.so was not found"},
      {D / "not-a-module.so", "Signatures cannot be checked: "},
  };
  for (const auto& c : cases) {
    r = Shell("env KRV_CRYPTO_MODULE=" + Quote(c.Module) + " " + Quote(kTool) + " keygen " + Quote(D / "key.pem"));
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(OneLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(D / "key.pem"));
  }
}
#endif

}  // namespace
