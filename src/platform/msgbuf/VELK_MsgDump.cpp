// The readable dump of a record tree: valid UTF-8 whatever the record holds, one value a line.
//
//   record 0x1000b {
//     0x20643 string "3f2a\n"
//     0x20709 uint32 65541 (0x10005)
//     0x20701 binary [3] 01 0a ff
//     0x10005 record {
//       0x20708 int32 -5
//     }
//   }
#include "VELK_MsgRecord.h"

#include "VELK_OS.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace velk::msg {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// snprintf rather than std::to_chars: the latter's digit tables are GNU unique symbols, which
// the shared library would export whatever its visibility.
void AppendHex(std::string& out, uint32_t value) {
    char digits[16];
    out.append(digits,
               static_cast<size_t>(std::snprintf(digits, sizeof digits, "0x%" PRIx32, value)));
}

void AppendDecimal(std::string& out, int64_t value) {
    char digits[24];
    out.append(digits,
               static_cast<size_t>(std::snprintf(digits, sizeof digits, "%" PRId64, value)));
}

void AppendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

// Code points that print as nothing or move text around, so a dump shows them escaped: C1
// controls, zero-width and direction marks, line and paragraph separators, the BOM.
bool IsInvisible(int32_t cp) noexcept {
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

// text as a quoted literal: valid UTF-8 stays as it is except for quotes, backslashes, control
// and invisible characters; bytes that are not UTF-8 become \xHH.
void AppendQuoted(std::string& out, const unsigned char* text, size_t length) {
    out += '"';
    size_t i = 0;
    while (i < length) {
        const size_t start = i;
        const int32_t cp = os::DecodeUtf8(text, length, i);
        if (cp < 0) {
            AppendByteEscape(out, text[i]);
            ++i;
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            AppendByteEscape(out, static_cast<unsigned char>(cp));
        } else if (IsInvisible(cp)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHexDigits[(cp >> shift) & 0x0F];
            }
        } else {
            out.append(reinterpret_cast<const char*>(text + start), i - start);
        }
    }
    out += '"';
}

// Dumps the `count` own items of a record that start at pos; pos ends after them.
void DumpItems(const Record& tree, size_t& pos, uint32_t count, size_t indent, std::string& out) {
    for (uint32_t i = 0; i < count; ++i) {
        const Item& item = tree.items[pos++];
        out.append(indent, ' ');
        AppendHex(out, item.nameId);
        switch (item.type) {
        case VELK_MSG_TYPE_UINT32:
            out += " uint32 ";
            AppendDecimal(out, item.a);
            out += " (";
            AppendHex(out, item.a);
            out += ')';
            break;
        case VELK_MSG_TYPE_INT32:
            out += " int32 ";
            AppendDecimal(out, static_cast<int32_t>(item.a));
            break;
        case VELK_MSG_TYPE_STRING:
            out += " string ";
            AppendQuoted(out, ItemBytes(tree, item), item.b);
            break;
        case VELK_MSG_TYPE_WSTRING: {
            // The arena does not keep UTF-16 units aligned.
            os::WString units(item.b, VELK_WCHAR{0});
            if (!units.empty()) {
                std::memcpy(units.data(), ItemBytes(tree, item), ByteLength(item));
            }
            const std::string utf8 = os::Utf16ToUtf8(units);
            out += " wstring ";
            AppendQuoted(out, reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
            break;
        }
        case VELK_MSG_TYPE_BINARY: {
            out += " binary [";
            AppendDecimal(out, item.b);
            out += ']';
            const unsigned char* bytes = ItemBytes(tree, item);
            for (uint32_t k = 0; k < item.b; ++k) {
                out += ' ';
                out += kHexDigits[bytes[k] >> 4];
                out += kHexDigits[bytes[k] & 0x0F];
            }
            break;
        }
        case VELK_MSG_TYPE_DATA:
            out += " record {\n";
            DumpItems(tree, pos, item.b, indent + 2, out);
            out.append(indent, ' ');
            out += '}';
            break;
        }
        out += '\n';
    }
}

} // namespace

std::string DumpText(const Record& record) {
    std::string out = "record ";
    AppendHex(out, record.nameId);
    out += " {\n";
    size_t pos = 0;
    DumpItems(record, pos, record.count, 2, out);
    out += "}\n";
    return out;
}

} // namespace velk::msg
