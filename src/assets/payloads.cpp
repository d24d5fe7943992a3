#include "assets/assets.h"

// Executables go in through the assembler: tens of megabytes as a C++ array
// would cost minutes of compile time, .incbin costs nothing, and the bytes are
// mapped with the executable instead of copied at start.
#if defined(_WIN32)
#define TUNVORA_PAYLOAD_SECTION ".section .rdata,\"dr\"\n"
#define TUNVORA_PAYLOAD_HIDE(sym)
#define TUNVORA_PAYLOAD_BACK ".text\n"  // PE has no .previous
#else
#define TUNVORA_PAYLOAD_SECTION ".section .rodata.tunvora_payload,\"a\"\n"
#define TUNVORA_PAYLOAD_HIDE(sym) ".hidden " sym "\n"
#define TUNVORA_PAYLOAD_BACK ".previous\n"
#endif
#define TUNVORA_PAYLOAD(name, file)                                                   \
    asm(TUNVORA_PAYLOAD_SECTION ".balign 16\n"                                         \
        ".globl " #name "_begin\n" TUNVORA_PAYLOAD_HIDE(#name "_begin") #name "_begin:\n" \
        ".incbin \"" file "\"\n"                                                        \
        ".globl " #name "_end\n" TUNVORA_PAYLOAD_HIDE(#name "_end") #name "_end:\n"       \
        TUNVORA_PAYLOAD_BACK);                                                         \
    extern "C" const char name##_begin[];                                              \
    extern "C" const char name##_end[];

#ifdef TUNVORA_CORE_PAYLOAD
TUNVORA_PAYLOAD(tunvora_core_payload, TUNVORA_CORE_PAYLOAD)
#endif
#ifdef TUNVORA_WINTUN_PAYLOAD
TUNVORA_PAYLOAD(tunvora_wintun_payload, TUNVORA_WINTUN_PAYLOAD)
#endif

namespace assets {

std::string_view CorePayload() {
#ifdef TUNVORA_CORE_PAYLOAD
    return {tunvora_core_payload_begin, size_t(tunvora_core_payload_end - tunvora_core_payload_begin)};
#else
    return {};
#endif
}

std::string_view MihomoPayload() { return {}; }

std::string_view WintunPayload() {
#ifdef TUNVORA_WINTUN_PAYLOAD
    return {tunvora_wintun_payload_begin, size_t(tunvora_wintun_payload_end - tunvora_wintun_payload_begin)};
#else
    return {};
#endif
}

}  // namespace assets
