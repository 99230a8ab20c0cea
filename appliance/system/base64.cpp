// Base64, the standard alphabet with padding (libsodium's original variant):
// its text holds neither ':' nor a line break.
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "klibc.h"
#include "klibc_error.h"
#include "platform_seam.h"

namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

thread_local std::string t_encoded;  // the text of this thread's last encoding

}  // namespace

extern "C" {

const char* KLIBCBase64SzEncodeBuffer(const void* bytes, int length) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCBase64SzEncodeBuffer", nullptr, &r)) return nullptr;
  if (length < 0 || (!bytes && length > 0)) {
    KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  const size_t size = sodium_base64_ENCODED_LEN(static_cast<size_t>(length), kVariant);
  try {
    t_encoded.assign(size, '\0');
  } catch (const std::bad_alloc&) {
    KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
    return nullptr;
  }
  static const unsigned char kEmpty = 0;
  const auto* in = length ? static_cast<const unsigned char*>(bytes) : &kEmpty;
  sodium_bin2base64(&t_encoded[0], size, in, static_cast<size_t>(length), kVariant);
  t_encoded.resize(size - 1);  // the NUL stays in place behind the text
  return t_encoded.c_str();
}

int KLIBCBase64Decode(const char* text, int textLength, void* output, int* outputLength) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCBase64Decode", nullptr, &r)) return r;
  if (!text || textLength < 0 || !output || !outputLength || *outputLength < 0) {
    KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
    return 0;
  }
  // Decoded aside first, so a failure leaves output untouched.
  std::vector<unsigned char> decoded(static_cast<size_t>(textLength) / 4 * 3 + 3);
  size_t length = 0;
  if (sodium_base642bin(decoded.data(), decoded.size(), text, static_cast<size_t>(textLength),
                        /*ignore=*/nullptr, &length, /*b64_end=*/nullptr, kVariant) != 0) {
    KLIBC_FAIL(KLIBC_ERR_BASE64);
    return 0;
  }
  if (length > static_cast<size_t>(*outputLength)) {
    KLIBC_FAIL(KLIBC_ERR_BUFFER_SMALL);
    return 0;
  }
  if (length) std::memcpy(output, decoded.data(), length);
  *outputLength = static_cast<int>(length);
  return 1;
}

}  // extern "C"
