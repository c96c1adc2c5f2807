// The stack protector of an image without a C run-time: the guard that the compiler's checks compare with
// (-fstack-protector-strong) and the routine they call when a function's copy of it was overwritten.
// Programs with a C run-time (the tests, installer-tool) take the toolchain's instead.
#include <windows.h>

extern "C" {

// The load configuration names the guard as the image's security cookie (bootstrap/entry.cpp): before
// the entry point runs, the loader replaces this value, and only this one, with a random one whose top 16
// bits are zero. An image without a load configuration keeps it.
__attribute__((used)) constinit ULONG_PTR __stack_chk_guard = 0x00002B992DDFA232;

// The function's return address or saved registers may be overwritten, so nothing that walks the stack,
// unwinds or dispatches an exception may run: the process ends here. From Windows 8 on the fast-fail
// interrupt ends it without running anything more in the process and reports the status to Windows Error
// Reporting; before, the interrupt does not exist and would raise an access violation, which is dispatched
// through the damaged stack, so there the process terminates itself with the same status.
__attribute__((noreturn)) void __stack_chk_fail() {
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE) : "memory");
  }
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  __builtin_trap();  // not reached: TerminateProcess of the own process does not return
}

}  // extern "C"
