/*
 * Tests Crypto and its gcm helpers. Known-answer vectors go through gcm_seal and gcm_open, and
 * through a key file that holds a vector key. Other tests cover round trips, output sizes, nonce
 * freshness and failures on tampering or truncation. They also check the key file's creation,
 * mode, owner, file type and link handling, keys of unusable lengths, and forked processes that
 * create the same key file at once. Each test works in its own TempDir, so no two tests share a
 * key file.
 */
#include "quorix/auth/storage/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorix/core/files.h"

namespace quorix::auth::storage::crypto {
namespace {

namespace fs = std::filesystem;
using quorix::core::files::TempDir;

// Turns each pair of hex digits into one byte, so "0aff" gives 0x0a, 0xff; a lone trailing digit
// is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string file_bytes(const fs::path& p) { return quorix::core::files::read_file(p); }

// lstat, so a link reports its own mode rather than its target's. 07777 keeps the permission and
// special bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// AES-256 cases of the published GCM test vectors (no associated data).
struct GcmVector {
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// Each vector is checked in both directions. sealed joins ciphertext and tag, the layout gcm_seal
// returns. The trace names a failing case by its tag.
TEST(GcmKnownAnswer, MatchesPublishedVectors) {
  const std::vector<GcmVector> vectors = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.tag);
    const std::string key = unhex(v.key), iv = unhex(v.iv), pt = unhex(v.plaintext);
    const std::string sealed = unhex(v.ciphertext) + unhex(v.tag);
    EXPECT_EQ(detail::gcm_seal(key, iv, pt), sealed);
    EXPECT_EQ(detail::gcm_open(key, iv, sealed), pt);
  }
}

// The input is 12 nonce bytes followed by the first vector's tag, 28 bytes in all, which decrypts
// to the empty text.
TEST(GcmKnownAnswer, KeyFileWithVectorKeyDecryptsVectorData) {
  // The file layout is nonce || ciphertext || tag under the raw key bytes of the key file.
  TempDir dir;
  const fs::path key = dir.path() / ".key";
  quorix::core::files::write_new_file(
      key, unhex("0000000000000000000000000000000000000000000000000000000000000000"));
  Crypto c(key);
  EXPECT_EQ(c.decrypt(unhex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b")), "");
}

class CryptoTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, which relies on dir_ being declared first.
  fs::path key_ = dir_.path() / ".key";
};

TEST_F(CryptoTest, RoundTripsAndAddsTwentyEightBytes) {
  Crypto c(key_);
  for (const std::string& text : std::vector<std::string>{
           "", "a", "会话令牌", "{\"session_id\": \"x\"}", std::string(100000, 'z')}) {
    const std::string enc = c.encrypt(text);
    // Every size grows by 12 nonce bytes plus 16 tag bytes.
    EXPECT_EQ(enc.size(), text.size() + 28);
    EXPECT_EQ(c.decrypt(enc), text);
  }
  // "三个字" is 9 UTF-8 bytes, and 9 + 28 = 37.
  EXPECT_EQ(c.encrypt("三个字").size(), 37u);
}

TEST_F(CryptoTest, FreshNonceEveryTime) {
  Crypto c(key_);
  const std::string a = c.encrypt("same"), b = c.encrypt("same");
  // Both the nonce and the ciphertext differ, yet both decrypt to the same text.
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a.substr(12), b.substr(12));
  EXPECT_EQ(c.decrypt(a), c.decrypt(b));
}

TEST_F(CryptoTest, AnyChangedByteOrCutFailsAuthentication) {
  Crypto c(key_);
  const std::string enc = c.encrypt("secret session");
  for (std::size_t i = 0; i < enc.size(); ++i) {
    std::string bad = enc;
    // Flipping the low bit of any byte, whether in the nonce, ciphertext or tag, must fail.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_THROW(c.decrypt(bad), InvalidTag) << "byte " << i;
  }
  // Lengths 0, 11 and 27 fall below the 28-byte minimum; size minus 1 cuts into the tag.
  for (std::size_t len : {std::size_t{0}, std::size_t{11}, std::size_t{27}, enc.size() - 1}) {
    EXPECT_THROW(c.decrypt(enc.substr(0, len)), InvalidTag) << "length " << len;
  }
}

TEST_F(CryptoTest, OtherKeyFileFailsAuthentication) {
  Crypto a(key_);
  // A second path gets its own random key.
  Crypto b(dir_.path() / ".other");
  EXPECT_THROW(b.decrypt(a.encrypt("x")), InvalidTag);
}

TEST_F(CryptoTest, MakesPrivateThirtyTwoByteKeyOnceAndRereadsIt) {
  Crypto a(key_);
  EXPECT_EQ(file_bytes(key_).size(), 32u);
  EXPECT_EQ(mode_of(key_), 0600);
  // The second object must read the existing file, not make a new one.
  Crypto b(key_);
  EXPECT_EQ(b.decrypt(a.encrypt("hello")), "hello");
  // Nothing but the key file is left in the folder.
  std::size_t n = 0;
  // A count of 1 shows the temporary sibling was removed.
  for (auto& e : fs::directory_iterator(dir_.path())) n += (void(e), 1);
  EXPECT_EQ(n, 1u);
}

TEST_F(CryptoTest, ExistingKeyFileIsOnlyRead) {
  quorix::core::files::write_new_file(key_, std::string(32, 'k'), 0600);
  const auto before = fs::last_write_time(key_);
  Crypto c(key_);
  EXPECT_EQ(file_bytes(key_), std::string(32, 'k'));
  EXPECT_EQ(mode_of(key_), 0600);
  // An unchanged write time shows the file was not rewritten.
  EXPECT_EQ(fs::last_write_time(key_), before);
}

TEST_F(CryptoTest, KeyFileOpenToOthersIsNarrowed) {
  // Every mode has some group or other bit set; each one must end as 0600 with its bytes kept.
  for (mode_t mode : {0644, 0640, 0604, 0660, 0777}) {
    TempDir d;
    const fs::path k = d.path() / ".key";
    quorix::core::files::write_new_file(k, std::string(32, 'k'), mode);
    Crypto c(k);
    EXPECT_EQ(mode_of(k), 0600) << std::oct << mode;
    EXPECT_EQ(file_bytes(k), std::string(32, 'k'));
    EXPECT_EQ(c.decrypt(c.encrypt("x")), "x");
  }
}

TEST_F(CryptoTest, KeyFileOfAnotherUserOrKindIsRefused) {
  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo(key_.c_str(), 0600), 0);
  // The non-blocking open succeeds on a FIFO, and the regular-file check then fails.
  EXPECT_THROW(Crypto{key_}, quorix::OSError);
  fs::remove(key_);
  // A link to a real key is not followed, even one of the user's own.
  const fs::path real = dir_.path() / "real.key";
  quorix::core::files::write_new_file(real, std::string(32, 'k'), 0600);
  fs::create_symlink(real, key_);
  // O_NOFOLLOW yields ELOOP, reported as OSError.
  EXPECT_THROW(Crypto{key_}, quorix::OSError);
  fs::remove(key_);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  quorix::core::files::write_new_file(key_, std::string(32, 'k'), 0600);
  // Under root, any other owner id differs from the effective uid.
  ASSERT_EQ(::chown(key_.c_str(), 54321, 54321), 0);
  EXPECT_THROW(Crypto{key_}, quorix::PermissionError);
  EXPECT_EQ(file_bytes(key_), std::string(32, 'k'));
}

TEST_F(CryptoTest, MissingFolderFailsAndCreatesNothing) {
  // The folder is missing, so the temporary file cannot be written, and no folder is created.
  EXPECT_ANY_THROW(Crypto(dir_.path() / "absent" / ".key"));
  EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

TEST_F(CryptoTest, SymlinkAtKeyPathIsNeverWrittenThrough) {
  const fs::path target = dir_.path() / "target";
  fs::create_symlink(target, key_);
  // The dangling link fails the open before anything is created, so its target never appears.
  EXPECT_ANY_THROW(Crypto{key_});
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(CryptoTest, UnusableKeyFailsEveryOperation) {
  // None of these lengths is 32. Loading the key still succeeds, but every operation fails in
  // new_ctx.
  for (std::size_t len : {std::size_t{0}, std::size_t{31}, std::size_t{16}}) {
    TempDir d;
    const fs::path k = d.path() / ".key";
    quorix::core::files::write_new_file(k, std::string(len, 'k'));
    Crypto c(k);
    EXPECT_THROW(c.encrypt("x"), quorix::ValueError) << len;
    EXPECT_THROW(c.decrypt(std::string(40, 'x')), quorix::ValueError) << len;
    // Five bytes is under the minimum, so this goes through the dummy-nonce path and still gives
    // ValueError.
    EXPECT_THROW(c.decrypt("short"), quorix::ValueError) << len;
    EXPECT_EQ(file_bytes(k).size(), len);
  }
}

TEST_F(CryptoTest, TextWithoutUtf8FormIsRefused) {
  Crypto c(key_);
  // These bytes are not valid UTF-8 and are refused before the key is used.
  EXPECT_THROW(c.encrypt("\xff\xfe"), quorix::ValueError);
}

TEST_F(CryptoTest, ConcurrentProcessesAgreeOnOneKey) {
  // Several processes make the missing key file at once; each must end with the key on disk.
  for (int round = 0; round < 5; ++round) {
    TempDir d;
    const fs::path k = d.path() / ".key";
    std::vector<int> pipes;
    std::vector<pid_t> pids;
    // Each child writes its encryption of "shared" (6 + 28 = 34 bytes) to a pipe. _exit skips
    // static destructors and atexit handlers in the child.
    for (int i = 0; i < 4; ++i) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        try {
          Crypto c(k);
          const std::string enc = c.encrypt("shared");
          (void)!::write(fds[1], enc.data(), enc.size());
          ::_exit(0);
        } catch (...) {
          ::_exit(1);
        }
      }
      ::close(fds[1]);
      pipes.push_back(fds[0]);
      pids.push_back(pid);
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      std::string enc(64, '\0');
      // 34 bytes fit in 64. A failed read leaves an empty string, which then fails to decrypt.
      const ssize_t n = ::read(pipes[i], enc.data(), enc.size());
      ::close(pipes[i]);
      enc.resize(n > 0 ? n : 0);
      Crypto reader(k);
      // A fresh reader decrypts every child's output, so all the children must have used the key
      // that ended up on disk.
      EXPECT_EQ(reader.decrypt(enc), "shared");
    }
  }
}

}  // namespace
}  // namespace quorix::auth::storage::crypto
