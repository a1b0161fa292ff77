#pragma once
// Salted password hashes, so that a password never has to be kept in clear: SHA-256,
// HMAC-SHA-256 and PBKDF2-HMAC-SHA-256, and a stored form
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlith {

using TSha256Digest = std::array<std::uint8_t, 32>;

TSha256Digest Sha256(std::string_view data);
TSha256Digest HmacSha256(std::string_view key, std::string_view message);
// One 32-byte block of PBKDF2 (the derived key length of the stored form).
TSha256Digest Pbkdf2Sha256(std::string_view password, std::string_view salt, std::uint32_t iterations);

std::string HexOf(const std::uint8_t *bytes, size_t count);

// The stored form of password with the given salt (any bytes) and iteration count.
std::string MakePasswordHash(std::string_view password, std::string_view salt, std::uint32_t iterations);
// True when password matches the stored form. A malformed form, or an iteration count of
// 0 or above 10,000,000, never matches. The comparison takes the same time for every
// wrong password of the same form.
bool VerifyPasswordHash(std::string_view password, std::string_view stored);

} // namespace quenlith
