// Password hashes against the published test vectors (FIPS 180-2 for SHA-256, RFC 4231 for
// HMAC-SHA-256, RFC 7914 section 11 and the widely used PBKDF2-HMAC-SHA-256 vectors), and
// the stored form's checks.
#include "core/PasswordHash.h"

#include <gtest/gtest.h>

#include <string>

using namespace quenlith;

namespace {
std::string Hex(const TSha256Digest &d) {
  return HexOf(d.data(), d.size());
}
} // namespace

TEST(PasswordHash, Sha256PublishedVectors) {
  // The empty message still goes through one block that holds nothing but padding and a zero
  // length.
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. With the padding byte and the 8-byte length it needs 65 bytes,
  // one more than a block of 64, so the padding has to run into a second block.
  EXPECT_EQ(Hex(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million "a": many blocks and a length beyond 32 bits of bits.
  EXPECT_EQ(Hex(Sha256(std::string(1000000, 'a'))), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(PasswordHash, HmacSha256Rfc4231) {
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(PasswordHash, Pbkdf2Sha256Vectors) {
  // With one round the result is the first HMAC alone. The count of 2 adds the step that feeds the
  // previous HMAC back in and folds it into the result by XOR, and 4096 repeats that step in a
  // long chain.
  EXPECT_EQ(Hex(Pbkdf2Sha256("password", "salt", 1)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(Hex(Pbkdf2Sha256("password", "salt", 2)),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
  EXPECT_EQ(Hex(Pbkdf2Sha256("password", "salt", 4096)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // RFC 7914: P = "passwd", S = "salt", c = 1, the first 32 bytes of the 64.
  EXPECT_EQ(Hex(Pbkdf2Sha256("passwd", "salt", 1)), "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5");
}

TEST(PasswordHash, StoredFormMatchesOnlyTheExactPassword) {
  // The length 4 is given because the salt ends in a zero byte. Built from the literal alone, the
  // string would stop there and hold three bytes.
  const std::string stored = MakePasswordHash("Sterne über Köln", std::string("\x01\x02\xff\x00", 4), 50);
  // Searching backwards from position 0 can match at the very start only, so this is a prefix
  // test. It pins the order scheme, round count, salt in lower-case hex, digest.
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$50$0102ff00$", 0), 0u) << stored;
  EXPECT_EQ(stored.find("Sterne"), std::string::npos);
  EXPECT_TRUE(VerifyPasswordHash("Sterne über Köln", stored));
  EXPECT_FALSE(VerifyPasswordHash("sterne über köln", stored));
  EXPECT_FALSE(VerifyPasswordHash("Sterne über Köln ", stored));
  EXPECT_FALSE(VerifyPasswordHash("", stored));
}

TEST(PasswordHash, MalformedStoredFormsNeverMatch) {
  const std::string good = MakePasswordHash("x", "salz", 3);
  // Without this check the rejections below would also pass if verification refused everything.
  ASSERT_TRUE(VerifyPasswordHash("x", good));
  const std::string digest = good.substr(good.rfind('$') + 1);
  // The salt "salz" is 73616c7a in hex and the count is 3, so the entries that carry the digest
  // differ from the good form in one place: the scheme, the count, the salt's hex digits, the
  // digest's length or a trailing separator.
  const std::string cases[] = {
      "",
      "x",
      "pbkdf2-sha256$3$73616c7a",
      "pbkdf2-sha1$3$73616c7a$" + digest,
      "pbkdf2-sha256$0$73616c7a$" + digest,
      "pbkdf2-sha256$-3$73616c7a$" + digest,
      "pbkdf2-sha256$3x$73616c7a$" + digest,
      "pbkdf2-sha256$99999999999$73616c7a$" + digest,
      "pbkdf2-sha256$3$73616c7$" + digest,
      "pbkdf2-sha256$3$zz616c7a$" + digest,
      "pbkdf2-sha256$3$73616c7a$" + digest.substr(2),
      "pbkdf2-sha256$3$73616c7a$" + digest + "$",
  };
  for (const std::string &c : cases)
    EXPECT_FALSE(VerifyPasswordHash("x", c)) << c;
}
