// The DLL exports exactly the functions of VELK_Msg.h, by name, and nothing else: no helper of
// the library and none of the runtime linked into it.
#include <VELK_Msg.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <set>
#include <string>

namespace {

#if defined(_WIN32)

// The names in the export table of a loaded image; exports without a name count as "#ordinal".
std::set<std::string> ExportedNames(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::set<std::string> names;
    if (directory.Size == 0) {
        return names;
    }
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    }
    for (DWORD i = exports->NumberOfNames; i < exports->NumberOfFunctions; ++i) {
        names.insert("#" + std::to_string(exports->Base + i));
    }
    return names;
}

#endif

TEST(MsgExports, TheDllExportsExactlyTheFunctionsOfTheHeader) {
#if defined(_WIN32)
    const std::set<std::string> header = {
        "VELK_Msg_CreateDataHandle",
        "VELK_Msg_DestroyDataHandle",
        "VELK_Msg_ShareDataHandle",
        "VELK_Msg_DuplicateDataHandle",
        "VELK_Msg_PutUInt32",
        "VELK_Msg_PutInt32",
        "VELK_Msg_PutString",
        "VELK_Msg_PutWString",
        "VELK_Msg_PutBinary",
        "VELK_Msg_PutData",
        "VELK_Msg_GetUInt32At",
        "VELK_Msg_GetInt32At",
        "VELK_Msg_GetStringAt",
        "VELK_Msg_GetWStringAt",
        "VELK_Msg_GetBinaryAt",
        "VELK_Msg_GetDataAt",
        "VELK_Msg_ReadDataAt",
        "VELK_Msg_GetNameID",
        "VELK_Msg_GetSizeOf",
        "VELK_Msg_GetTypeAt",
        "VELK_Msg_Serialize",
        "VELK_Msg_Parse",
        "VELK_Msg_Dump",
    };
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&VELK_Msg_CreateDataHandle), &module));
    ASSERT_NE(module, GetModuleHandleW(nullptr)) << "the library is not a DLL of its own";

    EXPECT_EQ(ExportedNames(module), header);
#else
    GTEST_SKIP() << "the export table of a DLL; the shared object marks its exports by visibility";
#endif
}

} // namespace
