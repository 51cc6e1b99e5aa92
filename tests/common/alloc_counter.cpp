// Replacement allocation functions that count before they allocate.
#include "tests/common/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ANC_ALLOC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define ANC_ALLOC_SANITIZED 1
#endif
#endif

#if defined(__GLIBC__) && !defined(ANC_ALLOC_SANITIZED)
#define ANC_ALLOC_COUNT_MALLOC 1
#endif

namespace {

std::atomic<uint64_t> allocations{0};

void count_one() {
  allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

uint64_t alloc_counter_total() {
  return allocations.load(std::memory_order_relaxed);
}

bool alloc_counter_counts_malloc() {
#if defined(ANC_ALLOC_COUNT_MALLOC)
  return true;
#else
  return false;
#endif
}

#if defined(ANC_ALLOC_COUNT_MALLOC)

// glibc's allocator under its own names, which a program may call to wrap it.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) noexcept {
  count_one();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  count_one();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
  count_one();
  return __libc_realloc(block, size);
}

void free(void* block) noexcept {
  __libc_free(block);
}

void* memalign(size_t alignment, size_t size) noexcept {
  count_one();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  count_one();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  count_one();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
    return 22; // EINVAL
  }
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) {
    return 12; // ENOMEM
  }
  *block = p;
  return 0;
}

void* valloc(size_t size) noexcept {
  count_one();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept {
  count_one();
  return __libc_pvalloc(size);
}
} // extern "C"

#endif

// The global operator new and delete, every form, over the allocator beneath
// the counted malloc (so that each new counts once).

namespace {

void* raw_malloc(std::size_t size) {
#if defined(ANC_ALLOC_COUNT_MALLOC)
  return __libc_malloc(size);
#else
  return std::malloc(size);
#endif
}

void* allocate(std::size_t size) {
  count_one();
  for (;;) {
    if (void* p = raw_malloc(size == 0 ? 1 : size)) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  count_one();
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) {
    align = sizeof(void*);
  }
  for (;;) {
    void* p = nullptr;
#if defined(ANC_ALLOC_COUNT_MALLOC)
    p = __libc_memalign(align, size == 0 ? 1 : size);
#elif defined(_WIN32)
    p = _aligned_malloc(size == 0 ? 1 : size, align);
#else
    if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) {
      p = nullptr;
    }
#endif
    if (p != nullptr) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void release_aligned(void* block) {
#if defined(_WIN32)
  _aligned_free(block);
#else
  std::free(block);
#endif
}

} // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  release_aligned(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  release_aligned(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  release_aligned(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  release_aligned(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(block);
}
