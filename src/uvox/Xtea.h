// The cipher that keeps the broadcaster's credentials off the wire in the
// clear: XTEA under the server's key text, written as lower-case hex.
#pragma once

#include <string>

// Enciphers `data` (zero-padded to whole 8-byte blocks) under the first 16
// bytes of `key` (zero-padded); 16 hex digits per block.
std::string Xtea_EncryptHex(const std::string& data, const std::string& key);
// The inverse; the zero padding stays in the result.
std::string Xtea_DecryptHex(const std::string& hex, const std::string& key);
