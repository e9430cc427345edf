// The shipped library exports exactly its 29 functions, in C linkage, and nothing else: read
// from the dynamic symbol table of the shared object, or the export directory of the DLL.
#include <VELK_ClientLibrary.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "PeExports.h"
#else
#include <elf.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

#if defined(_WIN32)

// The names in the DLL's export table (its .def file lists functions only).
std::set<std::string> ExportedFunctions() {
    // The module is found through the address of one of the library's own functions, so the lookup
    // needs no file name.
    const HMODULE module =
        velk_test::ModuleOf(reinterpret_cast<const void*>(&VELK_CLI_GetClientPath));
    EXPECT_NE(module, nullptr);
    // GetModuleHandleW(nullptr) gives the running program. Equality would mean the library was
    // linked into the test, and the table read next would be the test program's own.
    EXPECT_NE(module, GetModuleHandleW(nullptr)) << "the library is not a DLL of its own";
    return module != nullptr ? velk_test::ExportedNames(module) : std::set<std::string>();
}

// The file name at the end of the library's path.
constexpr const VELK_WCHAR kLibraryFileSuffix[] = VELK_WTEXT("\\outer_VELK_ClientLibrary.dll");

#else

// One entry of the symbol table. The name is a copy, because the file's bytes are gone once
// ExportedSymbols returns.
struct Symbol {
    std::string name;
    unsigned type;
};

// Defined global and weak symbols of an ELF64 shared object's dynamic symbol table.
std::vector<Symbol> ExportedSymbols(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<Symbol> symbols;
    if (bytes.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << "cannot read " << path;
        return symbols;
    }
    Elf64_Ehdr header;
    memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(0, memcmp(header.e_ident, ELFMAG, SELFMAG));
    EXPECT_EQ(ELFCLASS64, header.e_ident[EI_CLASS]);
    auto section = [&](size_t index) {
        Elf64_Shdr s;
        memcpy(&s, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynsym = section(i);
        if (dynsym.sh_type != SHT_DYNSYM) {
            continue;
        }
        const Elf64_Shdr strtab = section(dynsym.sh_link);
        for (size_t k = 0; k < dynsym.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            memcpy(&sym, bytes.data() + dynsym.sh_offset + k * sizeof sym, sizeof sym);
            const unsigned binding = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            symbols.push_back({bytes.data() + strtab.sh_offset + sym.st_name,
                               static_cast<unsigned>(ELF64_ST_TYPE(sym.st_info))});
        }
    }
    return symbols;
}

// The names the shared object exports, each checked to be a function.
std::set<std::string> ExportedFunctions() {
    std::set<std::string> exported;
    // A data object fails the type check even when its name is on the expected list. Its name is
    // still inserted, so the comparison of names also sees it.
    for (const Symbol& symbol : ExportedSymbols(VELK_CLIENT_LIBRARY_FILE)) {
        EXPECT_EQ(STT_FUNC, symbol.type) << symbol.name << " is not a function";
        exported.insert(symbol.name);
    }
    return exported;
}

// The file itself, with the full version, not the soname's link to it.
constexpr const VELK_WCHAR kLibraryFileSuffix[] = VELK_WTEXT("/" VELK_CLIENT_LIBRARY_FILE_NAME);

#endif

TEST(ClientExports, ExactlyTheTwentyNineFunctions) {
    // These are plain C names. A function exported with C++ linkage would appear under a mangled
    // name and break the equality twice, once as missing and once as extra.
    const std::set<std::string> expected = {
        "VELK_CLI_Init",
        "VELK_CLI_InitWithPrepare",
        "VELK_CLI_UnInit",
        "VELK_CLI_GetClientPath",
        "VELK_CLI_GetModuleVersion",
        "VELK_CLI_CreateDataHandle",
        "VELK_CLI_DestroyDataHandle",
        "VELK_CLI_DuplicateDataHandle",
        "VELK_CLI_RegisterProductInfo",
        "VELK_CLI_UnregisterProductInfo",
        "VELK_CLI_ProductLogOff",
        "VELK_CLI_CreateContext",
        "VELK_CLI_CreateContextWithContextKey",
        "VELK_CLI_DestroyContext",
        "VELK_CLI_GetConfig",
        "VELK_CLI_SetConfig",
        "VELK_CLI_ResetConfig",
        "VELK_CLI_ImportConfig",
        "VELK_CLI_ExportConfig",
        "VELK_CLI_ExecuteCommand",
        "VELK_CLI_GenerateTrackingID",
        "VELK_CLI_DestroyTrackingID",
        "VELK_CLI_ClientWaitEnding",
        "VELK_CLI_SendEvent",
        "VELK_CLI_RegisterInterestedEvent",
        "VELK_CLI_UnregisterInterestedEvent",
        "VELK_CLI_TriggerUpdate",
        "VELK_CLI_IsUpdating",
        "VELK_CLI_IsCancel",
    };
    // A set drops duplicates, so a name entered twice by mistake would leave 28 here and be
    // noticed before the comparison.
    ASSERT_EQ(29u, expected.size());
    EXPECT_EQ(expected, ExportedFunctions());
}

TEST(ClientExports, ClientPathNamesTheLibraryFile) {
    // A null buffer of size 0 asks for the length alone. It leaves out the terminator, hence the
    // length + 1 below.
    const uint32_t length = VELK_CLI_GetClientPath(nullptr, 0);
    ASSERT_GT(length, 0u);
    // Filled with 'x', so that the zero found at path[length] must have been written by the call.
    std::basic_string<VELK_WCHAR> path(length + 1, VELK_WTEXT('x'));
    EXPECT_EQ(length, VELK_CLI_GetClientPath(path.data(), path.size()));
    EXPECT_EQ(0, path[length]);
    // Drops the terminator, which would otherwise sit at the end of the string and spoil the
    // suffix comparison.
    path.resize(length);
    const std::basic_string<VELK_WCHAR> suffix = kLibraryFileSuffix;
    // Without this, a path shorter than the suffix would wrap the unsigned subtraction and make
    // substr throw.
    ASSERT_GE(path.size(), suffix.size());
    EXPECT_EQ(suffix, path.substr(path.size() - suffix.size()));
}

} // namespace
