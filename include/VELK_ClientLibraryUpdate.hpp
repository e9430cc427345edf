// VELK_ClientLibraryUpdate.hpp - the records that update events carry (C++ hosts only).
//
// UpdateEventData::payload and ::output point to these during an update callback:
//   update event 1:  payload -> const UpdateItemList, output -> UpdateItemList to fill
//   update event 6:  payload -> const UpdateDetailList
//   update event 9:  payload -> const UpdateEntryList
//   update event 11: payload -> const UpdateValuePair
// (what the other events carry: UpdateEventData in VELK_ClientLibrary.h)
// They hold standard-library strings and vectors, so the host must be built against the same
// standard library as the library. A new record is zero-filled: numbers 0, flags false, texts
// and lists empty. The comment behind each member is the name ID it travels under.
//
// A list holds as many elements as the master counted for it; elements it counted but did not
// send are zero-filled, at most 4096 of them in one event's records together, so that a count
// cannot claim memory the message does not carry. Members whose item is missing stay zero.
#pragma once

#include <VELK_ClientLibrary.h>

#include <cstdint>
#include <string>
#include <vector>

using VELK_WString = std::basic_string<VELK_WCHAR>;

struct UpdateItemHeader {
    int32_t iValue1 = 0;   // 1
    int32_t iValue2 = 0;   // 2
    VELK_WString strText7; // 7
    int32_t iValue3 = 0;   // 3
    int32_t iValue6 = 0;   // 6
    int32_t iValue4 = 0;   // 4
    int32_t iValue5 = 0;   // 5
};

struct UpdateItemPair {
    UpdateItemHeader header1; // first 0x100B9
    UpdateItemHeader header2; // second 0x100B9
    int32_t iValue21 = 0;     // 21
    int32_t iValue24 = 0;     // 24
    bool bFlag20 = false;     // 20, an int32 on the wire
    uint64_t uiRaw16 = 0;     // 16, the 8 raw bytes of a binary item
};

struct UpdateItemGroup {
    UpdateItemHeader header;
    std::vector<UpdateItemPair> pairs;
};

struct UpdateItemList {
    UpdateItemHeader header;
    std::vector<UpdateItemGroup> groups;
};

struct UpdateDetailPair {
    UpdateItemHeader header1;
    UpdateItemHeader header2;
    int32_t iValue13 = 0;  // 13
    VELK_WString strText9; // 9
};

struct UpdateDetailGroup {
    UpdateItemHeader header;
    int32_t iValue13 = 0; // 13
    std::vector<UpdateDetailPair> pairs;
};

struct UpdateDetailList {
    UpdateItemHeader header;
    std::vector<UpdateDetailGroup> groups;
};

struct UpdateEntry {
    UpdateItemHeader header;
    uint32_t uiValue26 = 0; // 26
    int32_t iValue29 = 0;   // 29
    int32_t iValue27 = 0;   // 27
    int32_t iValue28 = 0;   // 28
};

struct UpdateEntryList {
    std::vector<UpdateEntry> entries;
};

struct UpdateValuePair {
    uint32_t uiValue22 = 0; // 22
    uint32_t uiValue23 = 0; // 23
};
