#include "assets/assets.h"

#ifdef TUNVORA_CORE_PAYLOAD
// The core goes in through the assembler: tens of megabytes as a C++ array
// would cost minutes of compile time, .incbin costs nothing, and the bytes are
// mapped with the executable instead of copied at start.
#if defined(_WIN32)
#define TUNVORA_PAYLOAD_SECTION ".section .rdata,\"dr\"\n"
#define TUNVORA_PAYLOAD_HIDE(sym)
#define TUNVORA_PAYLOAD_BACK ".text\n"  // PE has no .previous
#else
#define TUNVORA_PAYLOAD_SECTION ".section .rodata.tunvora_core,\"a\"\n"
#define TUNVORA_PAYLOAD_HIDE(sym) ".hidden " sym "\n"
#define TUNVORA_PAYLOAD_BACK ".previous\n"
#endif
asm(TUNVORA_PAYLOAD_SECTION
    ".balign 16\n"
    ".globl tunvora_core_payload_begin\n" TUNVORA_PAYLOAD_HIDE("tunvora_core_payload_begin")
    "tunvora_core_payload_begin:\n"
    ".incbin \"" TUNVORA_CORE_PAYLOAD "\"\n"
    ".globl tunvora_core_payload_end\n" TUNVORA_PAYLOAD_HIDE("tunvora_core_payload_end")
    "tunvora_core_payload_end:\n"
    TUNVORA_PAYLOAD_BACK);
extern "C" const char tunvora_core_payload_begin[];
extern "C" const char tunvora_core_payload_end[];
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

std::string_view WintunPayload() { return {}; }

}  // namespace assets
