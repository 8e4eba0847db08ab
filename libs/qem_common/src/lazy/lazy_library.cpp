#include "qem_common/lazy_library.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lazy/group.hpp"

namespace {
// What `after_load` was given for `symbol`; null when the group has no such one.
void* found_symbol(const qem_common::lazy::detail::Group& group, void* const* found, std::string_view symbol) {
  for (std::size_t i = 0; i < group.count; ++i)
    if (symbol == group.symbols[i]) return found[i];
  return nullptr;
}
}  // namespace

extern "C" {
// Defined by the generated stub files, one per library.
extern qem_common::lazy::detail::Group zx_lazy_curl;
extern qem_common::lazy::detail::Group zx_lazy_openssl;
extern qem_common::lazy::detail::Group zx_lazy_webrtc_stack;

// The WebRTC stack's DTLS threads are never joined and may still hold OpenSSL
// state while the exit handlers run; OpenSSL's own clean-up at exit would free
// that state under them, and the process's exit reclaims it anyway. This has to
// be OpenSSL's first initialisation, which is why the stacks that link OpenSSL
// themselves (libcurl, GStreamer) load it through this group first.
__attribute__((visibility("hidden"))) void zx_lazy_openssl_after_load(const qem_common::lazy::detail::Group& group,
                                                                      void* const* found) {
  using Init = int (*)(std::uint64_t, const void*);
  auto init = reinterpret_cast<Init>(found_symbol(group, found, "OPENSSL_init_crypto"));
  if (init) init(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
}

namespace qem_common::lazy {

namespace detail {

namespace {
// Truncated to the buffer, always terminated.
void set_error(Group& group, std::string_view text) {
  const std::size_t n = std::min(text.size(), sizeof group.error - 1);
  std::memcpy(group.error, text.data(), n);
  group.error[n] = '\0';
}
}  // namespace

Result<void> load_group(Group& group) {
  std::call_once(group.once, [&group] {
    if (group.requires_group) {
      if (auto first = load_group(*group.requires_group); !first) {
        set_error(group, first.error().message);
        return;
      }
    }
    std::vector<void*> handles;
    handles.reserve(group.soname_count);
    for (std::size_t i = 0; i < group.soname_count; ++i) {
      // Never closed: these stacks start threads and register types that
      // outlive any caller.
      void* handle = dlopen(group.sonames[i], RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* why = dlerror();
        set_error(group, std::string(group.sonames[i]) + " could not be opened: " + (why ? why : "unknown error"));
        return;
      }
      handles.push_back(handle);
    }
    // Everything is looked up before any slot is set: a group binds whole or
    // not at all.
    std::vector<void*> found(group.count);
    for (std::size_t i = 0; i < group.count; ++i) {
      for (void* handle : handles) {
        if ((found[i] = dlsym(handle, group.symbols[i]))) break;
      }
      if (!found[i]) {
        set_error(group, std::string(group.name) + " has no function " + group.symbols[i]);
        return;
      }
    }
    if (group.after_load) group.after_load(group, found.data());
    for (std::size_t i = 0; i < group.count; ++i) __atomic_store_n(&group.slots[i], found[i], __ATOMIC_RELEASE);
    group.bound.store(true, std::memory_order_release);
  });
  if (!group.bound.load(std::memory_order_acquire))
    return make_error(std::string(group.name) + " is unavailable: " + group.error);
  return {};
}

}  // namespace detail

namespace {

detail::Group& group_of(Library library) {
  switch (library) {
    case Library::Curl: return zx_lazy_curl;
    case Library::OpenSsl: return zx_lazy_openssl;
    case Library::WebRtcStack: return zx_lazy_webrtc_stack;
  }
  std::abort();
}

}  // namespace

Result<void> load(Library library) { return detail::load_group(group_of(library)); }

bool loaded(Library library) { return group_of(library).bound.load(std::memory_order_acquire); }

}  // namespace qem_common::lazy

#if !ZANDORIX_LAZY_LIBRARIES
// Linked as usual, OpenSSL gets the same first initialisation from here.
[[maybe_unused]] static const bool kNoOpenSslCleanupAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
#endif

#if ZANDORIX_LAZY_STUBS

// Reached from a stub whose slot is still empty: r10 holds the group, r11 the
// slot. A stub that cannot be bound has no way to report it to its caller.
extern "C" __attribute__((visibility("hidden"), used)) void zx_lazy_bind(qem_common::lazy::detail::Group* group) {
  if (auto ok = qem_common::lazy::detail::load_group(*group); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    std::abort();
  }
}

// Saves what a call may pass in registers (six integer registers, al for a
// variadic call, eight vector registers), binds the group, restores them and
// jumps to the now-filled slot as if the stub had done so directly. The frame
// keeps the stack 16-byte aligned at the inner call.
asm(".text\n"
    ".globl zx_lazy_trampoline\n"
    ".hidden zx_lazy_trampoline\n"
    ".type zx_lazy_trampoline, @function\n"
    ".p2align 4\n"
    "zx_lazy_trampoline:\n"
    ".cfi_startproc\n"
    "  pushq %rbp\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset %rbp, -16\n"
    "  movq %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    "  subq $208, %rsp\n"
    "  movq %rdi, 0(%rsp)\n"
    "  movq %rsi, 8(%rsp)\n"
    "  movq %rdx, 16(%rsp)\n"
    "  movq %rcx, 24(%rsp)\n"
    "  movq %r8, 32(%rsp)\n"
    "  movq %r9, 40(%rsp)\n"
    "  movq %rax, 48(%rsp)\n"
    "  movq %r11, 56(%rsp)\n"
    "  movdqu %xmm0, 64(%rsp)\n"
    "  movdqu %xmm1, 80(%rsp)\n"
    "  movdqu %xmm2, 96(%rsp)\n"
    "  movdqu %xmm3, 112(%rsp)\n"
    "  movdqu %xmm4, 128(%rsp)\n"
    "  movdqu %xmm5, 144(%rsp)\n"
    "  movdqu %xmm6, 160(%rsp)\n"
    "  movdqu %xmm7, 176(%rsp)\n"
    "  movq %r10, %rdi\n"
    "  call zx_lazy_bind\n"
    "  movdqu 176(%rsp), %xmm7\n"
    "  movdqu 160(%rsp), %xmm6\n"
    "  movdqu 144(%rsp), %xmm5\n"
    "  movdqu 128(%rsp), %xmm4\n"
    "  movdqu 112(%rsp), %xmm3\n"
    "  movdqu 96(%rsp), %xmm2\n"
    "  movdqu 80(%rsp), %xmm1\n"
    "  movdqu 64(%rsp), %xmm0\n"
    "  movq 56(%rsp), %r11\n"
    "  movq 48(%rsp), %rax\n"
    "  movq 40(%rsp), %r9\n"
    "  movq 32(%rsp), %r8\n"
    "  movq 24(%rsp), %rcx\n"
    "  movq 16(%rsp), %rdx\n"
    "  movq 8(%rsp), %rsi\n"
    "  movq 0(%rsp), %rdi\n"
    "  leave\n"
    ".cfi_def_cfa %rsp, 8\n"
    "  jmpq *(%r11)\n"
    ".cfi_endproc\n"
    ".size zx_lazy_trampoline, .-zx_lazy_trampoline\n");

#endif
