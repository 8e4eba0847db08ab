#pragma once

// The pieces behind qem_common/lazy_library.hpp that the generated stub files
// and their tests share.
//
// A group is a set of shared objects and the functions we call in them. Each
// function has a stub of the same name in our binary (hidden, so no loaded
// library ever binds to it in place of its own) and a slot. A stub whose slot is
// set jumps there with every register as the caller left it; one whose slot is
// empty goes through `zx_lazy_trampoline`, which saves the argument registers,
// binds the whole group and then jumps to the slot.

#include <atomic>
#include <cstddef>
#include <mutex>

#include "qem_common/error.hpp"

namespace qem_common::lazy::detail {

struct Group {
  const char* name;
  const char* const* sonames;
  std::size_t soname_count;
  const char* const* symbols;  // what each slot is bound to
  void** slots;
  std::size_t count;
  // A group loaded first (the stacks that link OpenSSL need it set up our way).
  Group* requires_group = nullptr;
  // Runs once every function is found and before any stub can reach one, with
  // what was found (in `symbols` order).
  void (*after_load)(const Group& group, void* const* found) = nullptr;
  // Set once by the first load; the error stays for every later caller. A
  // plain buffer, so that the group is built before any code runs.
  std::once_flag once{};
  std::atomic<bool> bound{false};
  char error[512]{};
};

Result<void> load_group(Group& group);

}  // namespace qem_common::lazy::detail

#if defined(__x86_64__)
#define ZANDORIX_LAZY_STUBS 1

// The stub `sym` for slot `index` of the group object `group` (an extern "C"
// name; its slots are `group`_slots). Caller-saved r10 and r11 carry the group
// and the slot to the trampoline; neither passes an argument in the C calling
// convention, and al (the vector-register count of a variadic call) is kept.
#define ZX_LAZY_STUB(group, index, sym)                \
  asm(".text\n"                                        \
      ".globl " #sym "\n"                              \
      ".hidden " #sym "\n"                             \
      ".type " #sym ", @function\n"                    \
      ".p2align 4\n" #sym ":\n"                        \
      ".cfi_startproc\n"                               \
      "  movq " #group "_slots+8*" #index "(%rip), %r11\n" \
      "  testq %r11, %r11\n"                           \
      "  jz 1f\n"                                      \
      "  jmpq *%r11\n"                                 \
      "1:\n"                                           \
      "  leaq " #group "_slots+8*" #index "(%rip), %r11\n" \
      "  leaq " #group "(%rip), %r10\n"                \
      "  jmp zx_lazy_trampoline\n"                     \
      ".cfi_endproc\n"                                 \
      ".size " #sym ", .-" #sym "\n");
#endif
