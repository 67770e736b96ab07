
namespace firmcaster {

// Links the catalogue pack into the program as read-only bytes. The build names the pack
// file in FIRMCASTER_CATALOGUE_PACK; the assembler copies it in with .incbin, so no array
// text is compiled. On Windows (PE) read-only data lives in .rdata, elsewhere in .rodata;
// the PE assembler has no .previous, and this file holds no code, so it returns to .text.
#ifndef FIRMCASTER_CATALOGUE_PACK
#error "the build must define FIRMCASTER_CATALOGUE_PACK (the pack file to link in)"
#endif

#if defined(_WIN32)
#define FIRMCASTER_RODATA ".section .rdata,\"dr\"\n"
#define FIRMCASTER_SYMBOL_TYPE(name)
#define FIRMCASTER_SECTION_BACK ".text\n"
#else
#define FIRMCASTER_RODATA ".section .rodata\n"
#define FIRMCASTER_SYMBOL_TYPE(name) ".type " name ", %object\n"
#define FIRMCASTER_SECTION_BACK ".previous\n"
#endif

__asm__(FIRMCASTER_RODATA
        ".balign 16\n"
        ".globl firmcaster_catalogue_pack\n" FIRMCASTER_SYMBOL_TYPE("firmcaster_catalogue_pack")
        "firmcaster_catalogue_pack:\n"
        ".incbin \"" FIRMCASTER_CATALOGUE_PACK "\"\n"
        ".globl firmcaster_catalogue_pack_end\n"
        "firmcaster_catalogue_pack_end:\n"
        ".byte 0\n"
        FIRMCASTER_SECTION_BACK);

}  // namespace firmcaster
