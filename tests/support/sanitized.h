// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// allocators keep memory as glibc's does not: tests of the host's memory
// figures skip those figures there and keep the rest.
#ifndef ORBA_TESTS_SUPPORT_SANITIZED_H_
#define ORBA_TESTS_SUPPORT_SANITIZED_H_

namespace orba_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_SANITIZED_H_
