// The DLL exports exactly the functions of VELK_Msg.h, by name, and nothing else: no helper of
// the library and none of the runtime linked into it.
#include <VELK_Msg.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "PeExports.h"
#endif

#include <set>
#include <string>

namespace {

TEST(MsgExports, TheDllExportsExactlyTheFunctionsOfTheHeader) {
#if defined(_WIN32)
    // The names are compared as a whole set, so their order here is free, but adding, renaming or
    // removing an exported function needs the same change in this list.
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
    // The module is found from the address of one of the library's own functions, so no DLL file
    // name is needed here.
    const HMODULE module =
        velk_test::ModuleOf(reinterpret_cast<const void*>(&VELK_Msg_CreateDataHandle));
    ASSERT_NE(module, nullptr);
    // A null name yields the module of the running executable. Equality means the function was
    // linked into the test itself, whose exports would say nothing about the DLL.
    ASSERT_NE(module, GetModuleHandleW(nullptr)) << "the library is not a DLL of its own";

    // Set equality fails both ways, on a listed name that is not exported and on an extra export.
    EXPECT_EQ(velk_test::ExportedNames(module), header);
#else
    GTEST_SKIP() << "the export table of a DLL; the shared object marks its exports by visibility";
#endif
}

} // namespace
