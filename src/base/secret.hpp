#pragma once
// Random tokens and their digests, from OpenSSL's cryptographic random source
// and SHA-256.
#include <string>
#include <string_view>

namespace km::base {

// 32 bytes from the cryptographic random source in unpadded URL-safe base64
// (RFC 4648 letters, digits, "-" and "_"): 43 characters. Aborts when there
// is no random source, since no safe token can then exist.
std::string randomToken();

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace km::base
