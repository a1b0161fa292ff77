/*
 * Derives a 32-byte key from a password and salt with PBKDF2 over HMAC-SHA-256, and writes and
 * checks it as a text of four fields separated by "$": scheme, iteration count, salt and key, the
 * last two in hexadecimal. The layers build on each other: a streaming SHA-256 state feeds the
 * HMAC key object, which the PBKDF2 loop calls once per iteration. Checking a password parses the
 * stored text, repeats the derivation with the salt and count found there, and compares the two
 * keys.
 */
#include "core/PasswordHash.h"

#include "core/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace quenlith {

namespace {
constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31, since a shift by 32 is undefined for this type.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

class Sha256State {
public:
  // Input of any length is cut into 64-byte blocks. With 60 bytes waiting, 10 new ones are split
  // into 4, which complete the block and compress it, and 6 that start the next. Between calls
  // used_ stays below 64.
  void Update(const std::uint8_t *data, size_t n) {
    length_ += n;
    while (n > 0) {
      const size_t take = std::min(n, size_t{64} - used_);
      std::memcpy(block_ + used_, data, take);
      used_ += take;
      data += take;
      n -= take;
      if (used_ == 64) {
        Compress();
        used_ = 0;
      }
    }
  }
  void Update(std::string_view s) { Update(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()); }

  TSha256Digest Finish() {
    // The bit count is taken before the padding, because Update adds the padding bytes to length_
    // as well.
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t pad = 0x80;
    Update(&pad, 1);
    const std::uint8_t zero = 0;
    // The zeros stop at 56 so that the 8 length bytes fill the block exactly and trigger the last
    // Compress. A 3-byte message takes 0x80 and 52 zeros; a 60-byte one runs over into a second
    // block. The state is used up afterwards and cannot take more input.
    while (used_ != 56)
      Update(&zero, 1);
    std::uint8_t len[8];
    for (int i = 0; i < 8; ++i)
      len[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Update(len, 8);
    TSha256Digest out{};
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 4; ++b)
        out[static_cast<size_t>(4 * i + b)] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * b));
    return out;
  }

private:
  void Compress() {
    std::uint32_t w[64];
    // Words are read with the high byte first, whatever the machine's byte order; Finish writes
    // the length and the digest the same way.
    for (int i = 0; i < 16; ++i)
      w[i] = std::uint32_t{block_[4 * i]} << 24 | std::uint32_t{block_[4 * i + 1]} << 16 |
             std::uint32_t{block_[4 * i + 2]} << 8 | std::uint32_t{block_[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The working variables are added to the previous hash, not stored over it, so each block's
    // result depends on the blocks before it.
    const std::uint32_t add[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i)
      h_[i] += add[i];
  }

  std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint8_t block_[64] = {};
  size_t used_ = 0;
  std::uint64_t length_ = 0;
};

std::string_view View(const TSha256Digest &d) {
  return {reinterpret_cast<const char *>(d.data()), d.size()};
}

// The two padded keys of HMAC, prepared once for the many rounds of PBKDF2.
struct THmacKey {
  Sha256State Inner;
  Sha256State Outer;
  explicit THmacKey(std::string_view key) {
    std::uint8_t k[64] = {};
    // A key longer than a block is replaced by its 32-byte digest; a shorter one keeps the zeros
    // that k starts with.
    if (key.size() > 64) {
      const TSha256Digest d = Sha256(key);
      std::memcpy(k, d.data(), d.size());
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    std::uint8_t ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
      ipad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
      opad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5c);
    }
    // Each pad fills exactly one block, so it is compressed here and nothing is left waiting in
    // the state.
    Inner.Update(ipad, 64);
    Outer.Update(opad, 64);
  }
  TSha256Digest Mac(std::string_view message) const {
    // Working on copies leaves the prepared states unchanged for the next call. A 32-byte message
    // then costs two compressions, one inner and one outer.
    Sha256State inner = Inner;
    inner.Update(message);
    const TSha256Digest ih = inner.Finish();
    Sha256State outer = Outer;
    outer.Update(View(ih));
    return outer.Finish();
  }
};

// "0a" gives the single byte 10, and an empty text gives an empty result. On a bad digit out may
// already hold the bytes before it.
bool FromHex(std::string_view hex, std::string &out) {
  if (hex.size() % 2 != 0)
    return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]);
    const int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

constexpr std::string_view Scheme = "pbkdf2-sha256";
// Bounds the work that a stored text can demand of VerifyPasswordHash.
constexpr std::uint32_t MaxIterations = 10'000'000;
} // namespace

TSha256Digest Sha256(std::string_view data) {
  Sha256State s;
  s.Update(data);
  return s.Finish();
}

TSha256Digest HmacSha256(std::string_view key, std::string_view message) {
  return THmacKey(key).Mac(message);
}

TSha256Digest Pbkdf2Sha256(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  const THmacKey key(password);
  std::string first(salt);
  // The block number 1, high byte first, follows the salt. The explicit length is needed because
  // the literal would otherwise end at its first zero byte. One block is enough, as the key is as
  // long as one digest.
  first += std::string("\0\0\0\1", 4);
  TSha256Digest u = key.Mac(first);
  TSha256Digest t = u;
  // The Mac above was the first iteration, so the loop starts at 1. Each round hashes the previous
  // u, and t collects the XOR of them all.
  for (std::uint32_t i = 1; i < iterations; ++i) {
    u = key.Mac(View(u));
    for (size_t b = 0; b < t.size(); ++b)
      t[b] ^= u[b];
  }
  return t;
}

std::string HexOf(const std::uint8_t *bytes, size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

// The count must be between 1 and MaxIterations, or VerifyPasswordHash will refuse the text made
// here. Hexadecimal keeps a "$" byte in the salt from being taken for a separator.
std::string MakePasswordHash(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  const TSha256Digest d = Pbkdf2Sha256(password, salt, iterations);
  return std::string(Scheme) + "$" + std::to_string(iterations) + "$" +
         HexOf(reinterpret_cast<const std::uint8_t *>(salt.data()), salt.size()) + "$" + HexOf(d.data(), d.size());
}

bool VerifyPasswordHash(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running i up to the size itself closes the last field, which no "$" follows. Empty fields are
  // kept, so the count of four below is strict.
  for (size_t i = 0; i <= stored.size(); ++i)
    if (i == stored.size() || stored[i] == '$') {
      parts.push_back(stored.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() != 4 || parts[0] != Scheme)
    return false;
  std::uint32_t iterations = 0;
  const auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // ptr must reach the end of the field, so "1000x" is refused.
  if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() || iterations == 0 || iterations > MaxIterations)
    return false;
  std::string salt, expected;
  // The length check also protects the comparison below, which reads 32 bytes of expected.
  if (!FromHex(parts[2], salt) || !FromHex(parts[3], expected) || expected.size() != 32)
    return false;
  const TSha256Digest d = Pbkdf2Sha256(password, salt, iterations);
  // Differences are gathered over all bytes instead of stopping at the first, so the loop's length
  // does not depend on where the keys differ.
  unsigned diff = 0;
  for (size_t i = 0; i < d.size(); ++i)
    diff |= static_cast<unsigned>(d[i] ^ static_cast<std::uint8_t>(expected[i]));
  return diff == 0;
}

} // namespace quenlith
