#pragma once

// The cipher and encoding steps under Encrypt, reachable from tests so that published vectors
// run through the same code as the pastes. Not for other callers.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>

namespace quillory::encrypt_detail {

using Key192 = std::array<std::uint8_t, 24>;

// Standard Base64 of AES-192-CBC with PKCS #7 padding (always 1 to 16 bytes added).
QString cbcEncryptBase64(const Key192 &key, QByteArrayView iv, QByteArrayView plain);
// AES-192-CBC without removing padding; `cipher` must be one or more whole blocks.
QByteArray cbcDecryptBlocks(const Key192 &key, QByteArrayView iv, QByteArray cipher);
// The length of the data before PKCS #7 padding; throws EncryptError when the padding is bad.
qsizetype unpaddedLength(QByteArrayView data);
// AES-192-CTR: `counter` is the first counter block, incremented as a 128-bit big-endian number.
QByteArray ctr(const Key192 &key, QByteArrayView counter, QByteArrayView data);

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
QString base64Encode(QByteArrayView data);
// Accepts only well-formed standard Base64: a multiple of four characters, "=" only as the final
// one or two, no whitespace, and zero bits after the last byte. Throws EncryptError.
QByteArray base64DecodeStrict(QStringView text);

// The derivation behind Encrypt::convertTo32Chars, with the alphabet passed in.
QString convertTo32Chars(QStringView keySource, QStringView fillAlphabet);
// Base64 decoding of the 32 derived characters. Throws EncryptError.
Key192 pasteKey(QStringView keySource, QStringView fillAlphabet);
// How many bytes at the end of `bytes` begin a UTF-8 sequence that the end cuts short (0 to 3).
qsizetype incompleteUtf8Tail(QByteArrayView bytes);

} // namespace quillory::encrypt_detail
