// MORVALEN_OWN_ALLOCATOR is 1 in a build whose sanitizer brings its own
// allocator: resident-memory figures then say nothing about ours.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORVALEN_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVALEN_OWN_ALLOCATOR 1
#endif
